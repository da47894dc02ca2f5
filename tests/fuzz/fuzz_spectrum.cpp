// Fuzz target: the spectrum file, read into a sampling table whose draws are
// then checked against the histogram's energy range.
#include <cmath>

#include "fuzz_common.h"
#include "sources/sources.h"
#include "transport/transport.h"

namespace {
std::string gPath;
ThreadState* gThread = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::installHooks();
    gPath = fuzz::scratchFolder() + "beam.spectrum";
    fuzz::setItems(fuzz::dataFolder(), "", "");
    gThread = new ThreadState();
    // Fixed seeds, with the fixed history set before sampling, give an input the same random
    // stream on each run, so a failing draw can be replayed.
    const int32_t seeds[2] = {33, 97};
    initRngState(gThread->rng, seeds, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile(gPath, data, size);
    Spectrum s{};
    try {
        readSpectrumFile(s, gPath.c_str());
        FUZZ_CHECK(s.mono == 0 && s.binLow.size() == 1000 && s.binWidth.size() == 1000);
        // Starting from opposite infinities lets the first bin set both limits. Bins 1 to 2 and 2
        // to 4 give lo = 1 and hi = 4.
        double lo = INFINITY, hi = -INFINITY;
        for (int k = 0; k < 1000; ++k) {
            // FUZZ_CHECK aborts instead of throwing, so the catch below cannot mistake a broken
            // table for an accepted reader failure.
            FUZZ_CHECK(std::isfinite(s.binLow[k]) && s.binWidth[k] > 0);
            lo = std::fmin(lo, s.binLow[k]);
            hi = std::fmax(hi, s.binLow[k] + s.binWidth[k]);
        }
        setRngHistory(gThread->rng, 7);
        for (int i = 0; i < 16; ++i) {
            const double e = sampleSpectrum(s, *gThread);
            FUZZ_CHECK(e >= lo && e <= hi);
        }
    } catch (const fuzz::Failure& f) {
        fuzz::expectIdentifier(f, {"Tessul:spectrum:"});
    }
    // Reached after a good read and after an expected failure alike, which is why s is declared
    // outside the try.
    freeSpectrum(s);
    return 0;
}
