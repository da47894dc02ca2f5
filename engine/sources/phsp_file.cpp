// Reader of IAEA phase space files: the text header (".IAEAheader") that
// describes the records, and the binary record file (".IAEAphsp") held whole in
// memory so that any particle can be reached by its index during transport.
// Both files are outside input: every value is checked and no read leaves its
// buffer.
#include <strings.h>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sources.h"

namespace {

constexpr int HEADER_LINE = 512;           // header line buffer, bytes; longer lines are split
constexpr int RECORD_CONTENTS_VALUES = 9;  // stored flags of x, y, z, u, v, w, weight; extra floats; extra longs
constexpr int PHSP_MIN_TYPE = 1;           // photon
constexpr int PHSP_MAX_TYPE = 5;           // proton
constexpr uint64_t MAX_ADDRESSABLE = 0x7fffffffffffffffULL;  // 2^63 - 1 bytes
// Largest deviation of a direction's squared length from 1 taken as unit: a
// unit vector written in single precision is off by a few 1e-7 at most.
constexpr double UNIT_TOLERANCE = 1e-5;
const char* const HEADER_EXT = ".IAEAheader";
const char* const RECORD_EXT = ".IAEAphsp";

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

bool endsWithNoCase(const char* text, size_t len, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return len >= n && strncasecmp(text + len - n, suffix, n) == 0;
}

// Length of the common stem of header and record file named by path.
size_t stemLength(const char* path) {
    const size_t len = std::strlen(path);
    if (endsWithNoCase(path, len, HEADER_EXT)) return len - std::strlen(HEADER_EXT);
    if (endsWithNoCase(path, len, RECORD_EXT)) return len - std::strlen(RECORD_EXT);
    return len;
}

// stem + ext into out (TSL_PHSP_MAX_PATH bytes), or the pathTooLong failure.
void makePath(char* out, const char* path, const char* ext) {
    const size_t stem = stemLength(path);
    if (stem + std::strlen(ext) + 1 > static_cast<size_t>(TSL_PHSP_MAX_PATH))
        tslFail("Tessul:phsp:pathTooLong",
                "Path to phase space file is longer than the %d characters this reader can hold: %s",
                TSL_PHSP_MAX_PATH - 1, path);
    std::memcpy(out, path, stem);
    std::strcpy(out + stem, ext);
}

// ---------------------------------------------------------------------------
// Header text: comments, meaningful lines, blocks
// ---------------------------------------------------------------------------

struct HeaderText {
    std::FILE* f;
    const char* path;  // the header file's path, for messages
    bool inComment;    // inside a /* */ comment that spans lines
    char line[HEADER_LINE];
};

[[noreturn]] void failHeader(HeaderText& h, const char* identifier, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void failHeader(HeaderText& h, const char* identifier, const char* format, ...) {
    if (h.f) std::fclose(h.f);
    h.f = nullptr;
    char text[MXMESSAGE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    tslFail(identifier, "%s", text);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Next line with comments removed and white space trimmed that is not empty;
// false at the end of the file.
bool nextMeaningfulLine(HeaderText& h) {
    char raw[HEADER_LINE];
    while (std::fgets(raw, sizeof raw, h.f)) {
        size_t n = 0;
        for (size_t k = 0; raw[k] != '\0'; ++k) {
            if (h.inComment) {
                if (raw[k] == '*' && raw[k + 1] == '/') {
                    h.inComment = false;
                    ++k;
                }
            } else if (raw[k] == '/' && raw[k + 1] == '/') {
                break;
            } else if (raw[k] == '/' && raw[k + 1] == '*') {
                h.inComment = true;
                ++k;
            } else {
                h.line[n++] = raw[k];
            }
        }
        while (n > 0 && isBlank(h.line[n - 1])) --n;
        h.line[n] = '\0';
        size_t start = 0;
        while (start < n && isBlank(h.line[start])) ++start;
        if (start == n) continue;
        if (start > 0) std::memmove(h.line, h.line + start, n - start + 1);
        return true;
    }
    return false;
}

// Positions the reader after the name line of block $name:, searching from
// the top of the file.
bool findBlock(HeaderText& h, const char* name) {
    std::rewind(h.f);
    h.inComment = false;
    const size_t len = std::strlen(name);
    while (nextMeaningfulLine(h)) {
        if (h.line[0] != '$') continue;
        const char* colon = std::strchr(h.line + 1, ':');
        if (!colon) continue;
        if (static_cast<size_t>(colon - (h.line + 1)) == len && std::strncmp(h.line + 1, name, len) == 0) return true;
    }
    return false;
}

// The block's next value line into h.line; false when the block has ended.
bool nextValue(HeaderText& h) {
    return nextMeaningfulLine(h) && h.line[0] != '$';
}

bool parseWhole(const char* text, int32_t& out) {
    if (!(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9'))) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool parseCount(const char* text, uint64_t& out) {
    if (!(text[0] >= '0' && text[0] <= '9')) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno == ERANGE) return false;
    out = v;
    return true;
}

void failNotWhole(HeaderText& h, const char* name) {
    failHeader(h, "Tessul:phsp:parseFailed",
               "Block $%s: of phase space header %s holds \"%s\", which is not a whole number.", name, h.path, h.line);
}

int32_t readRequiredInteger(HeaderText& h, const char* name) {
    if (!findBlock(h, name))
        failHeader(h, "Tessul:phsp:missingKeyword",
                   "Phase space header %s has no $%s: block, which the format requires.", h.path, name);
    if (!nextValue(h))
        failHeader(h, "Tessul:phsp:parseFailed", "Block $%s: of phase space header %s is empty.", name, h.path);
    int32_t v = 0;
    if (!parseWhole(h.line, v)) failNotWhole(h, name);
    return v;
}

uint64_t readCount(HeaderText& h, const char* name, bool required) {
    if (!findBlock(h, name)) {
        if (!required) return 0;
        failHeader(h, "Tessul:phsp:missingKeyword",
                   "Phase space header %s has no $%s: block, which the format requires.", h.path, name);
    }
    if (!nextValue(h)) {
        if (!required) return 0;
        failHeader(h, "Tessul:phsp:parseFailed", "Block $%s: of phase space header %s is empty.", name, h.path);
    }
    uint64_t v = 0;
    if (h.line[0] == '-')
        failHeader(h, "Tessul:phsp:parseFailed", "Block $%s: of phase space header %s holds \"%s\", which is negative.",
                   name, h.path, h.line);
    if (!parseCount(h.line, v)) failNotWhole(h, name);
    return v;
}

// A decimal number filling the line, kept in single precision.
bool parseConstant(const char* text, float& out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) return false;
    // Hexadecimal floats are not decimal numbers.
    if (std::strchr(text, 'x') || std::strchr(text, 'X')) return false;
    const float f = static_cast<float>(v);
    if (!std::isfinite(f)) return false;
    out = f;
    return true;
}

void readRecordContents(HeaderText& h, PhspHeader& hd) {
    const char* name = "RECORD_CONTENTS";
    if (!findBlock(h, name))
        failHeader(h, "Tessul:phsp:missingKeyword",
                   "Phase space header %s has no $%s: block, which the format requires.", h.path, name);
    int32_t values[RECORD_CONTENTS_VALUES];
    int32_t nRead = 0;
    while (nRead < RECORD_CONTENTS_VALUES && nextValue(h)) {
        if (!parseWhole(h.line, values[nRead])) failNotWhole(h, name);
        ++nRead;
    }
    if (nRead < RECORD_CONTENTS_VALUES)
        failHeader(h, "Tessul:phsp:parseFailed",
                   "Block $RECORD_CONTENTS: of phase space header %s holds %d values, expected the %d the format "
                   "defines.",
                   h.path, nRead, RECORD_CONTENTS_VALUES);
    int32_t* stored[7] = {&hd.storedX, &hd.storedY, &hd.storedZ,     &hd.storedU,
                          &hd.storedV, &hd.storedW, &hd.storedWeight};
    for (int k = 0; k < 7; ++k) *stored[k] = values[k] != 0 ? 1 : 0;
    hd.nExtraFloats = values[7];
    hd.nExtraLongs = values[8];
    if (hd.nExtraFloats < 0 || hd.nExtraFloats > TSL_PHSP_MAX_EXTRA)
        failHeader(h, "Tessul:phsp:tooManyExtras",
                   "Phase space header %s announces %d extra floats per record, outside the 0 to %d this reader "
                   "holds. Increase TSL_PHSP_MAX_EXTRA!",
                   h.path, hd.nExtraFloats, TSL_PHSP_MAX_EXTRA);
    if (hd.nExtraLongs < 0 || hd.nExtraLongs > TSL_PHSP_MAX_EXTRA)
        failHeader(h, "Tessul:phsp:tooManyExtras",
                   "Phase space header %s announces %d extra longs per record, outside the 0 to %d this reader "
                   "holds. Increase TSL_PHSP_MAX_EXTRA!",
                   h.path, hd.nExtraLongs, TSL_PHSP_MAX_EXTRA);
    const int32_t counts[2] = {hd.nExtraFloats, hd.nExtraLongs};
    int32_t* types[2] = {hd.extraFloatTypes, hd.extraLongTypes};
    const char* kinds[2] = {"extra floats", "extra longs"};
    for (int g = 0; g < 2; ++g)
        for (int32_t k = 0; k < counts[g]; ++k) {
            if (!nextValue(h))
                failHeader(h, "Tessul:phsp:parseFailed",
                           "Block $RECORD_CONTENTS: of phase space header %s announces %d %s but says what only %d "
                           "of them are for.",
                           h.path, counts[g], kinds[g], k);
            if (!parseWhole(h.line, types[g][k])) failNotWhole(h, name);
        }
}

void readRecordConstants(HeaderText& h, PhspHeader& hd) {
    const int32_t stored[7] = {hd.storedX, hd.storedY, hd.storedZ, hd.storedU, hd.storedV, hd.storedW, hd.storedWeight};
    float* constant[7] = {&hd.constX, &hd.constY, &hd.constZ, &hd.constU, &hd.constV, &hd.constW, &hd.constWeight};
    bool any = false;
    for (int k = 0; k < 7; ++k) any = any || !stored[k];
    if (!any) return;
    const char* name = "RECORD_CONSTANT";
    if (!findBlock(h, name))
        failHeader(h, "Tessul:phsp:missingKeyword",
                   "Phase space header %s has no $%s: block, which the format requires.", h.path, name);
    for (int k = 0; k < 7; ++k) {
        if (stored[k]) continue;
        if (!nextValue(h))
            failHeader(h, "Tessul:phsp:parseFailed",
                       "Block $RECORD_CONSTANT: of phase space header %s is missing the value of a quantity "
                       "$RECORD_CONTENTS: says is not stored per particle.",
                       h.path);
        if (!parseConstant(h.line, *constant[k]))
            failHeader(h, "Tessul:phsp:parseFailed",
                       "Block $%s: of phase space header %s holds \"%s\", which is not a number.", name, h.path,
                       h.line);
    }
}

// Bytes of one record as the header describes it: type byte, energy, the
// stored quantities among x, y, z, u, v, weight, and the extras (w is never stored).
int32_t layoutLength(const PhspHeader& hd) {
    const int32_t stored = hd.storedX + hd.storedY + hd.storedZ + hd.storedU + hd.storedV + hd.storedWeight;
    return 5 + 4 * stored + 4 * (hd.nExtraFloats + hd.nExtraLongs);
}

uint32_t le32(const unsigned char* b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

float leFloat(const unsigned char* b) {
    const uint32_t bits = le32(b);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void releaseRecords(PhspFile& file) {
    std::vector<unsigned char>().swap(file.records);
}

// Resizes the record buffer, false when the memory cannot be had.
bool resizeRecords(PhspFile& file, uint64_t bytes) {
    try {
        file.records.resize(static_cast<size_t>(bytes));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

void readPhspHeader(PhspHeader& header, const char* path) {
    char headerPath[TSL_PHSP_MAX_PATH];
    makePath(headerPath, path, HEADER_EXT);
    HeaderText h{};
    h.path = headerPath;
    h.f = std::fopen(headerPath, "r");
    if (!h.f)
        tslFail("Tessul:phsp:openFailed", "Unable to open phase space header file: %s (%s)", headerPath,
                std::strerror(errno));
    tslMessage(3, "Path to phase space header file : %s", headerPath);
    header = PhspHeader{};

    header.fileType = readRequiredInteger(h, "FILE_TYPE");
    if (header.fileType != 0)
        failHeader(h, "Tessul:phsp:unsupportedFileType",
                   "Phase space header %s is of file type %d. Only 0, a phase space file, can be read; 1 describes an "
                   "event generator.",
                   headerPath, header.fileType);
    header.byteOrder = readRequiredInteger(h, "BYTE_ORDER");
    if (header.byteOrder != 1234)
        failHeader(h, "Tessul:phsp:unsupportedByteOrder",
                   "Phase space header %s declares byte order %d. Only 1234, little endian, can be read.", headerPath,
                   header.byteOrder);
    header.checksum = readCount(h, "CHECKSUM", true);
    readRecordContents(h, header);
    readRecordConstants(h, header);
    header.recordLength = readRequiredInteger(h, "RECORD_LENGTH");
    header.origHistories = readCount(h, "ORIG_HISTORIES", true);
    header.particles = readCount(h, "PARTICLES", true);
    header.photons = readCount(h, "PHOTONS", false);
    header.electrons = readCount(h, "ELECTRONS", false);
    header.positrons = readCount(h, "POSITRONS", false);
    header.neutrons = readCount(h, "NEUTRONS", false);
    header.protons = readCount(h, "PROTONS", false);
    std::fclose(h.f);
    h.f = nullptr;

    const int32_t expected = layoutLength(header);
    if (header.recordLength != expected)
        tslFail("Tessul:phsp:recordLengthMismatch",
                "Phase space header %s declares a record length of %d bytes, but the quantities it says a record "
                "holds add up to %d.",
                headerPath, header.recordLength, expected);
    tslMessage(2, "Phase space file holds %llu particles of %d bytes from %llu histories.",
               static_cast<unsigned long long>(header.particles), header.recordLength,
               static_cast<unsigned long long>(header.origHistories));
}

namespace {

// Reads the whole record file into file.records: the buffer the header
// announces (one record when it announces none), but no larger than the file
// itself when its size can be learnt, so that a header that overstates the
// particle count does not cost memory the file does not need; it grows when
// the file holds more.  Returns the number of bytes read.
uint64_t readRecordBytes(PhspFile& file, const char* recordPath) {
    const PhspHeader& hd = file.header;
    std::FILE* f = std::fopen(recordPath, "rb");
    if (!f)
        tslFail("Tessul:phsp:openFailed", "Unable to open phase space file: %s (%s)", recordPath, std::strerror(errno));
    tslMessage(3, "Path to phase space file : %s", recordPath);
    const uint64_t rl = static_cast<uint64_t>(hd.recordLength);
    uint64_t capacity = hd.particles > MAX_ADDRESSABLE / rl ? MAX_ADDRESSABLE : rl * hd.particles;
    if (capacity == 0) capacity = rl;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size >= 0 && static_cast<uint64_t>(size) < capacity)
            capacity = static_cast<uint64_t>(size) > rl ? static_cast<uint64_t>(size) : rl;
    }
    std::rewind(f);
    if (!resizeRecords(file, capacity)) {
        std::fclose(f);
        releaseRecords(file);
        tslFail("Tessul:phsp:outOfMemory", "Could not hold the %llu bytes of phase space file %s.",
                static_cast<unsigned long long>(capacity), recordPath);
    }
    uint64_t bytes = std::fread(file.records.data(), 1, capacity, f);
    while (bytes == capacity) {
        const int c = std::fgetc(f);
        if (c == EOF) break;
        if (capacity > MAX_ADDRESSABLE / 2) {
            std::fclose(f);
            releaseRecords(file);
            tslFail("Tessul:phsp:outOfMemory", "Phase space file %s is larger than this build can address at once.",
                    recordPath);
        }
        capacity *= 2;
        if (!resizeRecords(file, capacity)) {
            std::fclose(f);
            releaseRecords(file);
            tslFail("Tessul:phsp:outOfMemory", "Could not hold the %llu bytes of phase space file %s.",
                    static_cast<unsigned long long>(capacity), recordPath);
        }
        file.records[bytes++] = static_cast<unsigned char>(c);
        bytes += std::fread(file.records.data() + bytes, 1, capacity - bytes, f);
    }
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        releaseRecords(file);
        tslFail("Tessul:phsp:readFailed", "Could not read phase space file %s to its end.", recordPath);
    }
    file.records.resize(static_cast<size_t>(bytes));
    return bytes;
}

// The file against its header.  A file that holds fewer whole records than
// the header announces was cut short (an interrupted copy or write): its
// particles are a part of the source, biased to whatever came first, so it is
// refused.  More records than announced, a trailing partial record and a
// checksum out of step are warnings.
void checkRecordCount(PhspFile& file, const char* recordPath, uint64_t bytes) {
    const PhspHeader& hd = file.header;
    const uint64_t rl = static_cast<uint64_t>(hd.recordLength);
    file.particles = bytes / rl;
    if (file.particles == 0 && hd.particles >= 1) {
        releaseRecords(file);
        tslFail("Tessul:phsp:fileSizeMismatch",
                "Phase space file %s holds %llu bytes, not even one record of the %d bytes its header describes.",
                recordPath, static_cast<unsigned long long>(bytes), hd.recordLength);
    }
    if (file.particles < hd.particles) {
        const unsigned long long held = file.particles;
        releaseRecords(file);
        file.particles = 0;
        tslFail("Tessul:phsp:truncated",
                "Phase space file %s holds %llu particles of %d bytes, and its header announces %llu: the file is cut "
                "short. Copy or write it again (or, if it is meant to hold fewer, correct $PARTICLES: and $CHECKSUM: "
                "in its header).",
                recordPath, held, hd.recordLength, static_cast<unsigned long long>(hd.particles));
    }
    if (bytes % rl != 0)
        tslMessage(0,
                   "Phase space file %s ends in the middle of a record, %llu bytes into one of %d. The part of it that "
                   "is there is ignored.",
                   recordPath, static_cast<unsigned long long>(bytes % rl), hd.recordLength);
    if (file.particles != hd.particles)
        tslMessage(
            0,
            "Phase space file %s holds %llu particles, and its header announces %llu. Going with what the file holds.",
            recordPath, static_cast<unsigned long long>(file.particles), static_cast<unsigned long long>(hd.particles));
    if (bytes != hd.checksum)
        tslMessage(0,
                   "Phase space file %s is %llu bytes, and its header puts the checksum at %llu. One of the two was "
                   "written by something that had the other wrong.",
                   recordPath, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(hd.checksum));
}

// Every particle type must be one the format defines; a negative energy's
// sign bit marks the first particle of an original history.
void checkParticleTypes(PhspFile& file, const char* recordPath) {
    const uint64_t rl = static_cast<uint64_t>(file.header.recordLength);
    const unsigned char* rec = file.records.data();
    for (uint64_t k = 0; k < file.particles; ++k, rec += rl) {
        const int t = std::abs(static_cast<int>(static_cast<int8_t>(rec[0])));
        if (t < PHSP_MIN_TYPE || t > PHSP_MAX_TYPE) {
            releaseRecords(file);
            file.particles = 0;
            tslFail("Tessul:phsp:badParticleType",
                    "Particle %llu of phase space file %s is of type %d, and the format defines %d to %d.",
                    static_cast<unsigned long long>(k), recordPath, t, PHSP_MIN_TYPE, PHSP_MAX_TYPE);
        }
        if (rec[4] & 0x80) ++file.newHistories;
    }
}

void reportHistories(const PhspFile& file, const char* recordPath) {
    tslMessage(1, "Read %llu particles from phase space file %s.", static_cast<unsigned long long>(file.particles),
               recordPath);
    if (file.newHistories > 0)
        tslMessage(2, "Phase space file marks %llu new histories, %.2f particles each.",
                   static_cast<unsigned long long>(file.newHistories),
                   static_cast<double>(file.particles) / static_cast<double>(file.newHistories));
    else if (file.particles > 0)
        tslMessage(0,
                   "No particle in phase space file %s marks the start of a history, so the particles one history left "
                   "behind cannot be told from another's. Anything drawing from it has to treat every particle as its "
                   "own history, and will understate its uncertainty by however much they are correlated.",
                   recordPath);
}

// Fills record as stored (w the header's constant when w is not flagged, else
// left 0) and returns the squared length the direction has before any
// correction: u² + v² when w is flagged (w follows from them), u² + v² + w²
// otherwise.
double decodeRawRecord(const PhspFile& file, const unsigned char* bytes, PhspRecord& record) {
    const PhspHeader& hd = file.header;
    const int t = static_cast<int8_t>(bytes[0]);
    record.type = t < 0 ? -t : t;
    const float E = leFloat(bytes + 1);
    record.newHistory = E < 0 ? 1 : 0;
    record.energy = std::fabs(static_cast<double>(E));

    const unsigned char* b = bytes + 5;
    auto next = [&b](int32_t stored, float constant) -> double {
        if (!stored) return constant;
        const float v = leFloat(b);
        b += 4;
        return v;
    };
    record.x = next(hd.storedX, hd.constX);
    record.y = next(hd.storedY, hd.constY);
    record.z = next(hd.storedZ, hd.constZ);
    record.u = next(hd.storedU, hd.constU);
    record.v = next(hd.storedV, hd.constV);
    record.weight = next(hd.storedWeight, hd.constWeight);
    record.w = hd.storedW ? 0.0 : hd.constW;
    for (int32_t k = 0; k < hd.nExtraFloats; ++k, b += 4) record.extraFloats[k] = le32(b);
    for (int32_t k = 0; k < hd.nExtraLongs; ++k, b += 4) record.extraLongs[k] = static_cast<int32_t>(le32(b));
    return record.u * record.u + record.v * record.v + record.w * record.w;
}

// Records of one defect: how many, and the first one's index.
struct DefectCount {
    uint64_t count = 0;
    uint64_t first = 0;
    void add(uint64_t k) {
        if (count++ == 0) first = k;
    }
};

// Appends "<count> <what> (the first is particle <first>)" to text when count > 0.
void describeDefect(char* text, size_t size, const DefectCount& d, const char* what) {
    if (d.count == 0) return;
    const size_t used = std::strlen(text);
    std::snprintf(text + used, size - used, "%s%llu %s (the first is particle %llu)", used > 0 ? "; " : "",
                  static_cast<unsigned long long>(d.count), what, static_cast<unsigned long long>(d.first));
}

// Every record must be one the transport can follow: finite numbers, a weight
// of zero or more (a weight scales the dose its particle deposits) and a
// direction.  A damaged record that was passed over, or a negative weight,
// would change the dose without a word, so the file is refused, the damaged
// records counted and the first of each kind named.  A direction that is not
// of unit length but can be made one (any finite length above zero) is scaled
// as it is drawn, with a warning counting those records.
void checkRecordValues(PhspFile& file, const char* recordPath) {
    const uint64_t rl = static_cast<uint64_t>(file.header.recordLength);
    DefectCount notFinite, badWeight, noDirection, notUnit;
    PhspRecord r;
    for (uint64_t k = 0; k < file.particles; ++k) {
        const double q = decodeRawRecord(file, file.records.data() + k * rl, r);
        const bool flagged = file.header.storedW != 0;
        const double values[6] = {r.energy, r.x, r.y, r.z, r.u, r.v};
        bool finite = std::isfinite(r.w);
        for (double v : values) finite = finite && std::isfinite(v);
        if (!finite || !std::isfinite(q))
            notFinite.add(k);
        else if (!flagged && q == 0)
            noDirection.add(k);
        else if (flagged ? q > 1 + UNIT_TOLERANCE : std::fabs(q - 1) > UNIT_TOLERANCE)
            notUnit.add(k);
        if (!std::isfinite(r.weight) || r.weight < 0) badWeight.add(k);
    }
    if (notFinite.count + badWeight.count + noDirection.count > 0) {
        char what[MXMESSAGE] = "";
        describeDefect(what, sizeof what, notFinite,
                       "with an energy, position or direction that is not a finite number");
        describeDefect(what, sizeof what, noDirection, "with no direction (u = v = w = 0)");
        describeDefect(what, sizeof what, badWeight, "with a weight that is negative or not a finite number");
        const unsigned long long held = file.particles;
        releaseRecords(file);
        file.particles = 0;
        tslFail("Tessul:phsp:damagedRecords",
                "Phase space file %s holds records that cannot be transported, of its %llu: %s. Passed over or "
                "followed, they would change the dose without a word; write the file again without them.",
                recordPath, held, what);
    }
    if (notUnit.count > 0)
        tslMessage(0,
                   "Phase space file %s holds %llu particles whose direction (u, v, w) is not of unit length (the "
                   "first is particle %llu); each is scaled to unit length as it is drawn.",
                   recordPath, static_cast<unsigned long long>(notUnit.count),
                   static_cast<unsigned long long>(notUnit.first));
}

}  // namespace

void readPhspFile(PhspFile& file, const char* path) {
    releaseRecords(file);
    file.particles = 0;
    file.newHistories = 0;
    readPhspHeader(file.header, path);
    file.particles = file.header.particles;

    char recordPath[TSL_PHSP_MAX_PATH];
    makePath(recordPath, path, RECORD_EXT);
    const uint64_t bytes = readRecordBytes(file, recordPath);
    checkRecordCount(file, recordPath, bytes);
    checkParticleTypes(file, recordPath);
    checkRecordValues(file, recordPath);
    reportHistories(file, recordPath);
}

void decodePhspRecord(const PhspFile& file, const unsigned char* bytes, PhspRecord& record) {
    const double q = decodeRawRecord(file, bytes, record);
    if (file.header.storedW) {
        // |w| from the unit length of the direction, its sign from the type byte;
        // a direction whose u, v alone are longer than one is renormalised.
        if (q <= 1) {
            record.w = (static_cast<int8_t>(bytes[0]) < 0 ? -1.0 : 1.0) * std::sqrt(1 - q);
        } else {
            const double r = std::sqrt(q);
            record.u /= r;
            record.v /= r;
            record.w = 0;
        }
    } else if (std::fabs(q - 1) > UNIT_TOLERANCE && q > 0) {
        // A constant w that does not complete u, v to a unit vector: the
        // direction is scaled to unit length (the reader has warned of it).
        const double r = std::sqrt(q);
        record.u /= r;
        record.v /= r;
        record.w /= r;
    }
}

uint64_t phspParticleCount(const PhspFile& file) {
    return file.records.empty() ? 0 : file.particles;
}

void freePhspFile(PhspFile& file) {
    releaseRecords(file);
    file.particles = 0;
    file.newHistories = 0;
}
