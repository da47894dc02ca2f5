// Fuzz target: the binary spin data file spinms.data, read for a medium of
// hydrogen and carried through the spin and moment correction tables.
// Hydrogen needs only the first element's records, which keeps the inputs
// small (record 0 and 64 records: 71760 bytes).
#include <fstream>
#include <sstream>

#include "data/data.h"
#include "fuzz_common.h"

namespace {
std::string gFolder;

// The shipped water block rewritten as a medium of hydrogen alone.
std::string hydrogenPegs() {
    std::ifstream in(fuzz::dataFolder() + "tessul.pegs4dat");
    std::string line, out;
    bool inWater = false;
    while (std::getline(in, line)) {
        if (line.rfind(" MEDIUM=", 0) == 0) {
            if (inWater) break;
            inWater = line.rfind(" MEDIUM=WATER ", 0) == 0;
            if (inWater) line.replace(8, 5, "HYDRO");
        }
        if (!inWater) continue;
        if (line.find(" NE=  2") != std::string::npos) line.replace(line.find(" NE=  2"), 7, " NE=  1");
        if (line.rfind(" ASYM=O ", 0) == 0) continue;
        out += line + "\n";
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::installHooks();
    gFolder = fuzz::scratchFolder() + "spin/";
    if (std::system(("mkdir -p '" + gFolder + "'").c_str()) != 0) std::abort();
    const std::string pegs = hydrogenPegs();
    fuzz::writeFile(gFolder + "hydrogen.pegs4dat", reinterpret_cast<const uint8_t*>(pegs.data()), pegs.size());
    fuzz::setItems(gFolder, gFolder + "hydrogen.pegs4dat", fuzz::dataFolder() + "pgs4form.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile(gFolder + "spinms.data", data, size);
    static bool pegsReady = false;
    if (!pegsReady) {
        const char* names[] = {"HYDRO"};
        setMediaNames(1, names);
        std::vector<int32_t> read(1, 0);
        if (readPegsFile(read.data()) != 1) std::abort();
        pegsReady = true;
    }
    try {
        initSpinData(gMedia.nmed);
        // The transport interpolates these at every grid energy of the medium.
        for (int g = 1; g <= gMedia.media[0].meke; ++g) {
            const double T = std::exp((g - gChargedTables.eGridOffset[0]) / gChargedTables.eGridScale[0]);
            double a[SPIN_NE] = {};
            (void)spinGridInterpolate(a, T);
        }
    } catch (const fuzz::Failure& f) {
        fuzz::expectIdentifier(f, {"Tessul:initSpinData"});
    }
    return 0;
}
