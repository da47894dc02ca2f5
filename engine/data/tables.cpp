// The process-wide interaction-data tables and their release.
#include <cstdio>
#include <cstring>

#include "data.h"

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
        gMedia.names[m][0] = '\0';
        if (m < nmed) std::snprintf(gMedia.names[m], MXMEDNAME, "%s", names[m]);
    }
}

void freeDataTables() {
    std::memset(&gMedia, 0, sizeof gMedia);
    gChargedTables = ChargedTables{};
    gPhotonTables = PhotonTables{};
    gBremsPair = BremsPairData{};
    gSpin = SpinData{};
    gMsc = MscData{};
    gVrt = VrtSettings{};
}
