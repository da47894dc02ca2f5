// Photon interactions with free electrons and nuclei: pair production,
// Compton scattering and photoelectric absorption.  The interacting photon is
// on top of the stack; products share its slot and the one above.
#include <algorithm>
#include <cmath>

#include "geometry/geometry.h"
#include "transport/compton.h"
#include "transport/tables.h"
#include "transport/transport.h"

namespace {
constexpr double PAIR_UNIFORM_MAX_E = 2.1;   // MeV: below, the lepton energies are shared uniformly
constexpr double PAIR_HIGH_E = 50.0;         // MeV: from here the Coulomb-corrected screening sets apply
constexpr double PAIR_XI_FLOOR = 0.01;       // lower bound of the angular variable's trial points
constexpr double PAIR_ANGLE_BOUND = 1.02;    // safety factor of the angular rejection bound
constexpr double COMPTON_KN_SPLIT = 2.0;     // k above which the two-branch Klein-Nishina sampler is used
constexpr double SAUTER_RHO_SPLIT = 0.2;     // regime boundary of the photoelectron angle sampler
constexpr double SAUTER_HIGH_GAMMA = 100.0;  // Lorentz factor from which the forward expansion is used

// Angular rejection function of a pair lepton (Bethe-Heitler with screening),
// in the variable xi = 1/(1 + (e theta)^2).
inline double pairAngleG(double xi, double r, double q2, double zb) {
    const double rr = r + 1.0 / r;
    const double d = xi - 0.5;
    return 2.0 + 3.0 * rr - 4.0 * (1.0 + 0.25 * std::log(xi * xi * zb + q2)) * (rr + 1.0 - 4.0 * d * d);
}

// Polar angle of a pair lepton of total energy e (units of RM) from a photon of
// energy k (units of RM), sampled by rejection against pairAngleG.
double samplePairLeptonAngle(ThreadState& ts, double e, double k, double zb) {
    const double r = e / (k - e);
    const double q = (r + 1.0) * (1.0 / r + 1.0) / (2.0 * k);
    const double q2 = q * q;
    const double xiMin = 1.0 / (1.0 + (PI * e) * (PI * e));
    const double y = (2.0 / k) * (2.0 / k);
    const double xiTry = std::max({PAIR_XI_FLOOR, xiMin, std::min(0.5, std::sqrt(y / zb))});
    const double betaP = 0.5 * zb * xiTry / (y + zb * xiTry * xiTry);
    const double alphaP = 1.0 + 0.25 * std::log(y + zb * xiTry * xiTry) - betaP * (xiTry - 0.5);
    const double u = alphaP / (3.0 * betaP);
    double xiMid = alphaP >= 0.0 ? 0.5 - u + std::sqrt(u * u + 0.25) : 0.5 - u - std::sqrt(u * u + 0.25);
    xiMid = std::max({PAIR_XI_FLOOR, xiMin, std::min(0.5, xiMid)});
    const double bound = PAIR_ANGLE_BOUND * std::max(pairAngleG(xiMin, r, q2, zb), pairAngleG(xiMid, r, q2, zb));
    double theta, xi, accept;
    do {
        xi = rngUniform(ts.rng);
        theta = std::sqrt(1.0 / xi - 1.0) / e;
        accept = rngUniform(ts.rng);
    } while (accept > pairAngleG(xi, r, q2, zb) / bound || theta >= PI);
    return theta;
}
}  // namespace

bool pairProduction(ThreadState& ts, int32_t m) {
    ParticleStack& st = ts.stack;
    if (!stackHasRoom(ts, st.np + 1)) return false;
    st.np_before = st.np;
    const double E = st.p[st.np].energy;
    const double k = E / RM;

    // Total energy E1 of the lepton with the smaller share.
    double E1, xiCharge;
    if (E <= PAIR_UNIFORM_MAX_E) {
        E1 = RM + rngUniform(ts.rng) * (E - TWO_RM) * 0.5;
        xiCharge = rngUniform(ts.rng);
    } else {
        // Screened Bethe-Heitler energy sharing, as a mixture of two terms.
        double aMax, cMax, a;
        int setA, setC;
        if (E < PAIR_HIGH_E) {
            const double delta0 = 4.0 * gBremsPair.delcm[m] / E;
            aMax = screenFunction(m, 4, delta0);
            cMax = screenFunction(m, 5, delta0);
            const double t = (1.0 - TWO_RM / E) * (1.0 - TWO_RM / E) * aMax / 3.0;
            a = t / (t + cMax);
            setA = 4;
            setC = 5;
        } else {
            aMax = gBremsPair.screenCoef1[m * NSCREENSETS + 6];
            cMax = gBremsPair.screenCoef1[m * NSCREENSETS + 7];
            a = (1.0 - gBremsPair.pairHighEnergyA[m] * RM / E) * gBremsPair.pairHighEnergyB[m];
            setA = 6;
            setC = 7;
        }
        double x, bound, delta, xi3;
        int set;
        do {
            const double xi1 = rngUniform(ts.rng);
            const double xi2 = rngUniform(ts.rng);
            xi3 = rngUniform(ts.rng);
            if (xi1 > a) {
                x = xi2;
                bound = cMax;
                set = setC;
            } else {
                const double xi4 = rngUniform(ts.rng);
                const double xi5 = rngUniform(ts.rng);
                x = 1.0 - std::max({xi2, xi4, xi5});
                bound = aMax;
                set = setA;
            }
            E1 = x * 0.5 * (E - TWO_RM) + RM;
            const double E2 = E - E1;
            delta = E * gBremsPair.delcm[m] / (E1 * E2);
        } while (xi3 * bound > screenFunction(m, set, delta));
        xiCharge = rngUniform(ts.rng);
    }
    const double E2 = E - E1;

    const double zb = gBremsPair.bremsAngleParam[m];
    const double theta2 = samplePairLeptonAngle(ts, E2 / RM, k, zb);
    const double theta1 = samplePairLeptonAngle(ts, E1 / RM, k, zb);

    st.p[st.np].energy = E2;
    RotationScratch rs;
    rotateTop(ts, rs, std::cos(theta2), std::sin(theta2));
    st.np = st.np_before + 1;
    st.p[st.np].energy = E1;
    rotateSecond(ts, rs, std::cos(theta1), -std::sin(theta1));

    const bool firstIsElectron = xiCharge < 0.5;
    st.p[st.np_before].charge = firstIsElectron ? -1 : 1;
    st.p[st.np_before + 1].charge = firstIsElectron ? 1 : -1;
    return true;
}

