// The voxel phantom: set-up of the grid, point location, boundary distances
// and the entry of source particles.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "geometry.h"

VoxelPhantom gVoxelPhantom = {};

double uniformInverseWidth(const double* b, int32_t n) {
    const double delta = (b[n] - b[0]) / n;
    for (int32_t i = 0; i < n; ++i) {
        const double d = b[i + 1] - b[i];
        if (delta * UNIFORM_WIDTH_LOW > d || d > delta * UNIFORM_WIDTH_HIGH) return 0.0;
    }
    return 1.0 / delta;
}

double narrowestWidth(const double* b, int32_t n) {
    double w = b[1] - b[0];
    for (int32_t i = 1; i < n; ++i) w = std::min(w, b[i + 1] - b[i]);
    return w;
}

// Rejects an axis whose boundaries are not finite or do not strictly ascend:
// every operation relies on ascending bounds.
static void checkVoxelBounds(const double* b, int32_t n, char axis) {
    for (int32_t i = 0; i <= n; ++i) {
        if (!std::isfinite(b[i]))
            tslFail("Tessul:geometry:badBounds", "Voxel boundary %d along %c is %g; boundaries have to be finite.", i,
                    axis, b[i]);
        if (i > 0 && !(b[i - 1] < b[i]))
            tslFail("Tessul:geometry:badBounds",
                    "Voxel boundaries along %c have to ascend, but boundary %d is at %g and boundary %d at %g.", axis,
                    i - 1, b[i - 1], i, b[i]);
    }
}

void initVoxelGeometry(int32_t nmed, const char (*names)[MXMEDNAME], int32_t nx, int32_t ny, int32_t nz,
                       const double* xb, const double* yb, const double* zb, const int32_t* material,
                       const double* density) {
    // Region numbers are int32: the grid must be non-empty and small enough to number.
    const int64_t cells = static_cast<int64_t>(nx) * ny * nz;
    if (nx < 1 || ny < 1 || nz < 1 || cells >= INT32_MAX)
        tslFail("Tessul:geometry:badGrid",
                "A voxel phantom needs at least one voxel along each axis and fewer than 2^31 - 1 voxels, not %d by "
                "%d by %d.",
                nx, ny, nz);
    checkVoxelBounds(xb, nx, 'x');
    checkVoxelBounds(yb, ny, 'y');
    checkVoxelBounds(zb, nz, 'z');

    const char* namePointers[MAX_MEDIA] = {};
    for (int32_t m = 0; m < nmed && m < MAX_MEDIA; ++m) namePointers[m] = names[m];
    setMediaNames(nmed, namePointers);

    VoxelPhantom& g = gVoxelPhantom;
    g.nx = nx;
    g.ny = ny;
    g.nz = nz;
    g.xb = xb;
    g.yb = yb;
    g.zb = zb;
    g.material = material;
    g.density = density;
    g.inv_dx = uniformInverseWidth(xb, nx);
    g.inv_dy = uniformInverseWidth(yb, ny);
    g.inv_dz = uniformInverseWidth(zb, nz);
    selectPhantom(PHANTOM_VOXEL, nx * ny * nz, material, density);
}

int32_t voxelLocateRegion(double x, double y, double z) {
    const VoxelPhantom& g = gVoxelPhantom;
    // Written as "not inside" so that a NaN coordinate is outside too.
    if (!(x >= g.xb[0] && x <= g.xb[g.nx])) return 0;
    if (!(y >= g.yb[0] && y <= g.yb[g.ny])) return 0;
    if (!(z >= g.zb[0] && z <= g.zb[g.nz])) return 0;
    const int32_t ix = axisIndex(x, g.xb, g.nx, g.inv_dx);
    const int32_t iy = axisIndex(y, g.yb, g.ny, g.inv_dy);
    const int32_t iz = axisIndex(z, g.zb, g.nz, g.inv_dz);
    return 1 + ix + g.nx * (iy + g.ny * iz);
}

// Cell indices of region r >= 1, from the thread's cache when it holds r.
static inline void voxelIndices(GeomCache& c, int32_t r, int32_t& ix, int32_t& iy, int32_t& iz) {
    if (c.region != r) {
        const VoxelPhantom& g = gVoxelPhantom;
        const int32_t t = (r - 1) / g.nx;
        c.region = r;
        c.ix = (r - 1) % g.nx;
        c.iz = t / g.ny;
        c.iy = t % g.ny;
    }
    ix = c.ix;
    iy = c.iy;
    iz = c.iz;
}

static inline void setCache(GeomCache& c, int32_t r, int32_t ix, int32_t iy, int32_t iz) {
    c.region = r;
    c.ix = ix;
    c.iy = iy;
    c.iz = iz;
}

static inline double reciprocal(double d) {
    return d != 0.0 ? 1.0 / d : 0.0;
}

// The face ahead along one axis (direction component dir, position pos,
// reciprocal inv, boundaries b of n cells, region stride `stride`): when it is
// nearer than ustep, the step ends on it and newRegion is the cell behind it
// (0 outside), whose indices go into the cache.  The other indices stay those
// of region r.
__attribute__((always_inline)) static inline void stepToFace(GeomCache& c, const int32_t idx[3], int axis, double pos,
                                                             double dir, double inv, const double* b, int32_t n,
                                                             int32_t stride, int32_t r, double& ustep,
                                                             int32_t& newRegion) {
    const int32_t i = idx[axis];
    int32_t next[3] = {idx[0], idx[1], idx[2]};
    if (dir > 0) {
        const double d = (b[i + 1] - pos) * inv;
        if (!(ustep > d)) return;
        ustep = d;
        if (i == n - 1) {
            newRegion = 0;
            return;
        }
        newRegion = r + stride;
        next[axis] = i + 1;
    } else if (dir < 0) {
        const double d = -(pos - b[i]) * inv;
        if (!(ustep > d)) return;
        ustep = d;
        if (i == 0) {
            newRegion = 0;
            return;
        }
        newRegion = r - stride;
        next[axis] = i - 1;
    } else {
        return;
    }
    setCache(c, newRegion, next[0], next[1], next[2]);
}

