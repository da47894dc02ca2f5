// Fuzz target: the four photon cross-section files.  The first byte picks the
// file that takes the fuzzer's bytes (the other three are the shipped ones);
// the photon tables of water are then built from them.
#include "data/data.h"
#include "fuzz_common.h"

namespace {
const char* const kFiles[] = {"xcom_photo.data", "xcom_rayleigh.data", "xcom_pair.data", "xcom_triplet.data"};
std::string gFolder;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::installHooks();
    gFolder = fuzz::scratchFolder() + "xsec/";
    if (std::system(("mkdir -p '" + gFolder + "'").c_str()) != 0) std::abort();
    fuzz::setItems(gFolder, fuzz::dataFolder() + "tessul.pegs4dat", fuzz::dataFolder() + "pgs4form.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int which = data[0] % 4;
    for (int p = 0; p < 4; ++p) {
        if (p == which)
            fuzz::writeFile(gFolder + kFiles[p], data + 1, size - 1);
        else
            fuzz::linkDefault(gFolder, kFiles[p]);
    }
    try {
        const char* names[] = {"WATER"};
        setMediaNames(1, names);
        std::vector<int32_t> read(1, 0);
        FUZZ_CHECK(readPegsFile(read.data()) == 1);
        initPhotonData();
        FUZZ_CHECK(gPhotonTables.gMeanFreePath.size() == GTABLE_STRIDE);
    } catch (const fuzz::Failure& f) {
        fuzz::expectIdentifier(f, {"Tessul:readXsecData", "Tessul:initPhotonData"});
    }
    freeDataTables();
    return 0;
}
