// Energy spectrum: a monoenergetic line or a histogram of energy bins, turned
// into a table of equally likely entries for constant-time sampling.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sources.h"

namespace {

constexpr double TABLE_STEP = 0.001;             // cumulative probability between table entries (1 / SPECTRUM_TABLE)
constexpr double SMALL_BIN_PROBABILITY = 0.003;  // bins below this may get too few table entries
constexpr int SPECTRUM_LINE = 256;               // spectrum file line buffer, bytes with the NUL

// A histogram that cannot be normalised into a probability table: edges must
// ascend above e_min and counts be finite, non-negative and not all zero.  A
// negative e_min would hand the transport particles of negative kinetic
// energy, which deposit negative dose.
void checkHistogram(const double* E, const double* p, int32_t n, double e_min) {
    if (!std::isfinite(e_min))
        tslFail("Tessul:spectrum:badEdges", "The spectrum's lowest energy is %g MeV; it has to be a finite number.",
                e_min);
    if (e_min < 0)
        tslFail("Tessul:spectrum:badEdges",
                "The spectrum's lowest energy (the lower edge of its first bin) is %g MeV; a kinetic energy cannot "
                "be negative, so it has to be 0 or above.",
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

// The spectrum file being read, closed when it goes out of scope (also when a
// failure unwinds), and the last line read with its number.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using SpectrumFile = std::unique_ptr<std::FILE, FileCloser>;
struct SpectrumReader {
    SpectrumFile file;
    const char* path;
    int32_t number = 0;  // of the line in `line`, counted from 1
    char line[SPECTRUM_LINE] = {};
};

enum class LineRead { Whole, TooLong, End };

// Reads the next line into r.line, up to its first carriage return or line
// feed.  A line longer than the buffer keeps its beginning and reads as
// TooLong; the rest of it is passed over, so the lines after it keep their
// numbers.  A NUL byte, which no text holds, is kept as '?'.  A read error (a
// folder given as the file, a device fault) names the file and the system's
// reason.
LineRead nextLine(SpectrumReader& r) {
    std::FILE* f = r.file.get();
    size_t n = 0;
    bool any = false, tooLong = false;
    errno = 0;
    for (int c; (c = std::getc(f)) != EOF;) {
        any = true;
        if (c == '\n') break;
        if (n + 1 < sizeof r.line)
            r.line[n++] = c == '\0' ? '?' : static_cast<char>(c);
        else if (c != '\r')
            tooLong = true;
    }
    if (std::ferror(f))
        tslFail("Tessul:spectrum:openFailed", "Unable to read spectrum file: %s (%s)", r.path,
                std::strerror(errno != 0 ? errno : EIO));
    if (!any) return LineRead::End;
    r.line[n] = '\0';
    r.line[std::strcspn(r.line, "\r")] = '\0';
    ++r.number;
    return tooLong ? LineRead::TooLong : LineRead::Whole;
}

// Why the line just read gave no numbers, for the failure text: the file
// ended, the line is too long, or what it holds (its beginning).
void describeLine(const SpectrumReader& r, LineRead read, char why[MXMESSAGE]) {
    constexpr int SHOWN = 60;  // characters of the line shown
    if (read == LineRead::End)
        std::snprintf(why, MXMESSAGE, "it ends after line %d", r.number);
    else if (read == LineRead::TooLong)
        std::snprintf(why, MXMESSAGE, "line %d is longer than %d characters", r.number, SPECTRUM_LINE - 1);
    else
        std::snprintf(why, MXMESSAGE, "line %d holds '%.*s%s'", r.number, SHOWN, r.line,
                      std::strlen(r.line) > static_cast<size_t>(SHOWN) ? "..." : "");
}

// A number at p (white space before it skipped) that ends at white space or
// the end of the line: "0,5" (a decimal comma) or "6MeV" is no number, where
// its beginning was once read (0 counts; 6), and a bin count of "2.5" no whole
// number.  p moves past it.
bool readWholeDouble(const char*& p, double& out) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p || (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end)))) return false;
    out = v;
    p = end;
    return true;
}
bool readWholeInt(const char*& p, int32_t& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    if (end == p || (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end)))) return false;
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    p = end;
    return true;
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
    SpectrumReader r{SpectrumFile(std::fopen(path, "r")), path};
    if (!r.file)
        tslFail("Tessul:spectrum:openFailed", "Unable to open spectrum file: %s (%s)", path, std::strerror(errno));
    tslMessage(3, "Path to spectrum file : %s", path);

    if (nextLine(r) == LineRead::End)
        tslFail("Tessul:spectrum:parseFailed", "Could not parse spectrum file %s: it is empty.", path);
    tslMessage(2, "Spectrum file title: %s", r.line);  // a title too long for the line is cut

    int32_t n = 0, mode = 0;
    double e_min = 0;
    const LineRead head = nextLine(r);
    const char* p = r.line;
    if (head != LineRead::Whole || !readWholeInt(p, n) || !readWholeDouble(p, e_min) || !readWholeInt(p, mode)) {
        char why[MXMESSAGE];
        describeLine(r, head, why);
        tslFail("Tessul:spectrum:parseFailed",
                "Could not read the bin count, lower energy and mode from spectrum file %s: %s.", path, why);
    }
    if (n < 1 || n > MXEBIN)
        tslFail("Tessul:spectrum:tooManyBins",
                "Number of energy bins = %d in %s is outside 1 to the maximum allowed %d. Increase MXEBIN macro!", n,
                path, MXEBIN);
    std::vector<double> E(n), counts(n);
    for (int32_t i = 0; i < n; ++i) {
        const LineRead bin = nextLine(r);
        p = r.line;
        if (bin != LineRead::Whole || !readWholeDouble(p, E[i]) || !readWholeDouble(p, counts[i])) {
            char why[MXMESSAGE];
            describeLine(r, bin, why);
            tslFail("Tessul:spectrum:parseFailed", "Could not read bin %d of the %d announced by spectrum file %s: %s.",
                    i + 1, n, path, why);
        }
    }
    r.file.reset();
    tslMessage(3, "Have read %d input energy bins from spectrum file.", n);
    buildSpectrum(spectrum, E.data(), counts.data(), n, e_min, static_cast<uint32_t>(mode));
}
