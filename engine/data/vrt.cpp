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
    // This preset is what an absent item reads as, and initVrt takes that 0 as the feature being
    // off.
    double value = 0.0;
    readItemDouble(key, value);
    return value;
}
}  // namespace

// Fills gVrt from the input items and prints which techniques are active. Only nsplit is
// mandatory; leaving out esave, e_rr or f_rr turns the technique it belongs to off.
void initVrt() {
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
    // Roulette needs both items: e_rr = 0.5 with f_rr = 1 ends up disabled. Both fields are then
    // cleared, so no half-set pair stays in gVrt.
    if (gVrt.e_rr > 0.0 && gVrt.f_rr > 1.0) {
        tslPrint("Electron Russian roulette enabled, e_rr = %f MeV, f_rr = %f\n", gVrt.e_rr, gVrt.f_rr);
    } else {
        gVrt.e_rr = 0.0;
        gVrt.f_rr = 0.0;
        tslPrint("Electron Russian roulette disabled\n");
    }
    std::fflush(stdout);
}
