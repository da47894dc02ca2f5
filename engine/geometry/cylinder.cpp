// The cylinder phantom: a solid cylinder around the z axis, divided into rings
// by radius and slabs by depth.  Region of ring i, slab k: 1 + i + nr*k.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "geometry.h"

CylinderPhantom gCylinderPhantom = {};

void tslGeomCylInit(int32_t nr, int32_t nz, const double* rb, const double* zb, const int32_t* cellMedium,
                    const double* cellDensity) {
    if (nr < 1 || nz < 1)
        tslFail("Tessul:geomCyl:badGrid", "A cylinder needs at least one ring and one depth slab, not %d and %d.", nr,
                nz);
    if (rb == nullptr) tslFail("Tessul:geomCyl:badRadialBounds", "The cylinder has no ring boundaries.");
    if (zb == nullptr) tslFail("Tessul:geomCyl:badDepthBounds", "The cylinder has no depth boundaries.");
    if (!(rb[0] == 0.0))
        tslFail("Tessul:geomCyl:badRadialBounds",
                "The innermost ring boundary is at r = %g; it has to be the axis, r = 0. A cylinder with a hole in it "
                "is not something this geometry can transport.",
                rb[0]);
    for (int32_t i = 0; i < nr; ++i)
        if (rb[i] >= rb[i + 1])
            tslFail("Tessul:geomCyl:badRadialBounds",
                    "Ring boundaries have to ascend, but boundary %d is at r = %g and boundary %d at r = %g.", i, rb[i],
                    i + 1, rb[i + 1]);
    for (int32_t k = 0; k < nz; ++k)
        if (zb[k] >= zb[k + 1])
            tslFail("Tessul:geomCyl:badDepthBounds",
                    "Depth boundaries have to ascend, but boundary %d is at z = %g and boundary %d at z = %g.", k,
                    zb[k], k + 1, zb[k + 1]);
    // A NaN compares false in the ascending checks and an infinite boundary
    // makes cells of infinite size: neither can be transported through.
    for (int32_t i = 0; i <= nr; ++i)
        if (!std::isfinite(rb[i]))
            tslFail("Tessul:geomCyl:badRadialBounds",
                    "Ring boundary %d is at r = %g; ring boundaries have to be finite numbers.", i, rb[i]);
    for (int32_t k = 0; k <= nz; ++k)
        if (!std::isfinite(zb[k]) || zb[k] < 0.0)
            tslFail("Tessul:geomCyl:badDepthBounds",
                    "Depth boundary %d is at z = %g; depth boundaries have to be finite and not negative.", k, zb[k]);

    CylinderPhantom& c = gCylinderPhantom;
    c.nr = nr;
    c.nz = nz;
    c.rb = rb;
    c.zb = zb;
    c.inv_dr = uniformInverseWidth(rb, nr);
    c.inv_dz = uniformInverseWidth(zb, nz);
    c.material = cellMedium;
    c.density = cellDensity;
    selectPhantom(PHANTOM_CYLINDER, nr * nz, cellMedium, cellDensity);
}

int32_t cylLocateRegion(double x, double y, double z) {
    const CylinderPhantom& c = gCylinderPhantom;
    // Written as "not inside" so that a NaN coordinate is outside too.
    if (!(z >= c.zb[0] && z <= c.zb[c.nz])) return 0;
    const double r2 = x * x + y * y;
    const double R = c.rb[c.nr];
    if (!(r2 <= R * R)) return 0;
    const int32_t i = axisIndex(std::sqrt(r2), c.rb, c.nr, c.inv_dr);
    const int32_t k = axisIndex(z, c.zb, c.nz, c.inv_dz);
    return 1 + i + c.nr * k;
}

// Ring and slab of region r >= 1, from the thread's cache when it holds r
// (ring in the first index, slab in the third).
static inline void cylIndices(GeomCache& gc, int32_t r, int32_t& i, int32_t& k) {
    if (gc.region != r) {
        const int32_t nr = gCylinderPhantom.nr;
        gc.region = r;
        gc.ix = (r - 1) % nr;
        gc.iy = 0;
        gc.iz = (r - 1) / nr;
    }
    i = gc.ix;
    k = gc.iz;
}

static inline void setCylCache(GeomCache& gc, int32_t r, int32_t i, int32_t k) {
    gc.region = r;
    gc.ix = i;
    gc.iy = 0;
    gc.iz = k;
}

double cylDistToNearest(ThreadState& ts) {
    const CylinderPhantom& c = gCylinderPhantom;
    const Particle& p = ts.stack.p[ts.stack.np];
    if (p.region == 0) return 0.0;
    int32_t i, k;
    cylIndices(ts.geom, p.region, i, k);
    const double rho = std::sqrt(p.x * p.x + p.y * p.y);
    double d = std::min(c.zb[k + 1] - p.z, p.z - c.zb[k]);
    d = std::min(d, c.rb[i + 1] - rho);
    if (i >= 1) d = std::min(d, rho - c.rb[i]);
    return d;
}

