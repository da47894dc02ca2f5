// Multiple elastic scattering of electrons and positrons: the condensed-history
// step (two half-step deflections from the screened Rutherford cross section
// with spin corrections, lateral displacement with energy-loss corrections)
// and the single-scattering deflection used near boundaries.
#include <algorithm>
#include <cmath>

#include "transport/tables.h"
#include "transport/transport.h"

namespace {
constexpr double MSC_LAMBDA_EXPLICIT = 13.8;  // mean collisions up to which 0, 1, n collisions are counted
constexpr double MSC_LAMBDA_COMPOSE = 1.0;    // mean collisions up to which collisions are composed one by one
constexpr int MSC_MAX_COMPOSED = 20;          // most collisions composed one by one
constexpr double TWO_PI_COMPOSE = 6.2831853;  // azimuth factor of the composition
constexpr double MSC_XI_LOW = 0.001;          // first-moment parameter below which screening row 0 is used
constexpr double MSC_XI_HIGH = 0.5;           // ... at or above which the last row is used
constexpr int MSC_LAST_Q_ROW = 7;
constexpr int MSC_LAST_LAMBDA_ROW = MSC_NLAMBDA - 1;
constexpr double MSC_CELLS = 31.0;        // cells of a table row
constexpr double MSC_LINEAR_LIMIT = 0.2;  // |A| below which the in-cell inversion is expanded
constexpr double MSC_TAU_MAX = 1.99999;   // largest 1 - cos(theta) from the tables
constexpr double SPIN_CELLS = 31.0;       // angle cells of a spin row
constexpr int SPIN_BETA_OFFSET = 16;      // first spin energy of the beta^2 sub-grid
constexpr int SPIN_LAST_Q = 15;           // last screening row of the spin table
constexpr int SPIN_LAST_E = SPIN_NE - 1;
constexpr int SPIN_LAST_CELL = SPIN_NU - 2;  // last angle cell (interpolates with the point above)

// Omega^2 fit of the width of the tabulated distribution in ln lambda.
inline double omegaFit(double ll) {
    if (ll < 2.2299) return 1.347006 + ll * (0.209364 - ll * (0.45525 - ll * (0.50142 - 0.081234 * ll)));
    return -2.77164 + ll * (2.94874 - ll * (0.1535754 - 0.00552888 * ll));
}

// One screened Rutherford deflection 1 - cos = 2 chi r/(1 - r + chi), with spin rejection.
double sampleSingleTau(ThreadState& ts, int m, int q, double chi, double xi, double lnE, double beta2, MscStepState& st,
                       bool single) {
    double tau;
    for (;;) {
        const double r = rngUniform(ts.rng);
        tau = 2.0 * chi * r / (1.0 - r + chi);
        const double f = spinFactor(ts, m, q, lnE, beta2, xi, 1.0 - tau, single, st);
        if (rngUniform(ts.rng) <= f) return tau;
    }
}

// Turns (x, y, z), given relative to the direction (U, V, W), into the phantom frame.
inline void toPhantomFrame(double& x, double& y, double& z, double W, double s0, double cphi, double sphi) {
    const double a = W * x + s0 * z;
    const double nx = a * cphi - y * sphi;
    const double ny = a * sphi + y * cphi;
    z = W * z - s0 * x;
    x = nx;
    y = ny;
}
}  // namespace

double spinFactor(ThreadState& ts, int32_t m, int32_t q, double lnE, double beta2, double xi, double cosT, bool single,
                  MscStepState& st) {
    const SpinData& sp = gSpin;
    if (st.needSpin) {
        st.needSpin = false;
        int ie;
        double f;
        if (beta2 >= sp.spinBeta2Min) {
            const double a = (beta2 - sp.spinBeta2Min) * sp.spinBeta2Scale;
            ie = static_cast<int>(a) + SPIN_BETA_OFFSET;
            f = a - static_cast<int>(a);
        } else if (lnE > sp.spinLogEMin) {
            const double a = (lnE - sp.spinLogEMin) * sp.spinLogEScale;
            ie = static_cast<int>(a);
            f = a - ie;
        } else {
            ie = 0;
            f = -1.0;
        }
        if (f > rngUniform(ts.rng)) ++ie;
        if (ie > SPIN_LAST_E) ie = SPIN_LAST_E;  // beyond the top of the grid: hold the last energy
        st.ie = ie;
        if (single) {
            st.jq = 0;
        } else {
            const double a = 2.0 * xi / (2.0 * xi + 1.0) * sp.spinQScale;
            int jq = static_cast<int>(a);
            if (jq >= SPIN_LAST_Q) {
                jq = SPIN_LAST_Q;
            } else if (rngUniform(ts.rng) < a - jq) {
                ++jq;
            }
            st.jq = jq;
        }
    }
    const double v = SPIN_CELLS * std::sqrt((1.0 - cosT) * 0.5);
    int k = static_cast<int>(v);
    if (k > SPIN_LAST_CELL) k = SPIN_LAST_CELL;
    const double g = v - k;
    const int n = spinRejectionIndex(m, q, st.ie, st.jq, k);
    return (1.0 - g) * sp.spinRejection[n] + g * sp.spinRejection[n + 1];
}

