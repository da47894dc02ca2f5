// Set-up of all interaction data of a calculation's media, and the
// bremsstrahlung and pair-production screening constants.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data.h"

namespace {
constexpr int MXMEDIALIST = 768;                  // list of unread media in the failure text, bytes with the NUL
constexpr double BREMS_ANGLE_COEF = 8.116224e-5;  // bremsstrahlung angular parameter per Z_eff^(1/3)
}  // namespace

namespace {
// Names every medium that was not read, with the reason: no block of its name
// in the file, or what was wrong with its block.
void failUnreadMedia(const std::vector<int32_t>& mediumRead, const std::vector<const char*>& problems) {
    char list[MXMEDIALIST] = "";
    bool missing = false;
    for (size_t m = 0; m < mediumRead.size(); ++m) {
        if (mediumRead[m] != 0) continue;
        const size_t used = std::strlen(list);
        const char* why = problems[m] != nullptr ? problems[m] : "the file has no block of this name";
        std::snprintf(list + used, sizeof list - used, "%s%s (%s)", missing ? ", " : "", gMedia.names[m], why);
        missing = true;
    }
    if (!missing) return;
    char path[MXITEMTEXT] = "";
    readItemPath("pegs file", path);
    tslFail("Tessul:initMediaData", "The following media were not found or could not be read from the pegs file %s: %s",
            path, list);
}
}  // namespace

void initMediaData() {
    const int nmed = gMedia.nmed;
    if (nmed < 1 || nmed > MAX_MEDIA)
        tslFail("Tessul:initMediaData", "The number of media must be between 1 and %d, not %d.", MAX_MEDIA, nmed);
    // The reader fills one medium per block of the file, so a name given twice
    // would leave its second entry unread (and be reported as missing).
    for (int m = 1; m < nmed; ++m)
        for (int k = 0; k < m; ++k)
            if (std::strcmp(gMedia.names[k], gMedia.names[m]) == 0)
                tslFail("Tessul:initMediaData",
                        "Medium %s is listed twice, as media %d and %d; name each medium once and give all its voxels "
                        "the same medium number.",
                        gMedia.names[m], k + 1, m + 1);
    std::vector<int32_t> mediumRead(nmed, 0);
    std::vector<const char*> problems(nmed, nullptr);
    readPegsFile(mediumRead.data(), problems.data());
    failUnreadMedia(mediumRead, problems);

    initPhotonData();
    initRayleighData();
    initBremsPairData();
    initMscData();
    tslPrint("Interaction data initialized successfully\n");
    std::fflush(stdout);
}

void initBremsPairData() {
    const int nmed = gMedia.nmed;
    BremsPairData& d = gBremsPair;
    for (auto* v : {&d.screenCoef1, &d.screenCoef2, &d.screenCoef3, &d.screenCoef4, &d.screenCoef5, &d.screenCoef6})
        v->assign(static_cast<size_t>(nmed) * NSCREENSETS, 0.0);
    for (auto* v : {&d.pairHighEnergyA, &d.pairHighEnergyB, &d.delcm, &d.bremsAngleParam}) v->assign(nmed, 0.0);

    for (int m = 0; m < nmed; ++m) {
        const Medium& med = gMedia.media[m];
        double zt = 0.0, zb = 0.0, zf = 0.0, sumPz = 0.0, sumPzZZ = 0.0;
        for (int e = 0; e < med.ne; ++e) {
            const double z = med.elements[e].z;
            const double w = med.elements[e].pz;
            // Coulomb correction f_c (Davies, Bethe and Maximon).
            const double a = FINE_STRUCTURE * z;
            const double a2 = a * a;
            const double fc = a2 * (1.0 / (1.0 + a2) + 0.20206 - 0.0369 * a2 + 0.0083 * a2 * a2 - 0.002 * a2 * a2 * a2);
            // Ratio of the radiation logarithms of atomic electrons and nucleus (Tsai).
            double xi;
            if (z == 1.0)
                xi = 6.144 / (5.31 - fc);
            else if (z == 2.0)
                xi = 5.621 / (4.79 - fc);
            else if (z == 3.0)
                xi = 5.805 / (4.74 - fc);
            else if (z == 4.0)
                xi = 5.924 / (4.71 - fc);
            else
                xi = std::log(1194.0 * std::pow(z, -2.0 / 3.0)) / (std::log(184.15 * std::pow(z, -1.0 / 3.0)) - fc);
            const double aux = w * z * (z + xi);
            zt += aux;
            zb -= aux * std::log(z) / 3.0;
            zf += aux * fc;
            sumPz += w;
            sumPzZZ += w * z * (z + 1.0);
        }
        // Screening means of ln Z: without (Zg) and with (Zv) the Coulomb correction.
        const double Zg = zb / zt;
        const double Zv = (zb - zf) / zt;
        const double A = 20.863 + 4.0 * Zg, B = 20.029 + 4.0 * Zg, F1 = 2.0 * A - 2.0 * B / 3.0;
        const double C = 20.863 + 4.0 * Zv, D = 20.029 + 4.0 * Zv, F2 = 2.0 * C - 2.0 * D / 3.0;
        // Coefficients c1..c6 of the eight screening sets (bremsstrahlung 0-3, pair 4-7).
        const double sets[NSCREENSETS][6] = {
            {A / F1, -3.242 / F1, 0.625 / F1, (21.12 + 4.0 * Zg) / F1, -4.184 / F1, 0.952},
            {B / F1, -1.93 / F1, -0.086 / F1, (21.12 + 4.0 * Zg) / F1, -4.184 / F1, 0.952},
            {C / F2, -3.242 / F2, 0.625 / F2, (21.12 + 4.0 * Zv) / F2, -4.184 / F2, 0.952},
            {D / F2, -1.93 / F2, -0.086 / F2, (21.12 + 4.0 * Zv) / F2, -4.184 / F2, 0.952},
            {3.0 * A - B, -3.0 * 3.242 + 1.93, 1.961, 42.24 + 8.0 * Zg, -8.368, 0.952},
            {3.0 * A + B, -3.0 * 3.242 - 1.93, 1.789, 84.48 + 16.0 * Zg, -16.736, 0.952},
            {3.0 * C - D, -3.0 * 3.242 + 1.93, 1.961, 42.24 + 8.0 * Zv, -8.368, 0.952},
            {3.0 * C + D, -3.0 * 3.242 - 1.93, 1.789, 84.48 + 16.0 * Zv, -16.736, 0.952},
        };
        std::vector<double>* coef[6] = {&d.screenCoef1, &d.screenCoef2, &d.screenCoef3,
                                        &d.screenCoef4, &d.screenCoef5, &d.screenCoef6};
        for (int s = 0; s < NSCREENSETS; ++s)
            for (int c = 0; c < 6; ++c) (*coef[c])[m * NSCREENSETS + s] = sets[s][c];

        const double c6 = sets[6][0], c7 = sets[7][0];
        d.pairHighEnergyA[m] = 12.0 * c7 / (3.0 * c7 + c6);
        d.pairHighEnergyB[m] = c6 / (3.0 * c7 + c6);
        d.bremsAngleParam[m] = BREMS_ANGLE_COEF * std::pow(sumPzZZ / sumPz, 1.0 / 3.0);
        d.delcm[m] = med.delcm;
    }
}
