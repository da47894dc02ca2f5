// Fuzz target: the PEGS4 medium file, read for two media and carried through
// the whole media set-up (photon, Rayleigh, bremsstrahlung, spin and
// multiple-scattering tables are all built from what the file gave).
#include "data/data.h"
#include "fuzz_common.h"

namespace {
std::string gPath;

void setUp() {
    const char* names[] = {"WATER", "AIR"};
    setMediaNames(2, names);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::installHooks();
    gPath = fuzz::scratchFolder() + "medium.pegs4dat";
    fuzz::setItems(fuzz::dataFolder(), gPath, fuzz::dataFolder() + "pgs4form.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile(gPath, data, size);
    try {
        setUp();
        initMediaData();
        for (int m = 0; m < gMedia.nmed; ++m) {
            const Medium& med = gMedia.media[m];
            FUZZ_CHECK(med.meke >= 2 && med.meke <= MXEKE);
            FUZZ_CHECK(med.ne >= 0 && med.ne <= MXEL);
        }
    } catch (const fuzz::Failure& f) {
        fuzz::expectIdentifier(f, {"Tessul:readPegsFile", "Tessul:initMediaData", "Tessul:initPhotonData",
                                   "Tessul:initRayleighData", "Tessul:initSpinData", "Tessul:initMscData"});
    }
    freeDataTables();
    return 0;
}
