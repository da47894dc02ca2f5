// Fuzz target: the multiple-scattering distribution file msnew.data.
#include "data/data.h"
#include "fuzz_common.h"

namespace {
std::string gFolder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::installHooks();
    gFolder = fuzz::scratchFolder() + "msnew/";
    if (std::system(("mkdir -p '" + gFolder + "'").c_str()) != 0) std::abort();
    fuzz::setItems(gFolder, fuzz::dataFolder() + "tessul.pegs4dat", fuzz::dataFolder() + "pgs4form.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile(gFolder + "msnew.data", data, size);
    try {
        readRutherfordMscat();
        // The sampling draws a cell and may jump to its alias: both must be cells of the row.
        for (int32_t index : gMsc.mscAliasIndex) FUZZ_CHECK(index >= 0 && index < MSC_NSLOTS - 1);
    } catch (const fuzz::Failure& f) {
        fuzz::expectIdentifier(f, {"Tessul:readRutherfordMscat"});
    }
    freeDataTables();
    return 0;
}
