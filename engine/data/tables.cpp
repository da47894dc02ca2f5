// The process-wide interaction-data tables and their release.
#include <cstdio>
#include <cstring>

#include "data.h"
#include "file_util.h"

// Holds the interaction-data tables as process-wide globals, which the init routines fill and
// freeDataTables resets, with helpers that build data file paths and turn grid points into linear
// pieces in ln E.
MediaSet gMedia;
ChargedTables gChargedTables;
PhotonTables gPhotonTables;
BremsPairData gBremsPair;
SpinData gSpin;
MscData gMsc;
VrtSettings gVrt;

void setMediaNames(int32_t nmed, const char* const* names) {
    if (nmed < 1 || nmed > MAX_MEDIA)
        tslFail("Tessul:initMediaData", "The number of media must be between 1 and %d, not %d.", MAX_MEDIA, nmed);
    gMedia.nmed = nmed;
    for (int m = 0; m < MAX_MEDIA; ++m) {
        // Slots from nmed up stay empty, so no name of an earlier, longer list survives.
        gMedia.names[m][0] = '\0';
        if (m < nmed) std::snprintf(gMedia.names[m], MXMEDNAME, "%s", names[m]);
    }
}

void freeDataTables() {
    // Clearing by bytes requires that MediaSet own no memory.
    std::memset(&gMedia, 0, sizeof gMedia);
    gChargedTables = ChargedTables{};
    gPhotonTables = PhotonTables{};
    gBremsPair = BremsPairData{};
    gSpin = SpinData{};
    gMsc = MscData{};
    gVrt = VrtSettings{};
}

void dataFolderPath(const char* identifier, const char* fileName, char path[MXPATH]) {
    char folder[MXITEMTEXT];
    if (!readItemPath("data folder", folder)) tslFail(identifier, "Can not find 'data folder' key on input file.");
    // A folder given without its trailing separator is still a folder.
    const size_t n = std::strlen(folder);
    // An empty folder gets no separator, which leaves the path relative to the working directory.
    const char* separator = n > 0 && folder[n - 1] != '/' ? "/" : "";
    std::snprintf(path, MXPATH, "%s%s%s", folder, separator, fileName);
}

void binsFromPoints(const double* v, int n, double offset, double scale, double* bins) {
    for (int g = 2; g <= n; ++g) {
        const double lnE = (g - offset) / scale;
        // Neighbouring points lie 1/scale apart in ln E, hence the product.
        const double slope = (v[g - 1] - v[g - 2]) * scale;
        bins[2 * (g - 2)] = slope;
        bins[2 * (g - 2) + 1] = v[g - 1] - slope * lnE;
    }
    // The top point starts no interval, so it repeats the last one: for n = 3, pair 2 copies pair
    // 1, and bins must hold 2n values.
    if (n >= 2) {
        bins[2 * (n - 1)] = bins[2 * (n - 2)];
        bins[2 * (n - 1) + 1] = bins[2 * (n - 2) + 1];
    }
}