void mscAngle(ThreadState& ts, int32_t m, int32_t q, double lambda, double chi, double xi, double lnE, double beta2,
              MscStepState& st, double& cosT, double& sinT) {
    if (lambda <= MSC_LAMBDA_EXPLICIT) {
        const double p0 = std::exp(-lambda);
        const double x = rngUniform(ts.rng);
        if (x < p0) {  // no collision
            cosT = 1.0;
            sinT = 0.0;
            return;
        }
        if (x < (1.0 + lambda) * p0) {  // exactly one collision
            const double tau = sampleSingleTau(ts, m, q, chi, xi, lnE, beta2, st, false);
            cosT = 1.0 - tau;
            sinT = std::sqrt((2.0 - tau) * tau);
            return;
        }
        if (lambda <= MSC_LAMBDA_COMPOSE) {  // a few collisions, composed one by one
            cosT = 1.0;
            sinT = 0.0;
            double P = p0, W = p0;
            for (int n = 1; n <= MSC_MAX_COMPOSED; ++n) {
                P = P * lambda / n;
                W += P;
                const double tau = sampleSingleTau(ts, m, q, chi, xi, lnE, beta2, st, false);
                if ((2.0 - tau) * tau > ROTATION_AXIS_TOL) {
                    const double phi = TWO_PI_COMPOSE * rngUniform(ts.rng);
                    const double c = (1.0 - tau) * cosT - std::sqrt((2.0 - tau) * tau) * sinT * std::cos(phi);
                    cosT = c;
                    sinT = std::sqrt(std::max(0.0, (1.0 - c) * (1.0 + c)));
                }
                if (x < W) break;
            }
            return;
        }
    }

    // Tabulated distribution of the screened Rutherford multiple scattering
    // (at least two collisions).  Beyond the tables' largest lambda the
    // distribution of lambda = 100000 is used.
    if (lambda > MSC_LAMBDA_MAX) lambda = MSC_LAMBDA_MAX;
    const MscData& md = gMsc;
    if (st.needIndex) {
        st.needIndex = false;
        const double ll = std::log(lambda);
        double a = ll * md.mscLambdaScale;
        int il = static_cast<int>(a);
        if (rngUniform(ts.rng) < a - il) ++il;
        if (il > MSC_LAST_LAMBDA_ROW) il = MSC_LAST_LAMBDA_ROW;
        st.iLambda = il;
        if (xi < MSC_XI_LOW) {
            st.iQ = 0;
        } else if (xi >= MSC_XI_HIGH) {
            st.iQ = MSC_LAST_Q_ROW;
        } else {
            a = xi * md.mscQScale;
            int iq = static_cast<int>(a);
            if (rngUniform(ts.rng) < a - iq) ++iq;
            st.iQ = iq;
        }
        st.omega2 = (lambda + 4.0) * chi * omegaFit(ll);
    }
    const int row = (st.iLambda * MSC_NQ + st.iQ) * MSC_NSLOTS;
    double tau;
    for (;;) {
        // Alias pick of a cell, then inversion of the linear density inside it.
        const double a = MSC_CELLS * rngUniform(ts.rng);
        int j = static_cast<int>(a);
        if (md.mscAliasWeight[row + j] < a - j) j = md.mscAliasIndex[row + j];
        double u = md.mscU[row + j];
        const double du = md.mscU[row + j + 1] - u;
        const double A = md.mscFRatio[row + j];
        const double r = rngUniform(ts.rng);
        if (std::fabs(A) < MSC_LINEAR_LIMIT)
            u += r * du * (1.0 + 0.5 * (1.0 - r) * A * (1.0 - r * A));
        else
            u -= du / A * (1.0 - std::sqrt(1.0 + r * A * (2.0 + A)));
        tau = std::min(st.omega2 * u / (1.0 + 0.5 * st.omega2 - u), MSC_TAU_MAX);
        const double f = spinFactor(ts, m, q, lnE, beta2, xi, 1.0 - tau, false, st);
        if (rngUniform(ts.rng) <= f) break;
    }
    cosT = 1.0 - tau;
    sinT = std::sqrt((2.0 - tau) * tau);
}

