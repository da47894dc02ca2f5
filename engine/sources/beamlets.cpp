// Beamlet source: parallelogram beamlets seen from source points, with the
// histories of each batch spread over the beamlets in proportion to their
// weights.
#include <cmath>
#include <new>

#include "sources.h"

namespace {

constexpr double LEFT_OUT_TOLERANCE = 0.001;  // share of the weight that may go unsampled without a warning

void failAllocation(BeamletSource& bs) {
    bs.distribution.reset();
    tslFail("Tessul:forward:outOfMemory", "Could not allocate the history distribution for %d beamlets.",
            bs.beamlets->nBeamlets);
}

// A beamlet must be a parallelogram of some area seen from a point off its
// plane: with a zero-area side pair, or a source point in the plane (one
// equal to the target point among them), its directions are NaN or run along
// the plane, and its histories score nothing.
void checkBeamletShape(const BeamletSet& b, int32_t j, const char* identifier) {
    const int32_t s = b.iBeam[j];
    const double a[3] = {b.side1X[j], b.side1Y[j], b.side1Z[j]};
    const double c[3] = {b.side2X[j], b.side2Y[j], b.side2Z[j]};
    const double n[3] = {a[1] * c[2] - a[2] * c[1], a[2] * c[0] - a[0] * c[2], a[0] * c[1] - a[1] * c[0]};
    const double area = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double lengths =
        std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) * std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (!(area > 1e-12 * lengths) || area == 0)
        tslFail(identifier,
                "Beamlet %d has sides (%g, %g, %g) and (%g, %g, %g) cm, which span no area; its parallelogram "
                "needs two sides that are not parallel.",
                j + 1, a[0], a[1], a[2], c[0], c[1], c[2]);
    const double d[3] = {b.cornerX[j] - b.sourceX[s], b.cornerY[j] - b.sourceY[s], b.cornerZ[j] - b.sourceZ[s]};
    const double distance = std::fabs(n[0] * d[0] + n[1] * d[1] + n[2] * d[2]) / area;
    const double size = std::sqrt(area) + std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(distance > 1e-9 * size))
        tslFail(identifier,
                "Beamlet %d: its source point (%g, %g, %g) cm lies in the plane of its parallelogram, so its "
                "histories would fly along the plane or from the target point itself; the source point has to be "
                "off that plane.",
                j + 1, b.sourceX[s], b.sourceY[s], b.sourceZ[s]);
}

}  // namespace

void validateBeamletSource(Source& source) {
    const BeamletSource& bs = *static_cast<const BeamletSource*>(source.data);
    if (bs.geometry != 0 && bs.geometry != 1)
        tslFail("Tessul:forward:invalidSourceGeometry", "Source geometry %d is not defined.",
                static_cast<int32_t>(bs.geometry));
    if (!bs.beamlets || bs.beamlets->nBeamlets <= 0)
        tslFail("Tessul:forward:noBeamlets", "There are no beamlets to calculate.");
    if (!bs.weights) tslFail("Tessul:forward:invalidWeight", "The beamlets have no weights.");
    if (bs.spectrum) checkSpectrumEnergy(*bs.spectrum);
    checkBeamletGeometry(bs, "Tessul:forward:invalidSourceGeometry");
}

void checkBeamletGeometry(const BeamletSource& bs, const char* identifier) {
    // A beamlet drawn from a point, a corner or an edge that is not a number
    // aims nowhere: its histories would silently score nothing.
    const BeamletSet& b = *bs.beamlets;
    for (int32_t j = 0; j < b.nBeamlets; ++j) {
        const int32_t s = b.iBeam[j];
        const double v[12] = {b.sourceX[s], b.sourceY[s], b.sourceZ[s], b.cornerX[j], b.cornerY[j], b.cornerZ[j],
                              b.side1X[j],  b.side1Y[j],  b.side1Z[j],  b.side2X[j],  b.side2Y[j],  b.side2Z[j]};
        for (double x : v)
            if (!std::isfinite(x))
                tslFail(identifier,
                        "Beamlet %d has a source point, corner or edge holding %g; every coordinate has to be a "
                        "finite number.",
                        j + 1, x);
        checkBeamletShape(b, j, identifier);
    }
    if (bs.geometry == 1 && (!(bs.width >= 0) || !std::isfinite(bs.width)))
        tslFail(identifier,
                "The Gaussian source spot has a width of %g cm; it has to be a finite number, zero or positive.",
                bs.width);
}

