// calc_cube's beam: an isotropic point source on the z axis, ssd in front of
// the voxel phantom's front face, collimated to a rectangle on that face.
#include <cmath>

#include "geometry/geometry.h"
#include "sources.h"

namespace {

// Clips [lo, hi] to the axis [b[0], b[n]]; a range wholly beyond one edge
// collapses onto that edge.
void clipRange(double& lo, double& hi, const double* b, int32_t n) {
    if (lo < b[0]) lo = b[0];
    if (lo >= hi) hi = lo;
    if (hi > b[n]) hi = b[n];
    if (lo > b[n]) lo = b[n];
}

// Cell whose upper boundary is the first at or above c (a limit on a
// boundary belongs to the cell below it), searched upwards from `from`.
int32_t cellOfLimit(double c, const double* b, int32_t n, int32_t from) {
    int32_t i = from;
    while (i < n - 1 && c >= b[i] && c > b[i + 1]) ++i;
    return i;
}

}  // namespace

void initRadiationField(RadiationField& field) {
    const VoxelPhantom& ph = gVoxelPhantom;
    // The acceptance loop of the sampling ends only for a finite positive ssd
    // and limits that are numbers.
    if (!(field.ssd > 0) || !std::isfinite(field.ssd))
        tslFail("Tessul:cube:badSsd",
                "The beam's source sits %g cm in front of the phantom; the distance has to be a finite positive "
                "number.",
                field.ssd);
    if (std::isnan(field.xMin) || std::isnan(field.xMax) || std::isnan(field.yMin) || std::isnan(field.yMax))
        tslFail("Tessul:cube:badField", "The field limits x %g to %g and y %g to %g cm have to be numbers.", field.xMin,
                field.xMax, field.yMin, field.yMax);
    if (gPhantom.kind != PHANTOM_VOXEL || !ph.xb || !ph.yb || !ph.zb)
        tslFail("Tessul:cube:noGeometry", "The radiation field needs the voxel phantom set up first.");

    clipRange(field.xMin, field.xMax, ph.xb, ph.nx);
    tslMessage(1, "Index ranges for radiation field:");
    field.iMin = cellOfLimit(field.xMin, ph.xb, ph.nx, 0);
    field.iMax = cellOfLimit(field.xMax, ph.xb, ph.nx, field.iMin);
    tslMessage(1, "i index ranges over i = %d to %d", field.iMin, field.iMax);
    clipRange(field.yMin, field.yMax, ph.yb, ph.ny);
    field.jMin = cellOfLimit(field.yMin, ph.yb, ph.ny, 0);
    field.jMax = cellOfLimit(field.yMax, ph.yb, ph.ny, field.jMin);
    tslMessage(1, "j index ranges over j = %d to %d", field.jMin, field.jMax);
    field.xWidth = field.xMax - field.xMin;
    field.yWidth = field.yMax - field.yMin;
}

int sampleRadiationField(const RadiationField& field, const Spectrum& spectrum, int32_t charge,
                         SourceParticle& particle, ThreadState& ts) {
    particle.charge = charge;
    particle.energy = sampleSpectrum(spectrum, ts);
    particle.weight = 1.0;

    const double ssd = field.ssd;
    double x, y, d;
    if (field.xWidth != 0 && field.yWidth != 0) {
        // Uniform points of the rectangle accepted with probability cos^3 of
        // their angle to the axis: the fluence of an isotropic point source on a plane.
        double r, c;
        do {
            x = rngUniform(ts.rng) * field.xWidth + field.xMin;
            y = rngUniform(ts.rng) * field.yWidth + field.yMin;
            r = rngUniform(ts.rng);
            d = std::sqrt(ssd * ssd + x * x + y * y);
            c = ssd / d;
        } while (!(r < c * c * c));
    } else {
        x = field.xMin;
        y = field.yMin;
        d = std::sqrt(ssd * ssd + x * x + y * y);
    }
    // On the front face; the phantom's entry finds the voxel.
    particle.x = x;
    particle.y = y;
    particle.z = gVoxelPhantom.zb[0];
    particle.u = x / d;
    particle.v = y / d;
    particle.w = ssd / d;
    return 1;
}

int sampleRadiationFieldSource(const Source& source, uint64_t, int32_t, SourceParticle& particle, ThreadState& ts) {
    const RadiationFieldSource& rf = *static_cast<const RadiationFieldSource*>(source.data);
    return sampleRadiationField(*rf.field, *rf.spectrum, rf.charge, particle, ts);
}