void sampleKleinNishina(ThreadState& ts, ComptonKinematics& c) {
    const double k = c.E / RM;
    double eps, t, s2;
    const double b = 1.0 + 2.0 * k;
    const double b0 = 1.0 / b;
    if (k > COMPTON_KN_SPLIT) {
        // Mixture of 1/eps and eps sampling, rejection on the remaining factor.
        const double a1 = std::log(b);
        const double a12 = a1 + k * (b + 1.0) * b0 * b0;
        do {
            double xi3;
            do {
                const double xi1 = rngUniform(ts.rng);
                const double xi2 = rngUniform(ts.rng);
                if (a1 > xi1 * a12)
                    eps = b0 * std::exp(a1 * xi2);
                else
                    eps = b0 * std::sqrt(b * b * xi2 + 1.0 - xi2);
                t = (1.0 - eps) / (eps * k);
                s2 = std::max(0.0, t * (2.0 - t));
                xi3 = rngUniform(ts.rng);
            } while (xi3 * (1.0 + eps * eps) > 1.0 + eps * eps - eps * s2);
        } while (eps < b0 || eps > 1.0);
    } else {
        // Uniform eps, rejection on the whole Klein-Nishina factor.
        const double R = b0 + b;
        do {
            double xi2;
            do {
                const double xi1 = rngUniform(ts.rng);
                xi2 = rngUniform(ts.rng);
                eps = (1.0 - b0) * xi1 + b0;
                t = (1.0 - eps) / (eps * k);
                s2 = std::max(0.0, t * (2.0 - t));
            } while (eps * xi2 * R > 1.0 + eps * eps - eps * s2);
        } while (eps < b0 || eps > 1.0);
    }
    c.eps = eps;
    c.t = t;
    c.s2 = s2;
}

bool comptonScatter(ThreadState& ts, bool keepPhoton) {
    ComptonKinematics c;
    if (!comptonBegins(ts, c)) return false;
    sampleKleinNishina(ts, c);
    comptonProducts(ts, c, keepPhoton);
    return true;
}

void photoAbsorption(ThreadState& ts) {
    ParticleStack& st = ts.stack;
    st.np_before = st.np;
    Particle& p = st.p[st.np];
    p.energy += RM;
    p.charge = -1;
    if (p.energy <= gRegions.ecut(gRegions.regionMedium[p.region])) return;

    // Sauter angular distribution of K-shell photoelectrons, by rejection.
    const double Ee = p.energy;
    const double gamma = Ee / RM;
    const double beta = std::sqrt((Ee - RM) * (Ee + RM)) / Ee;
    const double alpha = 0.5 * gamma - 0.5 + 1.0 / gamma;
    const double rho = beta / alpha;
    double cosT, s2, X;
    do {
        const double w = 2.0 * rngUniform(ts.rng) - 1.0;
        if (rho <= SAUTER_RHO_SPLIT) {
            const double kappa = w + 0.5 * rho * (1.0 - w) * (1.0 + w);
            X = gamma * gamma * (1.0 + beta * kappa);
            cosT = (beta + kappa) / (1.0 + beta * kappa);
            if (gamma >= SAUTER_HIGH_GAMMA && kappa > 0.0) {
                const double gm1 = gamma - 1.0;
                cosT = 1.0 - (1.0 - kappa) * (gamma - 3.0) / (2.0 * (1.0 + kappa) * gm1 * gm1 * gm1);
            }
        } else {
            X = gamma * gamma * (1.0 + alpha * (std::sqrt(1.0 + rho * (2.0 * w + rho)) - 1.0));
            cosT = (1.0 - 1.0 / X) / beta;
        }
        s2 = std::max(0.0, (1.0 - cosT) * (1.0 + cosT));
    } while (rngUniform(ts.rng) > 0.5 * (gamma + 1.0) * s2 * X / gamma);
    RotationScratch rs;
    rotateTop(ts, rs, cosT, std::sqrt(s2));
}
