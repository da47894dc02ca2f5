// Photon transport: delta (Woodcock) tracking against a majorant of the
// attenuation of every region, with stratified photon splitting, and the
// Rayleigh angle from the medium's form factor.
#include <algorithm>
#include <cmath>

#include "particle/deposit.h"
#include "transport/tables.h"
#include "transport/transport.h"

namespace {
constexpr double MIN_FLIGHT_DRAW = 1e-30;  // smallest random number taken into a logarithm
constexpr int RAY_LAST_BIN = 98;           // last equal-probability bin of the Rayleigh table
constexpr double RAY_BINS = 99.0;          // equal-probability bins of the Rayleigh table
constexpr int COPY_GROUP = 16;             // split copies located together before they are tracked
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

namespace {
// Attenuation of every medium at one photon energy and its majorant.
struct PhotonAttenuation {
    double lnE;
    int kBin[MAX_MEDIA];       // photon-table bin of each medium
    double nonRay[MAX_MEDIA];  // share of the attenuation that is not Rayleigh scattering
    double mu[MAX_MEDIA];      // attenuation coefficient at the PEGS density, 1/cm
    double sigma;              // majorant: the largest mu x density over the regions, 1/cm
    // Branching ratios of the interactions (pair; pair + Compton) of the media
    // met so far at this energy: the copies of a split photon share them.
    double pairRatio[MAX_MEDIA], pairComptonRatio[MAX_MEDIA];
    uint32_t ratiosKnown;  // bit m: the ratios of medium m are filled in
};

// The branching ratios of medium m at the energy of a.
void branchingRatios(PhotonAttenuation& a, int m) {
    if (a.ratiosKnown & (1u << m)) return;
    a.pairRatio[m] = gTableAt(gPhotonTables.gPairRatio, m, a.kBin[m], a.lnE);
    a.pairComptonRatio[m] = gTableAt(gPhotonTables.gPairComptonRatio, m, a.kBin[m], a.lnE);
    a.ratiosKnown |= 1u << m;
}

void attenuationAt(double E, PhotonAttenuation& a) {
    const RegionTables& reg = gRegions;
    a.lnE = std::log(E);
    a.sigma = 0.0;
    a.ratiosKnown = 0;
    for (int m = 0; m < gMedia.nmed; ++m) {
        a.kBin[m] = photonBin(m, a.lnE);
        a.nonRay[m] = gTableAt(gPhotonTables.gNonRayleighRatio, m, a.kBin[m], a.lnE);
        a.mu[m] = 1.0 / (gTableAt(gPhotonTables.gMeanFreePath, m, a.kBin[m], a.lnE) * a.nonRay[m]);
        const double s = a.mu[m] * reg.maxDensity[m];
        if (s > a.sigma) a.sigma = s;
    }
}

// First flight point of one copy: its position and region, located before
// the copy is tracked.
struct CopyStart {
    double q[3];
    int32_t r;
};

// Locates the first flight point at distance t along p0 and asks the memory
// for the region tables and the dose entry of its cell: the copies of a split
// photon land in random cells of a large phantom, and fetching their cells
// together costs about one memory latency instead of one per copy.
void locateCopy(const Particle& p0, double t, CopyStart& c) {
    c.q[0] = p0.x + t * p0.u;
    c.q[1] = p0.y + t * p0.v;
    c.q[2] = p0.z + t * p0.w;
    c.r = locateRegion(c.q[0], c.q[1], c.q[2]);
    if (c.r == 0) return;
    __builtin_prefetch(&gRegions.regionMedium[c.r]);
    __builtin_prefetch(&gRegions.regionDensity[c.r]);
    prefetchScore(c.r);
}

// Delta tracking of one copy of p0 from its first flight point c: true when
// a real interaction is found (at q, in region r of medium m), false when the
// copy leaves the phantom.
bool deltaTrack(ThreadState& ts, const Particle& p0, const CopyStart& c, double lambda, const PhotonAttenuation& a,
                double q[3], int& r, int& m) {
    const RegionTables& reg = gRegions;
    q[0] = c.q[0];
    q[1] = c.q[1];
    q[2] = c.q[2];
    r = c.r;
    m = -1;
    while (r != 0) {
        m = reg.regionMedium[r];
        if (m != -1 && reg.regionDensity[r] * a.mu[m] >= rngUniform(ts.rng) * a.sigma) return true;
        double xi = rngUniform(ts.rng);
        if (xi < MIN_FLIGHT_DRAW) xi = MIN_FLIGHT_DRAW;
        const double t = -std::log(xi) * lambda;
        q[0] += t * p0.u;
        q[1] += t * p0.v;
        q[2] += t * p0.w;
        r = locateRegion(q[0], q[1], q[2]);
    }
    return false;
}

// Splitting of the products of one copy's interaction (slots np_before ... np,
// none when the interaction left nothing): charged ones of every copy stay at
// weight w/n, photons survive only from the chosen copy at weight w.
void splitProducts(ThreadState& ts, bool chosen, double n) {
    ParticleStack& st = ts.stack;
    int i = st.np_before;
    while (i <= st.np) {
        Particle& pr = st.p[i];
        if (pr.charge != 0) {
            ++i;
        } else if (chosen) {
            pr.weight *= n;
            ++i;
        } else {
            if (i < st.np) pr = st.p[st.np];
            --st.np;
        }
    }
    rouletteElectrons(ts, st.np_before);
}

// The interaction of one copy (weight wSplit) at q in region r of medium m:
// Rayleigh scattering carried on by the chosen copy only, else pair
// production, Compton scattering or photoabsorption.  False when the history
// was stopped by a stack overflow.
bool interactCopy(ThreadState& ts, const Particle& p0, double E, PhotonAttenuation& a, const double q[3], int r, int m,
                  double wSplit, bool chosen, double n) {
    ParticleStack& st = ts.stack;
    if (!stackHasRoom(ts, st.np + 1)) return false;
    ++st.np;
    Particle& ph = st.p[st.np];
    ph.x = q[0];
    ph.y = q[1];
    ph.z = q[2];
    ph.u = p0.u;
    ph.v = p0.v;
    ph.w = p0.w;
    ph.energy = E;
    ph.weight = wSplit;
    ph.safety = 0.0;
    ph.region = r;
    ph.charge = 0;

    const int k = a.kBin[m];
    if (rngUniform(ts.rng) <= 1.0 - a.nonRay[m]) {
        if (!chosen) {
            --st.np;
            return true;
        }
        ph.weight *= n;
        const double cosT = sampleRayleighCos(ts, m, E, a.lnE, k);
        RotationScratch rs;
        rotateTop(ts, rs, cosT, std::sqrt(1.0 - cosT * cosT));
        return true;
    }
    const double xi = rngUniform(ts.rng);
    branchingRatios(a, m);
    bool goesOn = true;  // false once a stack overflow has stopped the history
    if (xi <= a.pairRatio[m] && E > TWO_RM)
        goesOn = pairProduction(ts, m);
    else if (xi < a.pairComptonRatio[m])
        goesOn = gTransportModel->compton(ts, a.lnE, chosen);
    else
        photoAbsorption(ts);
    if (!goesOn) return false;
    splitProducts(ts, chosen, n);
    return true;
}

// Replaces the top photon by n copies of weight w/n with stratified flight
// distances, each tracked to its interaction.  False when the history was
// stopped by a stack overflow.
bool splitAndTrack(ThreadState& ts, double E, PhotonAttenuation& a, double n) {
    ParticleStack& st = ts.stack;
    const int nCopies = static_cast<int>(n);
    const double invN = 1.0 / n;
    const double lambda = 1.0 / a.sigma;
    const double s = rngUniform(ts.rng) * invN;
    const Particle p0 = st.p[st.np];
    --st.np;
    const double wSplit = p0.weight * invN;
    const int chosen = static_cast<int>(rngUniform(ts.rng) * n);

    // The copies are located a group at a time (no random numbers are drawn
    // for that), then tracked in order.
    double b = 1.0 - s + invN;
    for (int first = 0; first < nCopies; first += COPY_GROUP) {
        CopyStart starts[COPY_GROUP];
        const int count = std::min(COPY_GROUP, nCopies - first);
        int located = 0;
        for (; located < count; ++located) {
            b -= invN;
            if (b <= 0.0) break;
            locateCopy(p0, -std::log(b) * lambda, starts[located]);
        }
        for (int c = 0; c < located; ++c) {
            double q[3];
            int r, m;
            if (!deltaTrack(ts, p0, starts[c], lambda, a, q, r, m)) {  // this copy left the phantom
                if (gUnscoredEnergyHook) gUnscoredEnergyHook(E * wSplit);
                continue;
            }
            if (!interactCopy(ts, p0, E, a, q, r, m, wSplit, first + c == chosen, n)) return false;
        }
        if (located < count) break;
    }
    return true;
}

}  // namespace

void transportPhoton(ThreadState& ts) {
    ParticleStack& st = ts.stack;
    const RegionTables& reg = gRegions;

    Particle* top = &st.p[st.np];
    double E = top->energy;
    if (E <= reg.pcut(reg.regionMedium[top->region]) || top->weight == 0.0 || top->region == 0) {
        scoreEnergy(ts, E);
        --st.np;
        return;
    }

    const double n = gVrt.nsplit > 1 ? static_cast<double>(gVrt.nsplit) : 1.0;
    PhotonAttenuation a;
    for (;;) {
        attenuationAt(E, a);
        if (a.sigma <= 0.0) {
            if (gUnscoredEnergyHook) gUnscoredEnergyHook(E * st.p[st.np].weight);
            --st.np;
            return;
        }
        if (!splitAndTrack(ts, E, a, n > 1.0 ? gTransportModel->photonCopies(ts, E, n) : n)) return;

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
