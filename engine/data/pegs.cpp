// Reader of the PEGS4 medium data file: composition, thresholds and the
// charged-particle energy tables of the requested media.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data.h"
#include "file_util.h"

namespace {

constexpr int LINE_BYTES = 256;                // line buffer; longer lines are taken in pieces
constexpr int NUM_ETABLES = 8;                 // charged-particle tables stored per medium
constexpr int NUM_PERCM_TABLES = 4;            // the first four are per radiation length in the file
constexpr int STOP_POWER_TABLE = 2;            // eStopPower, then pStopPower
constexpr double GRID_POINT_TOLERANCE = 1e-6;  // grid points: rounding allowed where the range meets the grid's ends

// Everything one medium block supplies, kept apart until the block is complete.
struct MediumBlock {
    Medium med;
    double moliereBc, moliereChiCc, eGridOffset, eGridScale;
    double table[NUM_ETABLES][ETABLE_STRIDE];
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Key of a "KEY=value" field: leading blanks are skipped until two characters
// have been taken; the key then ends at the next blank or at the end.
void fieldKey(const char* begin, const char* end, char* key, int keySize) {
    int n = 0;
    for (const char* c = begin; c < end && n < keySize - 1; ++c) {
        if (isBlank(*c)) {
            if (n < 2) continue;
            break;
        }
        key[n++] = *c;
    }
    key[n] = '\0';
}

// Splits a line at commas and each field at '='; calls take(key, value) for
// every field, value being nullptr when the field has no '='.  Stops and
// returns false as soon as take returns false.
template <class Take>
bool forEachField(char* line, Take take) {
    char* field = line;
    while (field != nullptr) {
        char* comma = std::strchr(field, ',');
        if (comma != nullptr) *comma = '\0';
        char* eq = std::strchr(field, '=');
        const char* keyEnd = eq != nullptr ? eq : field + std::strlen(field);
        char key[LINE_BYTES];
        fieldKey(field, keyEnd, key, LINE_BYTES);
        if (key[0] == '\0') {
            char text[LINE_BYTES];
            std::snprintf(text, sizeof text, "%.*s", static_cast<int>(keyEnd - field), field);
            tslPrint(" Error reading %s\n", text);
        } else if (!take(key, eq != nullptr ? eq + 1 : nullptr)) {
            return false;
        }
        field = comma != nullptr ? comma + 1 : nullptr;
    }
    return true;
}

bool convertDouble(const char* value, double& out) {
    return value != nullptr && std::sscanf(value, "%lf", &out) == 1;
}

// The density line: RHO, NE, IUNRST, EPSTFL, IAPRIM in any order.
bool readDensityLine(char* line, Medium& med) {
    return forEachField(line, [&](const char* key, const char* value) {
        if (std::strcmp(key, "RHO") == 0) return convertDouble(value, med.rho);
        if (std::strcmp(key, "NE") == 0) {
            unsigned ne = 0;
            if (value == nullptr || std::sscanf(value, "%u", &ne) != 1) return false;
            med.ne = static_cast<int32_t>(ne);
            if (ne > static_cast<unsigned>(MXEL))
                tslFail("Tessul:readPegsFile", "Medium %s has %u elements; at most %d are supported.", med.name, ne,
                        MXEL);
            return true;
        }
        int32_t* flag = std::strcmp(key, "IUNRST") == 0   ? &med.iunrst
                        : std::strcmp(key, "EPSTFL") == 0 ? &med.epstfl
                        : std::strcmp(key, "IAPRIM") == 0 ? &med.iaprim
                                                          : nullptr;
        if (flag == nullptr) return true;
        return value != nullptr && std::sscanf(value, "%d", flag) == 1;
    });
}

// One element line: ASYM, Z, A, PZ, RHOZ in any order.  False if malformed.
bool readElementLine(char* line, MediumElement& el) {
    std::memset(&el, 0, sizeof el);
    return forEachField(line, [&](const char* key, const char* value) {
        if (std::strcmp(key, "ASYM") == 0) {
            if (value == nullptr || std::strlen(value) < 2) return false;
            el.symbol[0] = value[0];
            el.symbol[1] = value[1];
            el.symbol[2] = '\0';
            return true;
        }
        double* number = std::strcmp(key, "Z") == 0      ? &el.z
                         : std::strcmp(key, "A") == 0    ? &el.wa
                         : std::strcmp(key, "PZ") == 0   ? &el.pz
                         : std::strcmp(key, "RHOZ") == 0 ? &el.rhoz
                                                         : nullptr;
        if (number == nullptr) return true;
        return convertDouble(value, *number);
    });
}

bool readLine(std::FILE* f, char line[LINE_BYTES]) {
    return std::fgets(line, LINE_BYTES, f) != nullptr;
}

// The numbers of a block that every later step divides by, takes the
// logarithm of or indexes with must describe a medium: a block whose numbers
// do not is abandoned like a malformed one (the problem is printed).  The
// energy grid must hold the medium's whole charged-particle range, from
// ae - RM to eUpperEnergy - RM kinetic, in its meke bins, so that no energy
// the transport meets falls outside the tables.
bool blockUsable(int m, const MediumBlock& b, const char*& why) {
    const Medium& med = b.med;
    auto positive = [](double x) { return x > 0 && std::isfinite(x); };
    const char* problem = nullptr;
    if (!positive(med.rho)) {
        problem = "its density is not a finite positive number";
    } else if (!positive(med.radLength)) {
        problem = "its radiation length is not a finite positive number";
    } else if (!positive(med.aeKinetic) || !std::isfinite(med.eUpperEnergy) || !(med.eUpperEnergy > med.ae)) {
        problem = "its electron energy limits ae and the upper energy do not form a range above the rest energy";
    } else if (!positive(b.eGridScale) || !std::isfinite(b.eGridOffset)) {
        problem = "its energy grid constants are not usable";
    } else {
        const double low = b.eGridScale * std::log(med.aeKinetic) + b.eGridOffset;
        const double high = b.eGridScale * std::log(med.eUpperEnergy - RM) + b.eGridOffset;
        if (!(low >= 1.0 - GRID_POINT_TOLERANCE) || !(high <= med.meke + GRID_POINT_TOLERANCE))
            problem = "its energy grid does not hold its energy range in its MEKE bins";
    }
    for (int e = 0; e < med.ne && !problem; ++e) {
        const MediumElement& el = med.elements[e];
        if (!positive(el.z) || !positive(el.wa) || !(el.pz >= 0) || !std::isfinite(el.pz))
            problem = "an element has a Z, A or PZ that is not a finite positive number";
    }
    for (int t = 0; t < NUM_ETABLES && !problem; ++t)
        for (int i = 0; i < 2 * med.meke && !problem; ++i)
            if (!std::isfinite(b.table[t][i])) problem = "its energy tables hold a value that is not a finite number";
    // Ranges and step limits divide by the stopping powers: positive at both
    // grid points of every bin.
    for (int t = STOP_POWER_TABLE; t < STOP_POWER_TABLE + 2 && !problem; ++t)
        for (int i = 0; i < med.meke && !problem; ++i)
            for (int g = i + 1; g <= std::min(i + 2, med.meke); ++g) {
                const double lnT = (g - b.eGridOffset) / b.eGridScale;
                if (!(b.table[t][2 * i] * lnT + b.table[t][2 * i + 1] > 0))
                    problem = "its stopping powers are not positive over its energy grid";
            }
    if (problem) tslPrint("Medium %d (%s) cannot be used: %s\n", m, med.name, problem);
    if (problem) why = problem;
    return problem == nullptr;
}

// Steps after the " MEDIUM=" line; false when the block is abandoned, with
// the reason in `why`.
bool readMediumBlock(std::FILE* f, int m, MediumBlock& b, const char*& why) {
    why = "its block ends early or holds a value that does not read as a number";
    Medium& med = b.med;
    char line[LINE_BYTES];
    if (!readLine(f, line) || !readDensityLine(line, med)) return false;

    for (int e = 0; e < med.ne; ++e) {
        if (!readLine(f, line)) return false;
        // A malformed element line leaves the composition short of ne
        // elements: the block cannot be used, whatever follows.
        if (!readElementLine(line, med.elements[e])) {
            std::memset(&med.elements[e], 0, sizeof(MediumElement));
            return false;
        }
    }

    if (std::fscanf(f, "%lf %lf %lf %lf %lf\n", &med.radLength, &med.ae, &med.ap, &med.eUpperEnergy,
                    &med.gUpperEnergy) != 5)
        return false;
    med.aeKinetic = med.ae - RM;
    med.mollerThreshold = 2.0 * med.aeKinetic + RM;

    if (std::fscanf(f, "%d %d %d %d %d %d %d\n", &med.msge, &med.mge, &med.mseke, &med.meke, &med.mleke, &med.mcmfp,
                    &med.mrange) != 7)
        return false;
    if (med.meke > MXEKE) {
        tslPrint("Medium %d has MEKE too big, change MXEKE to %d in source code\n", m, med.meke);
        why = "its MEKE is above the 500 energy bins the engine holds";
        return false;
    }
    if (med.meke < 2) {
        // The tables are lines between neighbouring grid points: one point is no table.
        tslPrint("Medium %d has MEKE = %d; at least 2 energy bins are needed\n", m, med.meke);
        why = "its MEKE is below the 2 energy bins a table needs";
        return false;
    }

    for (int i = 0; i < 6; ++i)
        if (!readLine(f, line)) return false;
    double skip[5];
    if (std::fscanf(f, "%lf %lf %lf %lf %lf ", &skip[0], &skip[1], &skip[2], &skip[3], &skip[4]) != 5) return false;

    // Fourteen parameters: the 2nd is delcm, the 11th and 12th b_c and chi_cc,
    // the 13th and 14th the energy-grid constants.
    double par[14];
    for (double& p : par)
        if (std::fscanf(f, "%lf", &p) != 1) return false;
    med.delcm = par[1];
    const double bc = par[10];
    const double chicc = par[11];
    b.eGridOffset = par[12];
    b.eGridScale = par[13];

    for (int i = 0; i < med.meke; ++i) {
        for (auto& t : b.table) {
            double intercept, slope;
            // No white space is taken after a number: the line that follows the
            // last bin (the next " MEDIUM=" line when no photon data follow)
            // must keep its leading blank for the line search.
            if (std::fscanf(f, "%lf %lf", &intercept, &slope) != 2) return false;
            t[2 * i] = slope;
            t[2 * i + 1] = intercept;
        }
    }

    // Cross sections and stopping powers per radiation length -> per cm.
    const double perCm = 1.0 / med.radLength;
    b.moliereBc = bc * perCm;
    b.moliereChiCc = chicc * std::sqrt(perCm);
    for (int t = 0; t < NUM_PERCM_TABLES; ++t)
        for (int i = 0; i < 2 * med.meke; ++i) b.table[t][i] *= perCm;
    return blockUsable(m, b, why);
}

void commitBlock(int m, const MediumBlock& b) {
    gMedia.media[m] = b.med;
    ChargedTables& c = gChargedTables;
    c.moliereBc[m] = b.moliereBc;
    c.moliereChiCc[m] = b.moliereChiCc;
    c.eGridOffset[m] = b.eGridOffset;
    c.eGridScale[m] = b.eGridScale;
    std::vector<double>* tables[NUM_ETABLES] = {&c.eDiscreteXsec,     &c.pDiscreteXsec, &c.eStopPower,
                                                &c.pStopPower,        &c.eBremsRatio,   &c.pBremsRatio,
                                                &c.pBremsBhabhaRatio, &c.maxStepLength};
    for (int t = 0; t < NUM_ETABLES; ++t)
        std::memcpy(tables[t]->data() + m * ETABLE_STRIDE, b.table[t], sizeof b.table[t]);
}

void dumpMedia() {
    for (int m = 0; m < gMedia.nmed; ++m) {
        const Medium& d = gMedia.media[m];
        tslPrint("For medium %s: \n", d.name);
        tslPrint("\t ne = %d\n", d.ne);
        tslPrint("\t rho = %f\n", d.rho);
        tslPrint("\t iunrst = %d\n", d.iunrst);
        tslPrint("\t epstfl = %d\n", d.epstfl);
        tslPrint("\t iaprim = %d\n", d.iaprim);
        tslPrint("\t ae = %f\n", d.ae);
        tslPrint("\t ap = %f\n", d.ap);
        tslPrint("\t msge = %d\n", d.msge);
        tslPrint("\t mge = %d\n", d.mge);
        tslPrint("\t mseke = %d\n", d.mseke);
        tslPrint("\t meke = %d\n", d.meke);
        tslPrint("\t mleke = %d\n", d.mleke);
        tslPrint("\t mcmfp = %d\n", d.mcmfp);
        tslPrint("\t mrange = %d\n", d.mrange);
        tslPrint("\t delcm = %f\n", d.delcm);
        for (int e = 0; e < d.ne && e < MXEL; ++e) {
            const MediumElement& el = d.elements[e];
            tslPrint("\t For element %s inside %s: \n", el.symbol, d.name);
            tslPrint("\t\t z = %f\n", el.z);
            tslPrint("\t\t wa = %f\n", el.wa);
            tslPrint("\t\t pz = %f\n", el.pz);
            tslPrint("\t\t rhoz = %f\n", el.rhoz);
        }
    }
}

}  // namespace

int32_t readPegsFile(int32_t* mediumRead, const char** problems) {
    char path[MXITEMTEXT];
    if (!readItemPath("pegs file", path)) tslFail("Tessul:readPegsFile", "Can not find 'pegs file' key on input file.");
    DataFile file(std::fopen(path, "r"));
    if (!file) tslFail("Tessul:readPegsFile", "Unable to open file: %s (%s)", path, std::strerror(errno));
    tslPrint("Path to pegs file : %s\n", path);

    const int nmed = gMedia.nmed;
    ChargedTables& c = gChargedTables;
    for (auto* v : {&c.moliereBc, &c.moliereChiCc, &c.eGridOffset, &c.eGridScale}) v->assign(nmed, 0.0);
    for (auto* v : {&c.eDiscreteXsec, &c.pDiscreteXsec, &c.eStopPower, &c.pStopPower, &c.eBremsRatio, &c.pBremsRatio,
                    &c.pBremsBhabhaRatio, &c.maxStepLength})
        v->assign(static_cast<size_t>(nmed) * ETABLE_STRIDE, 0.0);

    // Every field of a medium is 0 until its block is read (a previous run's values do not linger).
    for (int m = 0; m < nmed; ++m) std::memset(&gMedia.media[m], 0, sizeof(Medium));

    auto block = std::make_unique<MediumBlock>();
    int32_t count = 0;
    char line[LINE_BYTES];
    while (count < nmed && readLine(file.get(), line)) {
        if (std::strncmp(line, " MEDIUM=", 8) != 0) continue;
        char name[PEGS_NAME_LEN + 1];
        int n = 0;
        for (const char* p = line + 8; n < PEGS_NAME_LEN && *p != '\0' && !isBlank(*p); ++p) name[n++] = *p;
        name[n] = '\0';
        int m = 0;
        while (m < nmed && std::strcmp(name, gMedia.names[m]) != 0) ++m;
        if (m == nmed) continue;

        std::memset(block.get(), 0, sizeof(MediumBlock));
        std::memcpy(block->med.name, name, sizeof name);
        const char* why = nullptr;
        const bool complete = readMediumBlock(file.get(), m, *block, why);
        if (complete) {
            commitBlock(m, *block);
            mediumRead[m] = 1;
            ++count;
        } else if (mediumRead[m] == 0) {
            // Keep what the abandoned block gave (the dump shows it); a medium
            // read completely before is not spoilt by a later broken copy.
            commitBlock(m, *block);
            if (problems != nullptr) problems[m] = why;
        }
    }

    if (gVerbosity != 0) dumpMedia();
    std::fflush(stdout);
    return count;
}
