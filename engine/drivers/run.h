// The engine's set-up of a calculation, in its one order, and the release of
// what it built, in the reverse order.  Every calculation (and every host or
// backend that runs one) goes through these: phantom, interaction data, the
// source's steps that need the data, region tables and cut-offs, the transport
// model and its run tables, variance reduction; then the tables are live.
#pragma once

#include <cstdint>

#include "context/context.h"
#include "data/data.h"

// A voxel phantom over the caller's arrays (used in place for the whole run).
struct VoxelRunPhantom {
    int32_t nmed;
    const char (*names)[MXMEDNAME];
    int32_t nx, ny, nz;
    const double *xb, *yb, *zb;
    const int32_t* material;
    const double* density;
};

// A cylinder of one medium over the caller's arrays (cell i + rings * k).
struct CylinderRunPhantom {
    const char* medium;
    int32_t rings, slabs;
    const double *rb, *zb;
    const int32_t* cellMedia;
    const double* cellDensities;
};

// A step of the source that needs the interaction data and comes before the
// region tables (the spectrum and the check of its energies against the data).
using RunDataStep = void (*)(void* user);

// The set-up steps after the phantom: interaction data, `afterData` (may be
// null), region tables, the transport model the "transport mode" item names
// and its run tables, variance reduction; then gTablesLive is set.
void setUpRunTables(RunDataStep afterData, void* user);
// The phantom's set-up, then setUpRunTables.
void setUpVoxelRun(const VoxelRunPhantom& phantom, RunDataStep afterData, void* user);
void setUpCylinderRun(const CylinderRunPhantom& phantom);

// Releases every table the set-up steps built, in the reverse order (the
// transport model's run tables, the region tables, the interaction data), puts
// the standard transport model back and clears gTablesLive.  Safe after a
// set-up that failed part way and when nothing was built.
void freeEngineTables();
