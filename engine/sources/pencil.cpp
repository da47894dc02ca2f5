// Pencil and point source of the cylinder phantom: a parallel pencil starting
// on the front face, or a point source ssd in front of it aiming at a disc,
// each with an optional Gaussian spot, Gaussian divergence and a correlation
// between the two.
#include <cmath>

#include "geometry/geometry.h"
#include "sources.h"

void validatePencilSource(Source& source) {
    const PencilSource& ps = *static_cast<const PencilSource*>(source.data);
    if (ps.kind != 0 && ps.kind != 1)
        tslFail("Tessul:pencil:badKind",
                "The beam is of kind %d, which is neither a parallel pencil (%d) nor a point source (%d).",
                static_cast<int32_t>(ps.kind), 0, 1);
    if (!ps.spectrum) tslFail("Tessul:pencil:noSpectrum", "The beam has no spectrum to draw energies from.");
    checkSpectrumEnergy(*ps.spectrum);
    if (ps.charge < -1 || ps.charge > 1)
        tslFail("Tessul:pencil:badCharge",
                "The beam has charge %d; Tessul transports photons (0), electrons (-1) and positrons (+1).", ps.charge);
    if (gPhantom.kind != PHANTOM_CYLINDER || !gCylinderPhantom.rb || !gCylinderPhantom.zb)
        tslFail("Tessul:pencil:notCylindrical",
                "A pencil beam aims down the axis of a cylinder, and the phantom is a rectilinear voxel grid. Set "
                "the geometry up with tslGeomCylInit().");
    // Written as "not a finite non-negative number" so that NaN and infinity are refused too.
    if (!(ps.spotSigma >= 0) || !std::isfinite(ps.spotSigma))
        tslFail("Tessul:pencil:badSpotSigma",
                "The beam has a spot width of %g cm. Give a positive one, or 0 for a beam of no width.", ps.spotSigma);
    if (!(ps.divergenceSigma >= 0) || !std::isfinite(ps.divergenceSigma))
        tslFail("Tessul:pencil:badDivergenceSigma",
                "The beam has a divergence of %g rad. Give a positive one, or 0 for a beam that does not diverge.",
                ps.divergenceSigma);
    if (!(ps.correlation >= -1 && ps.correlation <= 1))
        tslFail("Tessul:pencil:badCorrelation",
                "The beam has a position to angle correlation of %g. It is a correlation coefficient, so it lies "
                "between -1 and 1.",
                ps.correlation);
    if (ps.kind == 1) {
        // An infinite distance would give directions of inf/inf.
        if (!(ps.ssd > 0) || !std::isfinite(ps.ssd))
            tslFail("Tessul:pencil:badSsd",
                    "The point source sits %g cm from the front face; the distance has to be positive.", ps.ssd);
        if (!(ps.fieldRadius >= 0) || !std::isfinite(ps.fieldRadius))
            tslFail("Tessul:pencil:badFieldRadius",
                    "The field radius is %g cm. Give a positive one, or 0 for the whole front face.", ps.fieldRadius);
    }
}

void preparePencilSource(Source& source, int32_t perBatch) {
    source.scoreScale = 1;
    source.doseNorm = perBatch;
}

int samplePencilSource(const Source& source, uint64_t, int32_t, SourceParticle& particle, ThreadState& ts) {
    const PencilSource& ps = *static_cast<const PencilSource*>(source.data);
    const double z0 = gCylinderPhantom.zb[0];

    particle.energy = sampleSpectrum(*ps.spectrum, ts);
    particle.charge = ps.charge;
    particle.weight = 1;

    // Aim point: uniform on the disc (radius from the square root of a uniform deviate).
    double aimX = 0, aimY = 0;
    if (ps.kind == 1) {
        const double R = ps.fieldRadius > 0 ? ps.fieldRadius : gCylinderPhantom.rb[gCylinderPhantom.nr];
        const double r1 = rngUniform(ts.rng);
        const double r2 = rngUniform(ts.rng);
        const double rho = std::sqrt(r1) * R;
        const double phi = TWO_PI * r2;
        aimX = rho * std::cos(phi);
        aimY = rho * std::sin(phi);
    }

    // Spot: a pair of unit normal deviates (Box-Muller) scaled by the spot width.
    double q1 = 0, q2 = 0, sx = 0, sy = 0;
    if (ps.spotSigma > 0) {
        const double r3 = rngUniform(ts.rng);
        const double r4 = rngUniform(ts.rng);
        const double g = std::sqrt(-2.0 * std::log(r3));
        const double phi = TWO_PI * r4;
        q1 = g * std::cos(phi);
        q2 = g * std::sin(phi);
        sx = ps.spotSigma * q1;
        sy = ps.spotSigma * q2;
    }

    double u = 0, v = 0, w = 1;
    if (ps.kind == 1) {
        const double dx = aimX - sx, dy = aimY - sy;
        const double len = std::sqrt(dx * dx + dy * dy + ps.ssd * ps.ssd);
        u = dx / len;
        v = dy / len;
        w = ps.ssd / len;
    }

    // Divergence: normal angular deviates, mixed with the position deviates so
    // that their correlation coefficient is c.
    if (ps.divergenceSigma > 0) {
        const double r5 = rngUniform(ts.rng);
        const double r6 = rngUniform(ts.rng);
        const double g = std::sqrt(-2.0 * std::log(r5));
        const double phi = TWO_PI * r6;
        double a1 = g * std::cos(phi);
        double a2 = g * std::sin(phi);
        const double c = ps.correlation;
        if (ps.spotSigma > 0 && c != 0) {
            const double s = std::sqrt(1 - c * c);
            a1 = c * q1 + s * a1;
            a2 = c * q2 + s * a2;
        }
        u += ps.divergenceSigma * a1;
        v += ps.divergenceSigma * a2;
        const double len = std::sqrt(u * u + v * v + w * w);
        u /= len;
        v /= len;
        w /= len;
    }

    particle.u = u;
    particle.v = v;
    particle.w = w;
    particle.x = sx;
    particle.y = sy;
    particle.z = ps.kind == 1 ? z0 - ps.ssd : z0;
    return 1;
}
