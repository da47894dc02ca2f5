// Condensed-history transport of electrons and positrons: continuous
// (restricted) energy loss, multiple elastic scattering away from boundaries,
// single scattering within a skin depth of them, and discrete events placed by
// the fictitious cross-section method in energy-loss space.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "particle/deposit.h"
#include "transport/tables.h"
#include "transport/transport.h"

namespace {
constexpr double MIN_EVENT_DRAW = 1e-30;   // a zero draw taken into the logarithm is replaced by this
constexpr double MIN_MFP_TO_EVENT = 1e-5;  // fewest mean free paths to the next discrete event
constexpr double MIN_SIGMA_RATIO = 1e-15;  // bound of sigma/S used when it is not positive
constexpr double PATH_EXHAUSTED = 1e-9;    // cm at the PEGS density: the path budget is used up
constexpr double LOSS_FLOOR = 0.99;        // a particle running out of range keeps 0.99 ae kinetic

// Second-order correction of a linear energy loss for the curvature of the
// stopping power (a = slope/S in ln T, phi = loss/T).
inline double lossCurvature(double phi, double a) {
    return 1.0 - 0.5 * phi * a * (1.0 - 0.333333 * phi * (a - 1.0 - 0.25 * phi * (2.0 - (4.0 - a) * a)));
}
}  // namespace

double rangeBetween(int32_t m, int32_t charge, int32_t i, double T1, double T2, double lnT1, double lnT2) {
    // Path from T1 down to T2 with the stopping power linear in ln T within bin i.
    const std::vector<double>& S = stopPowerTable(charge);
    const double f = 1.0 - T2 / T1;
    const double lmid = 0.5 * (lnT1 + lnT2 + 0.25 * f * f * (1.0 + f * (1.0 + 0.875 * f)));
    const double slope = eTableSlope(S, m, i);
    const double sMid = 1.0 / eTableAt(S, m, i, lmid);
    const double a = slope * sMid;
    return f * T1 * sMid * (1.0 + a * (1.0 + 2.0 * a) * f * f / (6.0 * (2.0 - f) * (2.0 - f)));
}

double energyLoss(int32_t m, int32_t charge, double rho, double t, double R, double T, double lnT, int32_t i) {
    const std::vector<double>& S = stopPowerTable(charge);
    const int q = (charge + 1) / 2;
    const double Ri = rangeEntry(q, m, i);
    if (t <= R - Ri / rho) {
        // The step ends inside bin i.
        const double s = eTableAt(S, m, i, lnT);
        const double dE = s * t * rho;
        return dE * lossCurvature(dE / T, eTableSlope(S, m, i) / s);
    }
    const double u = (R - t) * rho;  // range left at the end of the step, PEGS density
    if (u <= 0.0) return T - LOSS_FLOOR * gMedia.media[m].aeKinetic;
    int j = i;
    while (j > 0 && u < rangeEntry(q, m, j)) --j;
    const ChargedTables& ct = gChargedTables;
    const double lnTj = (j + 2 - ct.eGridOffset[m]) / ct.eGridScale[m];
    const double Tj = ct.eGridEnergy[m * RANGE_STRIDE + j + 1];
    const double s = eTableAt(S, m, j, lnTj);
    const double dEj = (rangeEntry(q, m, j + 1) - u) * s;
    return dEj * lossCurvature(dEj / Tj, eTableSlope(S, m, j) / s) + T - Tj;
}

namespace {
// Absorption: the kinetic energy is scored where the particle is; a positron
// then annihilates at rest.
void absorbCharged(ThreadState& ts, double E) {
    scoreEnergy(ts, E - RM);
    if (ts.stack.p[ts.stack.np].charge == 1)
        annihilationAtRest(ts);
    else
        --ts.stack.np;
}

// Sigma/S of the particle's kind at ln T.
inline double sigmaOverS(int m, int charge, int i, double lnT) {
    return eTableAt(discreteXsecTable(charge), m, i, lnT) / eTableAt(stopPowerTable(charge), m, i, lnT);
}
}  // namespace

