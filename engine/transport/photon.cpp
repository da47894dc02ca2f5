// Photon transport: delta (Woodcock) tracking against a majorant of the
// attenuation of every region, with stratified photon splitting, and the
// Rayleigh angle from the medium's form factor.
#include <cmath>

#include "particle/deposit.h"
#include "transport/tables.h"
#include "transport/transport.h"

namespace {
constexpr double MIN_FLIGHT_DRAW = 1e-30;  // smallest random number taken into a logarithm
constexpr int RAY_LAST_BIN = 98;           // last equal-probability bin of the Rayleigh table
constexpr double RAY_BINS = 99.0;          // equal-probability bins of the Rayleigh table
}  // namespace

double sampleRayleighCos(ThreadState& ts, int32_t m, double E, double lnE, int32_t k) {
    const PhotonTables& pt = gPhotonTables;
    const double* xg = pt.rayXGrid.data() + m * RAY_NPOINTS;
    const double* cum = pt.rayCumul.data() + m * RAY_NPOINTS;
    const double* ex = pt.rayExponent.data() + m * RAY_NPOINTS;
    const double* sl = pt.raySlope.data() + m * RAY_NPOINTS;
    const int32_t* bs = pt.rayBinStart.data() + m * RAY_NPOINTS;
    const double xmax = RAYLEIGH_XMAX_PER_MEV * E;
    const double pmax = gTableAt(pt.rayPmax, m, k, lnE);
    double cosT, rho1;
    do {
        rho1 = rngUniform(ts.rng);
        double x;
        do {
            // Invert the cumulative of f^2 d(x^2), a power law within each interval.
            const double v = rngUniform(ts.rng) * pmax;
            int ibin = static_cast<int>(RAY_BINS * v);
            if (ibin > RAY_LAST_BIN) ibin = RAY_LAST_BIN;
            const int a = bs[ibin], e = bs[ibin + 1];
            int j = a - 1;
            if (e > a)
                while (j < RAY_LAST_BIN && v >= cum[j + 1]) ++j;
            x = xg[j] * std::exp(ex[j] * std::log(1.0 + (v - cum[j]) * sl[j]));
        } while (x >= xmax);
        cosT = 1.0 - RAYLEIGH_COS_FACTOR * (x / E) * (x / E);
        // Thomson factor (1 + cos^2)/2 by rejection.
    } while (2.0 * rho1 >= 1.0 + cosT * cosT);
    return cosT;
}

void transportPhoton(ThreadState& ts) {
    ParticleStack& st = ts.stack;
    const RegionTables& reg = gRegions;
    const int nmed = gMedia.nmed;

    Particle* top = &st.p[st.np];
    double E = top->energy;
    if (E <= reg.pcut(reg.regionMedium[top->region]) || top->weight == 0.0 || top->region == 0) {
        scoreEnergy(ts, E);
        --st.np;
        return;
    }

    const double n = gVrt.nsplit > 1 ? static_cast<double>(gVrt.nsplit) : 1.0;
    const int nCopies = static_cast<int>(n);
    const double invN = 1.0 / n;
    int kBin[MAX_MEDIA];
    double nonRay[MAX_MEDIA], mu[MAX_MEDIA];

    for (;;) {
        // Majorant of the attenuation over all regions at this energy.
        const double lnE = std::log(E);
        double sigma = 0.0;
        for (int m = 0; m < nmed; ++m) {
            kBin[m] = photonBin(m, lnE);
            nonRay[m] = gTableAt(gPhotonTables.gNonRayleighRatio, m, kBin[m], lnE);
            mu[m] = 1.0 / (gTableAt(gPhotonTables.gMeanFreePath, m, kBin[m], lnE) * nonRay[m]);
            const double s = mu[m] * reg.maxDensity[m];
            if (s > sigma) sigma = s;
        }
        if (sigma <= 0.0) {
            if (gUnscoredEnergyHook) gUnscoredEnergyHook(E * st.p[st.np].weight);
            --st.np;
            return;
        }
        const double lambda = 1.0 / sigma;
        const double s = rngUniform(ts.rng) * invN;
        const Particle p0 = st.p[st.np];
        --st.np;
        const double wSplit = p0.weight * invN;
        const int chosen = static_cast<int>(rngUniform(ts.rng) * n);

        double b = 1.0 - s + invN;
        for (int copy = 0; copy < nCopies; ++copy) {
            b -= invN;
            if (b <= 0.0) break;
            // Stratified flight distance of this copy, then delta tracking.
            double t = -std::log(b) * lambda;
            double qx = p0.x + t * p0.u, qy = p0.y + t * p0.v, qz = p0.z + t * p0.w;
            int r = locateRegion(qx, qy, qz);
            int m = -1;
            bool real = false;
            while (r != 0) {
                m = reg.regionMedium[r];
                if (m != -1 && reg.regionDensity[r] * mu[m] >= rngUniform(ts.rng) * sigma) {
                    real = true;
                    break;
                }
                double xi = rngUniform(ts.rng);
                if (xi < MIN_FLIGHT_DRAW) xi = MIN_FLIGHT_DRAW;
                t = -std::log(xi) * lambda;
                qx += t * p0.u;
                qy += t * p0.v;
                qz += t * p0.w;
                r = locateRegion(qx, qy, qz);
            }
            if (!real) {  // this copy left the phantom
                if (gUnscoredEnergyHook) gUnscoredEnergyHook(E * wSplit);
                continue;
            }

            if (!stackHasRoom(ts, st.np + 1)) return;
            ++st.np;
            Particle& ph = st.p[st.np];
            ph.x = qx;
            ph.y = qy;
            ph.z = qz;
            ph.u = p0.u;
            ph.v = p0.v;
            ph.w = p0.w;
            ph.energy = E;
            ph.weight = wSplit;
            ph.safety = 0.0;
            ph.region = r;
            ph.charge = 0;

            if (rngUniform(ts.rng) <= 1.0 - nonRay[m]) {
                // Rayleigh scattering: only the chosen copy carries the photon on.
                if (copy != chosen) {
                    --st.np;
                    continue;
                }
                ph.weight *= n;
                const double cosT = sampleRayleighCos(ts, m, E, lnE, kBin[m]);
                RotationScratch rs;
                rotateTop(ts, rs, cosT, std::sqrt(1.0 - cosT * cosT));
                continue;
            }
            const double xi = rngUniform(ts.rng);
            if (xi <= gTableAt(gPhotonTables.gPairRatio, m, kBin[m], lnE) && E > TWO_RM)
                pairProduction(ts, m);
            else if (xi < gTableAt(gPhotonTables.gPairComptonRatio, m, kBin[m], lnE))
                comptonScatter(ts);
            else
                photoAbsorption(ts);
            if (st.np < 0) return;  // the run was stopped by a stack overflow

            // Splitting of the products: charged ones of every copy stay at
            // weight w/n, photons survive only from the chosen copy at weight w.
            int i = st.np_before;
            while (i <= st.np) {
                Particle& pr = st.p[i];
                if (pr.charge != 0) {
                    ++i;
                } else if (copy == chosen) {
                    pr.weight *= n;
                    ++i;
                } else {
                    if (i < st.np) pr = st.p[st.np];
                    --st.np;
                }
            }
            rouletteElectrons(ts, st.np_before);
        }

        if (st.np < 0) return;
        top = &st.p[st.np];
        if (top->charge != 0) return;
        E = top->energy;
        if (E <= reg.pcut(reg.regionMedium[top->region])) {
            scoreEnergy(ts, E);
            --st.np;
            return;
        }
    }
}