void voxelDistToBoundary(ThreadState& ts, int32_t& leftFlag, int32_t& newRegion, double& ustep) {
    const VoxelPhantom& g = gVoxelPhantom;
    const Particle& p = ts.stack.p[ts.stack.np];
    const int32_t r = p.region;
    if (r == 0) {
        leftFlag = 1;
        return;
    }
    GeomCache& c = ts.geom;
    int32_t idx[3];
    voxelIndices(c, r, idx[0], idx[1], idx[2]);
    if (p.u != c.dir[0] || p.v != c.dir[1] || p.w != c.dir[2]) {
        c.dir[0] = p.u;
        c.dir[1] = p.v;
        c.dir[2] = p.w;
        c.inv[0] = reciprocal(p.u);
        c.inv[1] = reciprocal(p.v);
        c.inv[2] = reciprocal(p.w);
    }
    // Faces are tested z, x, y with strict comparisons against the step as
    // shortened so far, so of two equally distant faces the earlier decides.
    stepToFace(c, idx, 2, p.z, p.w, c.inv[2], g.zb, g.nz, g.nx * g.ny, r, ustep, newRegion);
    stepToFace(c, idx, 0, p.x, p.u, c.inv[0], g.xb, g.nx, 1, r, ustep, newRegion);
    stepToFace(c, idx, 1, p.y, p.v, c.inv[1], g.yb, g.ny, g.nx, r, ustep, newRegion);
}

double voxelDistToNearest(ThreadState& ts) {
    const VoxelPhantom& g = gVoxelPhantom;
    const Particle& p = ts.stack.p[ts.stack.np];
    if (p.region == 0) return 0.0;
    int32_t ix, iy, iz;
    voxelIndices(ts.geom, p.region, ix, iy, iz);
    double d = GEOM_NEAREST_BOUND;
    d = std::min(d, g.xb[ix + 1] - p.x);
    d = std::min(d, p.x - g.xb[ix]);
    d = std::min(d, g.yb[iy + 1] - p.y);
    d = std::min(d, p.y - g.yb[iy]);
    d = std::min(d, g.zb[iz + 1] - p.z);
    d = std::min(d, p.z - g.zb[iz]);
    return d;
}

void pushEntered(ThreadState& ts, const SourceParticle& s, double x, double y, double z, int32_t region) {
    ts.stack.np = 0;
    Particle& p = ts.stack.p[0];
    p.charge = s.charge;
    p.energy = s.charge != 0 ? s.energy + RM : s.energy;
    p.x = x;
    p.y = y;
    p.z = z;
    p.u = s.u;
    p.v = s.v;
    p.w = s.w;
    p.weight = s.weight;
    p.safety = 0.0;
    p.region = region;
}

// One axis of the slab method: narrows [tmin, tmax] to where the line lies
// between the axis's outer faces.  False when the line misses them.
static inline bool clipSlab(double p, double d, double lo, double hi, double& tmin, double& tmax) {
    if (d != 0.0) {
        double t1 = (lo - p) / d;
        double t2 = (hi - p) / d;
        if (t1 > t2) {
            const double t = t1;
            t1 = t2;
            t2 = t;
        }
        tmax = std::min(tmax, t2);
        tmin = std::max(tmin, t1);
        return tmax > tmin;
    }
    return lo <= p && p <= hi;
}

int32_t voxelEnterPhantom(ThreadState& ts, const SourceParticle& s) {
    const VoxelPhantom& g = gVoxelPhantom;
    double tmin = 0.0;
    double tmax = GEOM_TMAX;
    if (!clipSlab(s.x, s.u, g.xb[0], g.xb[g.nx], tmin, tmax)) return 0;
    if (!clipSlab(s.y, s.v, g.yb[0], g.yb[g.ny], tmin, tmax)) return 0;
    if (!clipSlab(s.z, s.w, g.zb[0], g.zb[g.nz], tmin, tmax)) return 0;
    const double x = keepInside(s.x + s.u * tmin, g.xb[0], g.xb[g.nx]);
    const double y = keepInside(s.y + s.v * tmin, g.yb[0], g.yb[g.ny]);
    const double z = keepInside(s.z + s.w * tmin, g.zb[0], g.zb[g.nz]);
    // The search's cell, not the division's: an entry point on an inner
    // boundary goes to the lower cell.
    const int32_t ix = axisIndexExact(x, g.xb, g.nx, g.inv_dx);
    const int32_t iy = axisIndexExact(y, g.yb, g.ny, g.inv_dy);
    const int32_t iz = axisIndexExact(z, g.zb, g.nz, g.inv_dz);
    pushEntered(ts, s, x, y, z, 1 + ix + g.nx * (iy + g.ny * iz));
    return 1;
}

double voxelDistToSurface(const Particle& p) {
    const VoxelPhantom& v = gVoxelPhantom;
    return std::min(
        {p.x - v.xb[0], v.xb[v.nx] - p.x, p.y - v.yb[0], v.yb[v.ny] - p.y, p.z - v.zb[0], v.zb[v.nz] - p.z});
}

CellGrid voxelCellGrid() {
    const VoxelPhantom& v = gVoxelPhantom;
    return CellGrid{{v.nx, v.ny, v.nz},
                    std::min({narrowestWidth(v.xb, v.nx), narrowestWidth(v.yb, v.ny), narrowestWidth(v.zb, v.nz)})};
}