void transportElectron(ThreadState& ts) {
    ParticleStack& st = ts.stack;
    const RegionTables& reg = gRegions;
    const ChargedTables& ct = gChargedTables;
    Particle* p = &st.p[st.np];
    const int charge = p->charge;
    const int q = (charge + 1) / 2;
    const std::vector<double>& S = stopPowerTable(charge);
    const int nmed = gMedia.nmed;

    double E = p->energy;
    int m = reg.regionMedium[p->region];
    double rho = reg.regionDensity[p->region];
    if (E <= reg.ecut(m)) {
        absorbCharged(ts, E);
        return;
    }

    double T = 0.0, lnT = 0.0, N = 0.0, sigma0 = 0.0, P = NO_STEP_LIMIT;
    int i = 0;
    bool needPath = true;

    for (;;) {  // restart: a new distance to the next discrete event
        needPath = true;
        T = E - RM;
        if (m != -1) {
            double xi = rngUniform(ts.rng);
            if (xi == 0.0) xi = MIN_EVENT_DRAW;
            N = std::max(-std::log(xi), MIN_MFP_TO_EVENT);
            lnT = std::log(T);
            i = chargedBin(m, lnT);
            const bool monotone = ct.sigmaRatioMonotone[charge < 0 ? m : nmed + m] != 0;
            if (monotone)
                sigma0 = sigmaOverS(m, charge, i, lnT);
            else
                sigma0 = charge < 0 ? ct.eSigmaRatioMax[m] : ct.pSigmaRatioMax[m];
        }

        bool discrete = false;
        for (;;) {  // step start
            const int mStart = m;
            double ustep, t, tv = 0.0, dE = 0.0;
            bool geomCheck = false, singleScatter = false, mscStep = false;
            double endPos[3], endDir[3];
            double R = 0.0;

            if (m == -1) {
                ustep = t = NO_STEP_LIMIT;
                geomCheck = true;
            } else {
                rho = reg.regionDensity[p->region];
                double tP;
                if (sigma0 <= 0.0) {
                    sigma0 = MIN_SIGMA_RATIO;
                    tP = NO_STEP_LIMIT;
                    P = NO_STEP_LIMIT;
                } else {
                    if (needPath) {
                        // Path over which the particle loses N/sigma0.
                        const double Tf = T - N / sigma0;
                        if (Tf <= ct.eGridEnergy[m * RANGE_STRIDE]) {
                            P = NO_STEP_LIMIT;
                        } else {
                            const double lnTf = std::log(Tf);
                            const int lf = chargedBin(m, lnTf);
                            if (lf == i) {
                                P = rangeBetween(m, charge, i, T, Tf, lnT, lnTf);
                            } else {
                                P = rangeBetween(m, charge, i, T, binLowEnergy(m, i), lnT, binLowLog(m, i)) +
                                    rangeBetween(m, charge, lf, binLowEnergy(m, lf + 1), Tf, binLowLog(m, lf + 1),
                                                 lnTf) +
                                    rangeEntry(q, m, i) - rangeEntry(q, m, lf + 1);
                            }
                        }
                        needPath = false;
                    }
                    tP = P / rho;
                }

                // Step limits: path budget, step-size table, range.
                const double S0 = eTableAt(S, m, i, lnT);
                R = (rangeBetween(m, charge, i, T, binLowEnergy(m, i), lnT, binLowLog(m, i)) + rangeEntry(q, m, i)) /
                    rho;
                const double tM = eTableAt(ct.maxStepLength, m, i, lnT) / rho;
                t = std::min({tP, tM, R});

                const double d = distToNearest(ts);
                p->safety = d;
                if (gVrt.esave > E && d > R) {  // range rejection: it cannot leave its region
                    absorbCharged(ts, E);
                    return;
                }

                // Elastic mean free path of the screened Rutherford cross section.
                double bc = rho * ct.moliereBc[m];
                const double chi = rho * ct.moliereChiCc[m];
                const double p2 = T * (T + TWO_RM);
                const double beta2 = p2 / (p2 + RM_SQ);
                const double eta = eTableAt(screenCorrTable(charge), m, i, lnT);
                const double cb = eTableAt(gSpin.bcMollerCorr, m, i, lnT);
                bc = bc / eta / (1.0 + 0.25 * eta * chi / bc / p2) * cb;
                const double lambdaE = beta2 / bc;
                const double skin = SKIN_DEPTH_MFP * lambdaE;
                t = std::min(t, std::max(d, skin));

                if (t <= d && t > skin) {
                    // Condensed-history step.
                    mscStep = true;
                    dE = energyLoss(m, charge, rho, t, R, T, lnT, i);
                    ustep = mscTransport(ts, m, charge, rho, dE, t, T, endPos, endDir);
                    tv = t;
                } else {
                    // Single-scattering mode: step to the next elastic event.
                    double xi = rngUniform(ts.rng);
                    if (xi < MIN_EVENT_DRAW) xi = MIN_EVENT_DRAW;
                    const double lam = -std::log(1.0 - xi);
                    const double lamMax = 0.5 * bc * RM / (S0 * rho) * std::pow(T / RM + 1.0, 3);
                    if (lam < 0.0 || lamMax <= 0.0) {
                        std::printf("Warning!, lambda = %f > lambda_max = %f\n", lam, lamMax);
                        if (gUnscoredEnergyHook) gUnscoredEnergyHook((charge > 0 ? E + RM : E - RM) * p->weight);
                        --st.np;
                        return;
                    }
                    const double s = lam < lamMax ? lam * lambdaE * (1.0 - 0.5 * lam / lamMax) : 0.5 * lam * lambdaE;
                    if (s < t) {
                        singleScatter = true;
                        t = s;
                    }
                    ustep = t;
                    geomCheck = !(ustep < d);
                }
            }

            // Geometry.
            int newRegion = p->region;
            if (geomCheck) {
                int left = 0;
                distToBoundary(ts, left, newRegion, ustep);
                if (left > 0) {
                    if (gChargedEscapeHook) gChargedEscapeHook(*p);
                    scoreEnergy(ts, charge > 0 ? E + RM : E - RM);
                    --st.np;
                    return;
                }
            }
            if (ustep < 0.0) {
                std::printf("Warning!, negative ustep = %f\n", ustep);
                ustep = 0.0;
            }

            bool zeroOrVacuum = false;
            if (ustep == 0.0) {
                zeroOrVacuum = true;
            } else if (m == -1) {
                p->x += ustep * p->u;
                p->y += ustep * p->v;
                p->z += ustep * p->w;
                p->safety -= ustep;
                zeroOrVacuum = true;
            }
            if (zeroOrVacuum) {
                if (newRegion != p->region) {
                    p->region = newRegion;
                    m = reg.regionMedium[newRegion];
                }
                if (E <= reg.ecut(m)) {
                    absorbCharged(ts, E);
                    return;
                }
                break;  // restart
            }

            // Energy loss and end state of a step in matter.
            if (geomCheck) {
                if (ustep != t) singleScatter = false;
                tv = ustep;
                dE = energyLoss(m, charge, rho, ustep, R, T, lnT, i);
            } else {
                tv = t;
                if (!mscStep) dE = energyLoss(m, charge, rho, t, R, T, lnT, i);
            }
            if (!mscStep) {
                endPos[0] = p->x + ustep * p->u;
                endPos[1] = p->y + ustep * p->v;
                endPos[2] = p->z + ustep * p->w;
                if (singleScatter) {
                    double cosT, sinT;
                    singleScatterAngle(ts, m, charge, std::max(T - dE, reg.ecut(m) - RM), cosT, sinT);
                    RotationScratch rs;
                    rotateTop(ts, rs, cosT, sinT);
                }
                endDir[0] = p->u;
                endDir[1] = p->v;
                endDir[2] = p->w;
            }

            // Scoring (in the region where the step began) and bookkeeping.
            scoreEnergy(ts, dE);
            E -= dE;
            p->x = endPos[0];
            p->y = endPos[1];
            p->z = endPos[2];
            p->u = endDir[0];
            p->v = endDir[1];
            p->w = endDir[2];
            p->energy = E;
            p->safety -= ustep;
            if (newRegion == p->region && E <= reg.ecut(m)) {
                absorbCharged(ts, E);
                return;
            }
            T = E - RM;
            lnT = std::log(T);
            i = chargedBin(m, lnT);
            if (newRegion != p->region) {
                p->region = newRegion;
                m = reg.regionMedium[newRegion];
                if (E <= reg.ecut(m)) {
                    absorbCharged(ts, E);
                    return;
                }
            }
            if (m != mStart) break;  // restart in the new medium
            N -= dE * sigma0;
            P -= tv * rho;
            if (P < PATH_EXHAUSTED) N = 0.0;
            if (N >= MIN_MFP_TO_EVENT) continue;  // next step with the path left
            discrete = true;
            break;
        }
        if (!discrete) continue;

        // Fictitious-event test against the bound sigma0.
        const double ratio = sigmaOverS(m, charge, i, lnT) / sigma0;
        if (rngUniform(ts.rng) >= ratio) continue;

        // Discrete interaction.
        const double xi = rngUniform(ts.rng);
        if (charge < 0) {
            const double b = eTableAt(ct.eBremsRatio, m, i, lnT);
            if (xi <= b) {
                bremsstrahlung(ts);
            } else if (E <= gMedia.media[m].mollerThreshold) {
                if (b > 0.0) bremsstrahlung(ts);
            } else {
                mollerScatter(ts);
                rouletteElectrons(ts, st.np_before + 1);
            }
        } else {
            if (xi < eTableAt(ct.pBremsRatio, m, i, lnT)) {
                bremsstrahlung(ts);
            } else if (xi < eTableAt(ct.pBremsBhabhaRatio, m, i, lnT)) {
                bhabhaScatter(ts);
                rouletteElectrons(ts, st.np_before + 1);
            } else {
                annihilationInFlight(ts);
            }
        }
        return;
    }
}