double mscTransport(ThreadState& ts, int32_t m, int32_t charge, double rho, double dE, double t, double T,
                    double endPos[3], double endDir[3]) {
    const Particle& p = ts.stack.p[ts.stack.np];
    const int q = (charge + 1) / 2;

    // Energy at the middle of the step, screening and collision number of
    // the half step (path 0.5 t at density rho).
    const MscStepParams prm = mscStepParams(m, q, T, dE, 0.5 * t * rho);
    const double tau = prm.tau;
    const double eps = prm.eps;
    const double epsP = dE / T;
    const double chi = prm.chi;
    const double lambda = prm.lambda;
    const double L = prm.L;
    const double lnE = prm.lnE;
    const double beta2 = prm.beta2;
    const SpinData& sp = gSpin;
    const double cXi = eTableAt(q == 0 ? sp.eMoment1Corr : sp.pMoment1Corr, m, prm.k, lnE);
    const double cGamma = eTableAt(q == 0 ? sp.eMoment2Corr : sp.pMoment2Corr, m, prm.k, lnE);
    const double q1 = 2.0 * chi * (L * (1.0 + chi) - 1.0);
    const double gamma = 6.0 * chi * (1.0 + chi) * (L * (1.0 + 2.0 * chi) - 2.0) / q1 * cGamma;
    const double xi = q1 * lambda;

    // Two half-step deflections with their azimuths.
    MscStepState st{};
    st.needIndex = true;
    st.needSpin = true;
    double w1, s1, w2, s2, c1, d1, c2, d2;
    mscAngle(ts, m, q, lambda, chi, xi, lnE, beta2, st, w1, s1);
    sampleAzimuth(ts, c1, d1);
    mscAngle(ts, m, q, lambda, chi, xi, lnE, beta2, st, w2, s2);
    sampleAzimuth(ts, c2, d2);

    // End direction relative to the start direction.
    const double h1 = s2 * c2;
    const double h2 = s2 * d2;
    const double a = w1 * h1 + s1 * w2;
    double us = a * c1 - h2 * d1;
    double vs = a * d1 + h2 * c1;
    double ws = w1 * w2 - s1 * h1;

    // Lateral displacement: position along the path, with energy-loss corrections.
    const double xiP = 2.0 * xi * cXi;
    const double e = rngUniform(ts.rng);
    const double e1 = 0.5 * (1.0 - e);
    const double L1 = L * (1.0 + chi) - 1.0;
    const double L2 = L * (1.0 + 2.0 * chi) - 2.0;
    double delta = 0.9082483 - (0.1020621 - 0.0263747 * gamma) * xiP;
    const double tmp =
        ((2.0 + tau * (tau + 2.0)) / ((tau + 1.0) * (tau + 2.0)) - (tau + 1.0) / ((tau + 2.0) * L1)) * eps;
    const double tmp1 = 1.0 - tmp;
    delta += 0.40824829 * (epsP * (tau + 1.0) / ((tau + 2.0) * L1 * L2) - 0.25 * tmp * tmp);
    const double b = e * delta;
    const double c = e * (1.0 - delta);
    const double g = w1 * h2;
    double ut = b * s1 * c1 + c * (c1 * h1 - d1 * g) + e1 * us * tmp1;
    double vt = b * s1 * d1 + c * (d1 * h1 + c1 * g) + e1 * vs * tmp1;
    double wt = e1 * (1.0 + tmp) + b * w1 + c * w2 + e1 * ws * tmp1;
    const double ustep = t * std::sqrt(ut * ut + vt * vt + wt * wt);

    // Into the phantom frame.
    const double s02 = p.u * p.u + p.v * p.v;
    if (s02 > ROTATION_AXIS_TOL) {
        const double s0 = std::sqrt(s02);
        const double cphi = p.u / s0, sphi = p.v / s0;
        toPhantomFrame(us, vs, ws, p.w, s0, cphi, sphi);
        toPhantomFrame(ut, vt, wt, p.w, s0, cphi, sphi);
    } else {
        ws *= p.w;
        wt *= p.w;
    }
    endPos[0] = p.x + t * ut;
    endPos[1] = p.y + t * vt;
    endPos[2] = p.z + t * wt;
    endDir[0] = us;
    endDir[1] = vs;
    endDir[2] = ws;
    return ustep;
}

void singleScatterAngle(ThreadState& ts, int32_t m, int32_t charge, double Ts, double& cosT, double& sinT) {
    const ChargedTables& ct = gChargedTables;
    const int q = (charge + 1) / 2;
    const double p2 = Ts * (Ts + TWO_RM);
    const double beta2 = p2 / (p2 + RM_SQ);
    const double lnTs = std::log(Ts);
    const int k = chargedBin(m, lnTs);
    const double chi =
        ct.moliereChiCc[m] / (4.0 * ct.moliereBc[m] * p2) * eTableAt(screenCorrTable(charge), m, k, lnTs);
    MscStepState st{};
    st.needSpin = true;
    const double tau = sampleSingleTau(ts, m, q, chi, 0.0, lnTs, beta2, st, true);
    cosT = 1.0 - tau;
    sinT = std::sqrt((2.0 - tau) * tau);
}
