// Discrete events of electrons and positrons: bremsstrahlung, Moller and
// Bhabha scattering, two-photon annihilation in flight and at rest.  The
// interacting particle is on top of the stack; products share its slot and
// the one above.
#include <algorithm>
#include <cmath>

#include "geometry/geometry.h"
#include "transport/tables.h"
#include "transport/transport.h"

namespace {
constexpr double BREMS_HIGH_E = 50.0;         // MeV total energy: from here the Coulomb-corrected screening sets apply
constexpr double BREMS_ANGLE_Z_SPLIT = 10.0;  // regime boundary of the angular normalisation
constexpr double MOLLER_BOUND = 1.25;         // rejection bound factor of the Moller sampler

// Final state of a lepton-lepton scattering of the top particle (total energy
// E, kinetic T): it keeps total energy E1, a new lepton of charge newCharge gets
// E2, both on opposite sides of the old direction with polar angles from
// momentum balance, cos^2 = (Et - RM)(E + RM)/(T (Et + RM)).
void twoLeptonFinalState(ThreadState& ts, double E, double T, double E1, double E2, int32_t newCharge) {
    ParticleStack& st = ts.stack;
    st.p[st.np].energy = E1;
    const double a = (E + RM) / T;
    const double c = std::min(1.0, (E1 - RM) * a / (E1 + RM));
    RotationScratch rs;
    rotateTop(ts, rs, std::sqrt(c), std::sqrt(1.0 - c));
    st.np = st.np_before + 1;
    Particle& d = st.p[st.np];
    d.charge = newCharge;
    d.energy = E2;
    const double c2 = (E2 - RM) * a / (E2 + RM);
    rotateSecond(ts, rs, std::sqrt(c2), -std::sqrt(std::max(0.0, 1.0 - c2)));
}
}  // namespace

void bremsstrahlung(ThreadState& ts) {
    ParticleStack& st = ts.stack;
    if (!stackHasRoom(ts, st.np + 1)) return;
    st.np_before = st.np;
    Particle& p = st.p[st.np];
    const int m = gRegions.regionMedium[p.region];
    const double E = p.energy;
    const double T = E - RM;
    const double A = gMedia.media[m].ap;
    const int s = E < BREMS_HIGH_E ? 0 : 2;
    const double delcm = gBremsPair.delcm[m];

    // Photon energy from the screened Bethe-Heitler spectrum: 1/k sampling
    // between ap and T, rejection on the screening functions.
    double k, Ep, y;
    for (;;) {
        const double r1 = rngUniform(ts.rng);
        const double r2 = rngUniform(ts.rng);
        k = A * std::pow(T / A, r1);
        Ep = E - k;
        y = Ep / E;
        const double delta = k * delcm / (E * Ep);
        double F1, F2;
        if (delta < 1.0) {
            F1 = screenFunction(m, s, delta);
            F2 = screenFunction(m, s + 1, delta);
        } else {
            F1 = F2 = screenFunction(m, s, delta);
        }
        if (r2 < (1.0 + y * y) * F1 - (2.0 / 3.0) * y * F2) break;
    }

    // Photon polar angle (small-angle Schiff distribution with screening).
    const double zb = gBremsPair.bremsAngleParam[m];
    const double gamma = E / RM;
    const double beta = std::sqrt((gamma - 1.0) * (gamma + 1.0)) / gamma;
    const double P = 2.0 * beta * (1.0 + beta) * gamma * gamma;
    const double Y = (2.0 * gamma * Ep / k) * (2.0 * gamma * Ep / k);
    const double Z = Y * zb;
    const double V = y * y + 1.0;
    const double W = y * y + 1.0 + 2.0 * y;
    const double b = Z > BREMS_ANGLE_Z_SPLIT ? (1.0 - Z) / (Z * Z) - std::log(zb) : std::log(Y / (Z + 1.0));
    const double X = b * V - W;
    const double sqP1 = std::sqrt(P + 1.0);
    double z;
    for (;;) {
        const double r1 = rngUniform(ts.rng);
        z = sqP1 / ((1.0 - r1) * sqP1 + r1);
        const double r2 = rngUniform(ts.rng);
        const double z4 = z * z * z * z;
        const double qq = (z * z - 1.0) * y / z4;
        const double h = V - 4.0 * qq;
        const double g = 16.0 * qq - W;
        const double u = r2 * z * X;
        if (u < h * b + g) break;
        if (u < h * std::log(Y / (1.0 + Z / z4)) + g) break;
    }
    const double cosT = 1.0 - 2.0 * (z * z - 1.0) / P;
    const double sinT = std::sqrt(std::max(0.0, 1.0 - cosT * cosT));

    Particle& ph = st.p[st.np_before + 1];
    copyPositionData(ph, p);
    ph.energy = k;
    ph.charge = 0;
    ph.u = p.u;
    ph.v = p.v;
    ph.w = p.w;
    double cosPhi, sinPhi;
    sampleAzimuth(ts, cosPhi, sinPhi);
    turnDirection(ph.u, ph.v, ph.w, cosT, sinT, cosPhi, sinPhi);

    p.energy = Ep;
    st.np = st.np_before + 1;
    roulettePhotons(ts, st.np_before);
}