void prepareBeamletSource(Source& source, int32_t perBatch) {
    validateBeamletSource(source);  // silent; guards against a source prepared without validation
    BeamletSource& bs = *static_cast<BeamletSource*>(source.data);
    const int32_t nb = bs.beamlets->nBeamlets;
    const double* weights = bs.weights;
    const int32_t N = perBatch;

    bs.distribution.reset(new (std::nothrow) HistoryDistribution());
    if (!bs.distribution) tslFail("Tessul:forward:outOfMemory", "Could not allocate the history distribution.");
    HistoryDistribution& dist = *bs.distribution;
    try {
        dist.nHist.assign(nb, 0);
        dist.cumHist.assign(static_cast<size_t>(nb) + 1, 0);
        dist.wtPerHist.assign(nb, 0.0);
    } catch (const std::exception&) {
        failAllocation(bs);
    }

    double W = 0;
    for (int32_t j = 0; j < nb; ++j) {
        if (!std::isfinite(weights[j]) || weights[j] < 0) {
            bs.distribution.reset();
            tslFail("Tessul:forward:invalidWeight",
                    "Beamlet weight %d is %g; weights must be finite and zero or positive.", j + 1, weights[j]);
        }
        W += weights[j];
    }
    if (!std::isfinite(W)) {
        bs.distribution.reset();
        tslFail("Tessul:forward:invalidWeight",
                "The beamlet weights sum to infinity; their scale has to leave the total finite.");
    }
    if (W <= 0) {
        bs.distribution.reset();
        tslFail("Tessul:forward:noWeight", "Every beamlet weight is zero, so there is nothing to calculate.");
    }

    // Histories by rounding the cumulative weight share, so every beamlet gets
    // its share of the batch to within one history and the counts add up to N.
    const double d = W / N;
    uint32_t nWeighted = 0, nSampled = 0;
    double sampledWeightSum = 0;
    double F = 0;
    dist.cumHist[0] = 0;
    for (int32_t j = 0; j < nb; ++j) {
        F += weights[j];
        int32_t c = (j == nb - 1) ? N : static_cast<int32_t>((F / W) * N + 0.5);
        if (c < dist.cumHist[j]) c = dist.cumHist[j];
        if (c > N) c = N;
        dist.cumHist[j + 1] = c;
        dist.nHist[j] = c - dist.cumHist[j];
        if (weights[j] > 0) ++nWeighted;
        if (dist.nHist[j] > 0) {
            // Each history carries weight/nHist in units of the mean weight per history d.
            dist.wtPerHist[j] = weights[j] / dist.nHist[j] / d;
            if (weights[j] > 0) {
                ++nSampled;
                sampledWeightSum += weights[j];
            }
        } else {
            dist.wtPerHist[j] = 0;
        }
    }
    bs.nWeighted = nWeighted;
    bs.nSampled = nSampled;
    bs.weightSum = W;
    bs.sampledWeightSum = sampledWeightSum;

    tslMessage(2, "Beamlets with weight: %d of %d, %d of them sampled", static_cast<int32_t>(nWeighted), nb,
               static_cast<int32_t>(nSampled));
    if (W - sampledWeightSum > LEFT_OUT_TOLERANCE * W)
        tslMessage(0,
                   "%d of %d weighted beamlets are too weak to be given a history each batch, which leaves out "
                   "%.2f%% of the fluence. Raise the number of histories or lower the number of batches.",
                   static_cast<int32_t>(nWeighted - nSampled), static_cast<int32_t>(nWeighted),
                   (W - sampledWeightSum) * 100 / W);
    source.scoreScale = W / N;
    source.doseNorm = 1;
}

int sampleBeamletSource(const Source& source, uint64_t, int32_t i, SourceParticle& particle, ThreadState& ts) {
    const BeamletSource& bs = *static_cast<const BeamletSource*>(source.data);
    const HistoryDistribution& dist = *bs.distribution;
    // Beamlet j with cumHist[j] <= i < cumHist[j+1]; beamlets without
    // histories share their cumHist with the next one and are never chosen.
    int32_t lo = 0, hi = bs.beamlets->nBeamlets;
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (i < dist.cumHist[mid])
            hi = mid;
        else
            lo = mid;
    }
    return sampleBeamlet(bs, lo, dist.wtPerHist[lo], particle, ts);
}

int sampleBeamlet(const BeamletSource& source, int32_t j, double weight, SourceParticle& particle, ThreadState& ts) {
    const BeamletSet& b = *source.beamlets;
    const int32_t s = b.iBeam[j];
    const double ax = b.side1X[j], ay = b.side1Y[j], az = b.side1Z[j];
    const double bx = b.side2X[j], by = b.side2Y[j], bz = b.side2Z[j];

    particle.charge = source.charge;
    particle.energy = sampleSpectrum(*source.spectrum, ts);
    const double ra = rngUniform(ts.rng);
    const double rb = rngUniform(ts.rng);

    double px = b.sourceX[s], py = b.sourceY[s], pz = b.sourceZ[s];
    if (source.geometry == 1) {
        // Gaussian spot: a two-dimensional normal deviate (Box-Muller) in the
        // plane of the beamlet's edges.
        const double g = std::sqrt(-2.0 * std::log(rngUniform(ts.rng)));
        const double phi = TWO_PI * rngUniform(ts.rng);
        const double la = std::sqrt(ax * ax + ay * ay + az * az);
        const double lb = std::sqrt(bx * bx + by * by + bz * bz);
        // A degenerate edge of zero length spans no direction to spread along.
        const double sa = source.width * g * std::cos(phi);
        const double sb = source.width * g * std::sin(phi);
        if (la > 0) {
            px += ax / la * sa;
            py += ay / la * sa;
            pz += az / la * sa;
        }
        if (lb > 0) {
            px += bx / lb * sb;
            py += by / lb * sb;
            pz += bz / lb * sb;
        }
    }
    // A uniform point of the parallelogram.
    const double tx = b.cornerX[j] + ra * ax + rb * bx;
    const double ty = b.cornerY[j] + ra * ay + rb * by;
    const double tz = b.cornerZ[j] + ra * az + rb * bz;
    const double dx = tx - px, dy = ty - py, dz = tz - pz;
    const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
    particle.x = px;
    particle.y = py;
    particle.z = pz;
    particle.u = dx / len;
    particle.v = dy / len;
    particle.w = dz / len;
    particle.weight = weight;
    return 1;
}

void releaseBeamletSource(Source& source) {
    BeamletSource& bs = *static_cast<BeamletSource*>(source.data);
    bs.distribution.reset();
}
