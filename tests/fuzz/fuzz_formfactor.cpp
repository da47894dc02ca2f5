// Fuzz target: the atomic form factor file, read and turned into the Rayleigh
// sampling tables of water.
#include "data/data.h"
#include "fuzz_common.h"

namespace {
std::string gPath;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::installHooks();
    gPath = fuzz::scratchFolder() + "pgs4form.dat";
    fuzz::setItems(fuzz::dataFolder(), fuzz::dataFolder() + "tessul.pegs4dat", gPath);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile(gPath, data, size);
    // The photon grid the Rayleigh tables are built on comes from the shipped files.
    static bool photonReady = false;
    if (!photonReady) {
        const char* names[] = {"WATER"};
        setMediaNames(1, names);
        std::vector<int32_t> read(1, 0);
        if (readPegsFile(read.data()) != 1) std::abort();
        initPhotonData();
        photonReady = true;
    }
    try {
        initRayleighData();
        const PhotonTables& t = gPhotonTables;
        for (int j = 0; j < RAY_NPOINTS; ++j) FUZZ_CHECK(t.rayBinStart[j] >= 1 && t.rayBinStart[j] <= RAY_NPOINTS);
    } catch (const fuzz::Failure& f) {
        fuzz::expectIdentifier(f, {"Tessul:readFfData", "Tessul:initRayleighData"});
    }
    return 0;
}
