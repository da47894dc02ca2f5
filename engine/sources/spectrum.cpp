// Energy spectrum: a monoenergetic line or a histogram of energy bins, turned
// into a table of equally likely entries for constant-time sampling.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sources.h"

namespace {

constexpr double TABLE_STEP = 0.001;             // cumulative probability between table entries (1 / SPECTRUM_TABLE)
constexpr double SMALL_BIN_PROBABILITY = 0.003;  // bins below this may get too few table entries
constexpr int SPECTRUM_LINE = 256;               // spectrum file line buffer, bytes with the NUL

// A histogram that cannot be normalised into a probability table: edges must
// ascend above e_min and counts be finite, non-negative and not all zero.
void checkHistogram(const double* E, const double* p, int32_t n, double e_min) {
    if (!std::isfinite(e_min))
        tslFail("Tessul:spectrum:badEdges", "The spectrum's lowest energy is %g MeV; it has to be a finite number.",
                e_min);
    double below = e_min;
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isfinite(E[i]) || !(E[i] > below))
            tslFail("Tessul:spectrum:badEdges",
                    "Upper edge %d of the spectrum is %g MeV, and the edges have to ascend above the lowest "
                    "energy %g MeV.",
                    i + 1, E[i], e_min);
        below = E[i];
    }
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isfinite(p[i]) || p[i] < 0)
            tslFail("Tessul:spectrum:badCounts",
                    "Bin %d of the spectrum holds %g counts; counts have to be finite and zero or positive.", i + 1,
                    p[i]);
        sum += p[i];
    }
    if (!(sum > 0) || !std::isfinite(sum))
        tslFail("Tessul:spectrum:noCounts",
                "The spectrum's counts sum to %g, so there is no distribution to draw energies from.", sum);
}

}  // namespace

void buildSpectrum(Spectrum& spectrum, const double* E, const double* counts, int32_t n, double e_min, uint32_t mode) {
    spectrum.mono = 0;
    spectrum.monoEnergy = 0;
    if (n < 1 || !E || !counts)
        tslFail("Tessul:spectrum:noBins", "The spectrum has %d energy bins; it needs at least one.", n);
    std::vector<double> p(counts, counts + n);
    if (mode == 1) {
        tslMessage(3, "Counts/MeV assumed.");
        p[0] *= (E[0] - e_min);
        for (int32_t i = 1; i < n; ++i) p[i] *= (E[i] - E[i - 1]);
    } else if (mode == 0) {
        tslMessage(3, "Counts/bin assumed.");
    } else {
        tslFail("Tessul:spectrum:invalidMode",
                "Invalid spectrum mode %d, expected 0 for counts per bin or 1 for counts per MeV.",
                static_cast<int32_t>(mode));
    }
    checkHistogram(E, p.data(), n, e_min);
    tslMessage(2, "Energy ranges from %f to %f MeV", e_min, E[n - 1]);

    // Cumulative probability at each bin's upper edge.
    std::vector<double> c(n);
    c[0] = p[0];
    for (int32_t i = 1; i < n; ++i) c[i] = c[i - 1] + p[i];
    const double norm = 1.0 / c[n - 1];
    for (int32_t i = 0; i < n; ++i) c[i] *= norm;

    bool small = c[0] <= SMALL_BIN_PROBABILITY;
    for (int32_t i = 1; i < n && !small; ++i) small = c[i] - c[i - 1] < SMALL_BIN_PROBABILITY;
    if (small) tslMessage(2, "Warning! Some of normalized bin probabilities are so small that bins may be missed.");

    // Entry k names the first bin whose cumulative probability reaches k/1000:
    // inverse-transform sampling on a fixed grid of the cumulative distribution.
    spectrum.nTable = SPECTRUM_TABLE;
    spectrum.binLow.assign(SPECTRUM_TABLE, 0.0);
    spectrum.binWidth.assign(SPECTRUM_TABLE, 0.0);
    int32_t l = 0;
    for (int32_t k = 0; k < SPECTRUM_TABLE; ++k) {
        const double m = k * TABLE_STEP;
        while (l < n - 1 && c[l] < m) ++l;
        spectrum.binLow[k] = (l == 0) ? e_min : E[l - 1];
        spectrum.binWidth[k] = E[l] - spectrum.binLow[k];
    }
}

void checkSpectrumEnergy(const Spectrum& spectrum) {
    // A NaN, infinite, zero or negative energy gives no particle the transport
    // can follow (a negative one would even deposit negative energy).
    if (spectrum.mono && (!(spectrum.monoEnergy > 0) || !std::isfinite(spectrum.monoEnergy)))
        tslFail("Tessul:spectrum:badEnergy",
                "The monoenergetic source has an energy of %g MeV; it has to be a finite positive number.",
                spectrum.monoEnergy);
}

void freeSpectrum(Spectrum& spectrum) {
    std::vector<double>().swap(spectrum.binLow);
    std::vector<double>().swap(spectrum.binWidth);
}

double sampleSpectrum(const Spectrum& spectrum, ThreadState& ts) {
    if (spectrum.mono) return spectrum.monoEnergy;
    // An equally likely table entry, then uniform within the bin it names.
    const double r1 = rngUniform(ts.rng);
    const double r2 = rngUniform(ts.rng);
    const int32_t k = static_cast<int32_t>(std::fmin(spectrum.nTable * r1, spectrum.nTable - 1));
    return spectrum.binLow[k] + r2 * spectrum.binWidth[k];
}

void readSpectrumFile(Spectrum& spectrum, const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) tslFail("Tessul:spectrum:openFailed", "Unable to open spectrum file: %s", path);
    tslMessage(3, "Path to spectrum file : %s", path);

    char line[SPECTRUM_LINE];
    if (!std::fgets(line, sizeof line, f)) {
        std::fclose(f);
        tslFail("Tessul:spectrum:parseFailed", "Could not parse spectrum file %s: it is empty.", path);
    }
    line[std::strcspn(line, "\r\n")] = '\0';
    tslMessage(2, "Spectrum file title: %s", line);

    int32_t n = 0, mode = 0;
    double e_min = 0;
    if (!std::fgets(line, sizeof line, f) || std::sscanf(line, "%d %lf %d", &n, &e_min, &mode) != 3) {
        std::fclose(f);
        tslFail("Tessul:spectrum:parseFailed",
                "Could not read the bin count, lower energy and mode from spectrum file %s.", path);
    }
    if (n < 1 || n > MXEBIN) {
        std::fclose(f);
        tslFail("Tessul:spectrum:tooManyBins",
                "Number of energy bins = %d in %s is outside 1 to the maximum allowed %d. Increase MXEBIN macro!", n,
                path, MXEBIN);
    }
    std::vector<double> E(n), counts(n);
    for (int32_t i = 0; i < n; ++i) {
        if (!std::fgets(line, sizeof line, f) || std::sscanf(line, "%lf %lf", &E[i], &counts[i]) != 2) {
            std::fclose(f);
            tslFail("Tessul:spectrum:parseFailed", "Could not read bin %d of the %d announced by spectrum file %s.",
                    i + 1, n, path);
        }
    }
    std::fclose(f);
    tslMessage(3, "Have read %d input energy bins from spectrum file.", n);
    buildSpectrum(spectrum, E.data(), counts.data(), n, e_min, static_cast<uint32_t>(mode));
}
