// Geometry: the voxel and cylinder phantoms, the region numbering, the
// per-region media and densities with the energy cut-offs, point location,
// boundary distances and the entry of source particles.
//
// Regions: 0 is everything outside the phantom.  Voxel (ix, iy, iz) is region
// 1 + ix + nx*(iy + ny*iz); cylinder cell (ring i, slab k) is region 1 + i + nr*k.
// Medium -1 is vacuum.
//
// Each phantom owns its record (gVoxelPhantom, gCylinderPhantom) and writes
// only that; its set-up then selects it in gPhantom, the one place that says
// which phantom a calculation runs on and where its per-cell media and
// densities are.  The particle operations (locateRegion, distToBoundary,
// distToNearest, enterPhantom) choose between the phantoms here and nowhere
// else.
//
// The phantom records and region tables are process-wide, written on the
// calling thread during set-up and read-only while histories run.  The
// operations that work on a particle take the calling thread's ThreadState
// (its stack and GeomCache) explicitly; they allocate nothing and take no lock.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "context/context.h"
#include "data/data.h"
#include "particle/particle.h"

constexpr double GEOM_TMAX = 1.7976931348623157e308;  // largest finite double: "no exit yet" of the slab method
constexpr double GEOM_NEAREST_BOUND = 1e10;           // cm, bound of the voxel nearest-face distance
constexpr double UNIFORM_WIDTH_LOW = 0.999999;        // a cell narrower than this times the mean width breaks evenness
constexpr double UNIFORM_WIDTH_HIGH = 1.000001;       // a cell wider than this times the mean width breaks evenness
constexpr double CYL_ENTRY_SHRINK = 0.9999999999999982;  // 1 - 2^-49: pulls an entry point inside the cylinder

enum PhantomKind : int32_t { PHANTOM_VOXEL = 0, PHANTOM_CYLINDER = 1 };

// The phantom a calculation runs on: its kind and its cells (region = cell + 1).
struct PhantomSelection {
    int32_t kind;             // PHANTOM_VOXEL or PHANTOM_CYLINDER
    int32_t nCells;           // cells of that phantom
    const int32_t* material;  // per cell: 0 vacuum, 1..nmed the media in list order (the caller's array)
    const double* density;    // per cell, g/cm^3; 0 stands for the medium's PEGS density
};

// The voxel grid.
struct VoxelPhantom {
    int32_t nx, ny, nz;             // cells along each axis, each >= 1
    const double* xb;               // nx + 1 ascending boundaries, cm (the caller's array)
    const double* yb;               // ny + 1
    const double* zb;               // nz + 1
    double inv_dx, inv_dy, inv_dz;  // 1/width of an evenly divided axis, else 0
    const int32_t* material;        // per cell, x fastest: 0 vacuum, 1..nmed the media in list order
    const double* density;          // per cell, g/cm^3; 0 stands for the medium's PEGS density
};

// The solid cylinder around the z axis: nr rings by radius, nz slabs by depth.
struct CylinderPhantom {
    int32_t nr, nz;           // rings and slabs, each >= 1
    const double* rb;         // nr + 1 ring boundaries, rb[0] = 0, ascending, cm
    const double* zb;         // nz + 1 depth boundaries, ascending, cm
    double inv_dr, inv_dz;    // 1/width of an evenly divided axis, else 0
    const int32_t* material;  // per cell i + nr*k (the caller's array)
    const double* density;    // per cell, g/cm^3; 0 stands for the medium's PEGS density
};

// Region tables and the per-medium cut-offs, built by initRegionMedia.
struct RegionTables {
    int32_t nreg;                       // regions besides region 0
    std::vector<int32_t> regionMedium;  // nreg + 1: medium of each region, -1 vacuum; [0] = -1
    std::vector<double> regionDensity;  // nreg + 1: density / medium's PEGS rho; 0 for vacuum
    double ecutSlot[MAX_MEDIA + 1];     // MeV total energy; slot 0 is vacuum (reads 0)
    double pcutSlot[MAX_MEDIA + 1];     // MeV; slot 0 is vacuum (reads 0)
    double maxDensity[MAX_MEDIA];       // largest regionDensity of the medium's regions; 0 if unused