void cylDistToBoundary(ThreadState& ts, int32_t& leftFlag, int32_t& newRegion, double& ustep) {
    const CylinderPhantom& c = gCylinderPhantom;
    const Particle& p = ts.stack.p[ts.stack.np];
    const int32_t r = p.region;
    if (r == 0) {
        leftFlag = 1;
        return;
    }
    GeomCache& gc = ts.geom;
    int32_t i, k;
    cylIndices(gc, r, i, k);

    // Depth planes.
    if (p.w > 0) {
        const double d = (c.zb[k + 1] - p.z) / p.w;
        if (ustep > d) {
            ustep = d;
            if (k == c.nz - 1) {
                newRegion = 0;
            } else {
                newRegion = r + c.nr;
                setCylCache(gc, newRegion, i, k + 1);
            }
        }
    } else if (p.w < 0) {
        const double d = (c.zb[k] - p.z) / p.w;
        if (ustep > d) {
            ustep = d;
            if (k == 0) {
                newRegion = 0;
            } else {
                newRegion = r - c.nr;
                setCylCache(gc, newRegion, i, k - 1);
            }
        }
    }

    // Ring surfaces: a t^2 + 2 b t + c = 0 for the distance t along the
    // direction to the circle of radius R in the x-y projection.
    const double a = p.u * p.u + p.v * p.v;
    if (a == 0.0) return;
    const double b = p.u * p.x + p.v * p.y;
    const double r2 = p.x * p.x + p.y * p.y;

    // Outer surface of the ring (the particle is inside it, so c <= 0 up to
    // rounding and the larger root is the exit); the form is chosen to avoid
    // cancellation.
    const double rOut = c.rb[i + 1];
    const double cOut = r2 - rOut * rOut;
    const double discOut = b * b - a * cOut;
    if (discOut > 0) {
        const double s = std::sqrt(discOut);
        const double d = b <= 0 ? (s - b) / a : -cOut / (s + b);
        if (d >= 0 && ustep > d) {
            ustep = d;
            if (i == c.nr - 1) {
                newRegion = 0;
            } else {
                newRegion = r + 1;
                setCylCache(gc, newRegion, i + 1, k);
            }
        }
    }

    // Inner surface, only when moving towards the axis: the smaller root.
    if (i >= 1 && b < 0) {
        const double rIn = c.rb[i];
        const double cIn = r2 - rIn * rIn;
        const double discIn = b * b - a * cIn;
        if (discIn > 0) {
            const double d = cIn / (std::sqrt(discIn) - b);
            if (d >= 0 && ustep > d) {
                ustep = d;
                newRegion = r - 1;
                setCylCache(gc, newRegion, i - 1, k);
            }
        }
    }
}

int32_t cylEnterPhantom(ThreadState& ts, const SourceParticle& s) {
    const CylinderPhantom& c = gCylinderPhantom;
    const double zlo = c.zb[0];
    const double zhi = c.zb[c.nz];

    // Depth slab.
    double tmin, tmax;
    if (s.w != 0.0) {
        double t1 = (zlo - s.z) / s.w;
        double t2 = (zhi - s.z) / s.w;
        if (t1 > t2) std::swap(t1, t2);
        tmax = std::min(t2, GEOM_TMAX);
        tmin = std::max(t1, 0.0);
        if (!(tmax > tmin)) return 0;
    } else {
        if (!(zlo <= s.z && s.z <= zhi)) return 0;
        tmin = 0.0;
        tmax = GEOM_TMAX;
    }

    // Infinite cylinder of radius R: roots of a t^2 + 2 b t + c = 0, the
    // smaller-magnitude one from c/q to avoid cancellation.
    const double R = c.rb[c.nr];
    const double a = s.u * s.u + s.v * s.v;
    const double cc = s.x * s.x + s.y * s.y - R * R;
    if (a != 0.0) {
        const double b = s.u * s.x + s.v * s.y;
        const double disc = b * b - cc * a;
        if (disc <= 0) return 0;
        const double sq = std::sqrt(disc);
        const double q = b >= 0 ? b + sq : b - sq;
        double t1 = -q / a;
        double t2 = cc / (-q);
        if (t1 > t2) std::swap(t1, t2);
        tmin = std::max(tmin, t1);
        if (!(std::min(t2, tmax) > tmin)) return 0;
    } else if (cc > 0) {
        return 0;  // parallel to the axis, outside the cylinder
    }

    // Entry point, kept inside the depth range and the radius.
    const double z = keepInside(s.z + s.w * tmin, zlo, zhi);
    double x = s.x + s.u * tmin;
    double y = s.y + s.v * tmin;
    const double rr = x * x + y * y;
    if (rr > R * R) {
        const double f = R * CYL_ENTRY_SHRINK / std::sqrt(rr);
        x *= f;
        y *= f;
    }
    const int32_t i = axisIndex(std::sqrt(x * x + y * y), c.rb, c.nr, c.inv_dr);
    const int32_t k = axisIndex(z, c.zb, c.nz, c.inv_dz);
    pushEntered(ts, s, x, y, z, 1 + i + c.nr * k);
    return 1;
}

double cylDistToSurface(const Particle& p) {
    const CylinderPhantom& c = gCylinderPhantom;
    const double r = std::sqrt(p.x * p.x + p.y * p.y);
    return std::min({c.rb[c.nr] - r, p.z - c.zb[0], c.zb[c.nz] - p.z});
}

CellGrid cylCellGrid() {
    const CylinderPhantom& c = gCylinderPhantom;
    return CellGrid{{c.nr, c.nz, 1}, std::min(narrowestWidth(c.rb, c.nr), narrowestWidth(c.zb, c.nz))};
}
