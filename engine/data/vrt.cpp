// Variance-reduction settings of a calculation: photon splitting, electron
// range rejection and electron Russian roulette.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data.h"

namespace {
// The number an item gives; 0 for an absent item.
double itemNumber(const char* key) {
    double value = 0.0;
    readItemDouble(key, value);
    return value;
}

// The "transport mode" item: absent or "standard" is the standard transport,
// "fast" the fast electron transport (white space around the word is ignored).
int32_t readTransportMode() {
    const char* text = findInputItem("transport mode");
    if (text == nullptr) return TRANSPORT_STANDARD;
    const char* begin = text;
    while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r') ++begin;
    size_t n = std::strlen(begin);
    while (n > 0 && (begin[n - 1] == ' ' || begin[n - 1] == '\t' || begin[n - 1] == '\n' || begin[n - 1] == '\r')) --n;
    if (n == 8 && std::strncmp(begin, "standard", n) == 0) return TRANSPORT_STANDARD;
    if (n == 4 && std::strncmp(begin, "fast", n) == 0) return TRANSPORT_FAST;
    tslFail("Tessul:input:badTransportMode",
            "Input item 'transport mode' is '%s'; the allowed values are 'standard' (the default) and 'fast'.", text);
    return TRANSPORT_STANDARD;
}
}  // namespace

void initVrt() {
    gVrt.transportMode = readTransportMode();
    if (gVrt.transportMode == TRANSPORT_FAST) {
        tslPrint("Fast transport mode\n");
        initTransportTables();
    }
    const char* nsplit = findInputItem("nsplit");
    if (nsplit == nullptr) tslFail("Tessul:initVrt", "Can not find 'nsplit' key on input file.");
    readItemInt("nsplit", gVrt.nsplit);
    if (gVrt.nsplit < 1)
        tslFail("Tessul:initVrt", "The input item 'nsplit' is %d; it must be 1 (no photon splitting) or more.",
                gVrt.nsplit);
    if (gVrt.nsplit > 1)
        tslPrint("Photon splitting enabled, nsplit = %d\n", gVrt.nsplit);
    else
        tslPrint("Photon splitting disabled\n");

    gVrt.esave = itemNumber("esave");
    if (gVrt.esave > 0.0)
        tslPrint("Electron range rejection enabled, esave = %f MeV\n", gVrt.esave);
    else
        tslPrint("Electron range rejection disabled\n");

    gVrt.e_rr = itemNumber("e_rr");
    gVrt.f_rr = itemNumber("f_rr");
    if (gVrt.e_rr > 0.0 && gVrt.f_rr > 1.0) {
        tslPrint("Electron Russian roulette enabled, e_rr = %f MeV, f_rr = %f\n", gVrt.e_rr, gVrt.f_rr);
    } else {
        gVrt.e_rr = 0.0;
        gVrt.f_rr = 0.0;
        tslPrint("Electron Russian roulette disabled\n");
    }
    std::fflush(stdout);
}