    // Cut-offs of medium m, m = -1 (vacuum) ... nmed - 1.
    double ecut(int32_t m) const { return ecutSlot[m + 1]; }
    double pcut(int32_t m) const { return pcutSlot[m + 1]; }
};

extern PhantomSelection gPhantom;
extern VoxelPhantom gVoxelPhantom;
extern CylinderPhantom gCylinderPhantom;
extern RegionTables gRegions;

// ---------------------------------------------------------------------------
// Set-up (calling thread)
// ---------------------------------------------------------------------------

// Stores the voxel grid (pointers into the caller's arrays, used in place for
// the whole calculation), writes nmed and the medium names into the media
// table, computes the inverse widths of evenly divided axes and selects the
// voxel phantom.  Fails with "Tessul:geometry:badGrid" when an axis has no cell or
// the cells cannot be numbered in int32, and "Tessul:geometry:badBounds" when
// an axis's bounds are not finite or do not strictly ascend.
void initVoxelGeometry(int32_t nmed, const char (*names)[MXMEDNAME], int32_t nx, int32_t ny, int32_t nz,
                       const double* xb, const double* yb, const double* zb, const int32_t* material,
                       const double* density);

// Checks and installs the cylinder (pointers into the caller's arrays) and its
// per-cell media (cell i + nr*k) and densities, the inverse widths, and selects
// it.  Fails with the "Tessul:geomCyl:..." identifiers; nothing is
// installed then.  nmed and the medium name are set by the caller
// (setMediaNames).
void tslGeomCylInit(int32_t nr, int32_t nz, const double* rb, const double* zb, const int32_t* cellMedium,
                    const double* cellDensity);

// Makes `kind` the phantom of the calculation, with its cells (phantom set-ups).
void selectPhantom(PhantomKind kind, int32_t nCells, const int32_t* material, const double* density);

// Builds regionMedium, regionDensity, ecut, pcut and maxDensity from the
// phantom's per-cell tables, the "global ecut"/"global pcut" items and the
// media's PEGS data (ae, ap, rho).  Runs after initMediaData.
void initRegionMedia();

// Releases the region tables (part of freeEngineTables).
void freeGeometryTables();

// Mass density of cell `index` (g/cm^3) as every dose conversion reads it: the
// caller's value, where 0 stands for the medium's own density; 0 in vacuum.
inline double cellMassDensity(int32_t index) {
    const int32_t m = gRegions.regionMedium[static_cast<size_t>(index) + 1];
    if (m < 0) return 0.0;
    const double rho = gPhantom.density[index];
    return rho != 0.0 ? rho : gMedia.media[m].rho;
}

// 1/delta for an evenly divided axis of n cells with boundaries b[0..n], else 0.
double uniformInverseWidth(const double* b, int32_t n);
// Width of the narrowest of the n cells with boundaries b[0..n].
double narrowestWidth(const double* b, int32_t n);

// ---------------------------------------------------------------------------
// Operations (any thread; read the shared phantom, write only ts)
// ---------------------------------------------------------------------------

// Each phantom's versions of the four operations below.
int32_t voxelLocateRegion(double x, double y, double z);
void voxelDistToBoundary(ThreadState& ts, int32_t& leftFlag, int32_t& newRegion, double& ustep);
double voxelDistToNearest(ThreadState& ts);
int32_t voxelEnterPhantom(ThreadState& ts, const SourceParticle& s);
int32_t cylLocateRegion(double x, double y, double z);
void cylDistToBoundary(ThreadState& ts, int32_t& leftFlag, int32_t& newRegion, double& ustep);
double cylDistToNearest(ThreadState& ts);
int32_t cylEnterPhantom(ThreadState& ts, const SourceParticle& s);
double voxelDistToSurface(const Particle& p);
double cylDistToSurface(const Particle& p);
struct CellGrid;
CellGrid voxelCellGrid();
CellGrid cylCellGrid();

// The phantom's cells as a grid of n[0] x n[1] x n[2] (cell i0 + n0*(i1 + n1*i2)
// is region cell + 1; the cylinder's rings by slabs) and the narrowest cell
// width along any of its axes, cm.
struct CellGrid {
    int32_t n[3];
    double narrowestWidth;
};
inline CellGrid cellGrid() {
    return gPhantom.kind == PHANTOM_CYLINDER ? cylCellGrid() : voxelCellGrid();
}