void mollerScatter(ThreadState& ts) {
    ParticleStack& st = ts.stack;
    if (!stackHasRoom(ts, st.np + 1)) return;
    st.np_before = st.np;
    Particle& p = st.p[st.np];
    const int m = gRegions.regionMedium[p.region];
    const double te = gMedia.media[m].aeKinetic;
    const double E = p.energy;
    const double T = E - RM;
    if (T <= 2.0 * te) return;

    // Moller cross section in the delta ray's share eps of T, 1/eps^2 sampling
    // between te/T and 1/2, rejection on the remaining factor.
    const double t0 = T / RM;
    const double g2 = t0 * t0 / ((t0 + 1.0) * (t0 + 1.0));
    const double g3 = (2.0 * t0 + 1.0) / ((t0 + 1.0) * (t0 + 1.0));
    const double gmax = 1.0 + MOLLER_BOUND * g2;
    const double X = E - gMedia.media[m].mollerThreshold;
    double eps;
    for (;;) {
        eps = te / (T - rngUniform(ts.rng) * X);
        const double r2 = rngUniform(ts.rng);
        const double r = eps / (1.0 - eps);
        if (!(r2 * gmax > 1.0 + g2 * eps * eps + r * (r - g3))) break;
    }

    twoLeptonFinalState(ts, E, T, E - eps * T, eps * T + RM, -1);
}

void bhabhaScatter(ThreadState& ts) {
    ParticleStack& st = ts.stack;
    if (!stackHasRoom(ts, st.np + 1)) return;
    st.np_before = st.np;
    Particle& p = st.p[st.np];
    const int m = gRegions.regionMedium[p.region];
    const double te = gMedia.media[m].aeKinetic;
    const double E = p.energy;
    const double T = E - RM;

    // Bhabha cross section in the share br of T taken by the other lepton,
    // 1/br^2 sampling between te/T and 1, rejection on the polynomial factor.
    const double t0 = T / RM;
    const double yy = 1.0 / (t0 + 2.0);
    const double yp = 1.0 - 2.0 * yy;
    const double B1 = 2.0 - yy * yy;
    const double B2 = yp * (3.0 + yy * yy);
    const double B3 = yp * yp + yp * yp * yp;
    const double B4 = yp * yp * yp;
    const double beta2 = ((t0 + 1.0) * (t0 + 1.0) - 1.0) / ((t0 + 1.0) * (t0 + 1.0));
    const double e0 = te / T;
    double br;
    for (;;) {
        br = e0 / (1.0 - rngUniform(ts.rng) * (1.0 - e0));
        const double r2 = rngUniform(ts.rng);
        if (!(r2 > 1.0 - beta2 * br * (B1 - br * (B2 - br * (B3 - br * B4))))) break;
    }

    int newCharge = -1;
    if (br >= 0.5) {  // the positron is the less energetic lepton
        p.charge = -1;
        newCharge = 1;
        br = 1.0 - br;
    }
    br = std::max(br, 0.0);

    twoLeptonFinalState(ts, E, T, E - br * T, br * T + RM, newCharge);
}

void annihilationInFlight(ThreadState& ts) {
    ParticleStack& st = ts.stack;
    const double E = st.p[st.np].energy;
    const double Ea = E + RM;  // the positron and an electron at rest
    const double a = Ea / RM;
    const double t = a - 2.0;
    const double pm = std::sqrt(a * t);
    if (!stackHasRoom(ts, st.np + 1)) return;
    st.np_before = st.np;

    // Heitler two-photon annihilation: share eps of the first photon, 1/eps
    // sampling, rejection on the remaining factor.
    const double eps0 = 1.0 / (pm + a);
    const double L = std::log((1.0 - eps0) / eps0);
    double eps;
    for (;;) {
        eps = eps0 * std::exp(rngUniform(ts.rng) * L);
        const double r2 = rngUniform(ts.rng);
        if (!(r2 > 1.0 - (eps * a - 1.0) * (eps * a - 1.0) / ((a * a - 2.0) * eps))) break;
    }

    const double E1 = eps * Ea;
    const double E2 = Ea - E1;
    const double cos1 = std::min(1.0, (E1 - RM) * (pm / t) / E1);
    const double cos2 = std::min(1.0, (E2 - RM) * (pm / t) / E2);
    Particle& p = st.p[st.np];
    p.energy = E1;
    p.charge = 0;
    RotationScratch rs;
    rotateTop(ts, rs, cos1, std::sqrt(std::max(0.0, 1.0 - cos1 * cos1)));
    st.np = st.np_before + 1;
    Particle& g = st.p[st.np];
    g.energy = E2;
    g.charge = 0;
    rotateSecond(ts, rs, cos2, -std::sqrt(std::max(0.0, 1.0 - cos2 * cos2)));
    roulettePhotons(ts, st.np_before);
}

void annihilationAtRest(ThreadState& ts) {
    ParticleStack& st = ts.stack;
    if (!stackHasRoom(ts, st.np + 1)) return;
    st.np_before = st.np;
    // Two back-to-back photons of RM, isotropic.
    const double cosT = 2.0 * rngUniform(ts.rng) - 1.0;
    const double sinT = std::sqrt(std::max(0.0, (1.0 + cosT) * (1.0 - cosT)));
    double cosPhi, sinPhi;
    sampleAzimuth(ts, cosPhi, sinPhi);
    Particle& g1 = st.p[st.np];
    g1.energy = RM;
    g1.charge = 0;
    g1.u = sinT * cosPhi;
    g1.v = sinT * sinPhi;
    g1.w = cosT;
    Particle& g2 = st.p[st.np + 1];
    copyPositionData(g2, g1);
    g2.energy = RM;
    g2.charge = 0;
    g2.u = -g1.u;
    g2.v = -g1.v;
    g2.w = -g1.w;
    st.np = st.np_before + 1;
    roulettePhotons(ts, st.np_before);
}