// Distance from p (inside the phantom) to the phantom's outer surface.
inline double distToSurface(const Particle& p) {
    return gPhantom.kind == PHANTOM_CYLINDER ? cylDistToSurface(p) : voxelDistToSurface(p);
}

// Region holding the point (0 outside).  Points on the outer faces are inside.
inline int32_t locateRegion(double x, double y, double z) {
    return gPhantom.kind == PHANTOM_CYLINDER ? cylLocateRegion(x, y, z) : voxelLocateRegion(x, y, z);
}

// True when every cell is convex (boxes), so that a straight segment whose
// ends lie in one cell lies in it whole; the rings of the cylinder are not.
inline bool cellsAreConvex() {
    return gPhantom.kind != PHANTOM_CYLINDER;
}

// Straight-step limit of the top particle of ts.stack.  ustep (in/out, cm) is
// shortened to the first boundary crossed within it, newRegion (in: the
// particle's region) receives the region behind that boundary (0 when it
// leaves the phantom).  leftFlag is set to 1 only when the particle is already
// outside (region 0).
inline void distToBoundary(ThreadState& ts, int32_t& leftFlag, int32_t& newRegion, double& ustep) {
    if (gPhantom.kind == PHANTOM_CYLINDER)
        cylDistToBoundary(ts, leftFlag, newRegion, ustep);
    else
        voxelDistToBoundary(ts, leftFlag, newRegion, ustep);
}

// Distance from the top particle of ts.stack to the nearest face of its region
// (0 outside the phantom).
inline double distToNearest(ThreadState& ts) {
    return gPhantom.kind == PHANTOM_CYLINDER ? cylDistToNearest(ts) : voxelDistToNearest(ts);
}

// Moves the source particle along its line to where it enters the phantom and
// pushes it as the history's first particle (np = 0).  Returns 1 if it
// entered, 0 if its line misses the phantom (nothing pushed).
inline int32_t enterPhantom(ThreadState& ts, const SourceParticle& s) {
    return gPhantom.kind == PHANTOM_CYLINDER ? cylEnterPhantom(ts, s) : voxelEnterPhantom(ts, s);
}

// Pushes s as the history's first particle (np = 0) at the entry point
// (x, y, z) in `region`: total energy for charged particles, safety 0.
void pushEntered(ThreadState& ts, const SourceParticle& s, double x, double y, double z, int32_t region);

// A coordinate of an entry point pulled strictly inside [lo, hi] when rounding
// put it outside: the next double towards the other end.
inline double keepInside(double c, double lo, double hi) {
    if (c < lo) return std::nextafter(lo, hi);
    if (c > hi) return std::nextafter(hi, lo);
    return c;
}

// Index of coordinate c along an axis of n cells (boundaries b[0..n], inverse
// width iw), c known to lie in [b[0], b[n]]: one multiplication on evenly
// divided axes, else bisection for the largest i with b[i] < c (0 if none).
inline int32_t axisIndexSearch(double c, const double* b, int32_t n) {
    int32_t lo = 0, hi = n - 1;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2 + 1;
        if (c > b[mid])
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}
// axisIndexSearch's cell (a point on an inner boundary goes to the lower
// cell), found on an evenly divided axis (iw > 0) from the division and a
// check of the neighbouring boundaries instead of a search.
inline int32_t axisIndexExact(double c, const double* b, int32_t n, double iw) {
    if (!(iw > 0)) return axisIndexSearch(c, b, n);
    const double t = (c - b[0]) * iw;
    int32_t i = t >= 0.0 ? (t < n ? static_cast<int32_t>(t) : n - 1) : 0;
    while (i < n - 1 && c > b[i + 1]) ++i;
    while (i > 0 && !(c > b[i])) --i;
    return i;
}
inline int32_t axisIndex(double c, const double* b, int32_t n, double iw) {
    if (iw > 0) {
        int32_t i = static_cast<int32_t>((c - b[0]) * iw);
        if (i < 0) i = 0;
        if (i > n - 1) i = n - 1;
        return i;
    }
    return axisIndexSearch(c, b, n);
}
