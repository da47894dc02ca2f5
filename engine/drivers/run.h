// The engine's set-up of a calculation, in its one order, and the release of
// what it built, in the reverse order.  Every calculation (and every host or
// backend that runs one) goes through these: phantom, interaction data, the
// source's step (spectrum, phase space, field), region tables and cut-offs,
// the transport model and its run tables, variance reduction; then the tables
// are live.  What the run built is released by its RunScope.
#pragma once

#include <cstdint>

#include "context/context.h"
#include "data/data.h"
#include "sources/sources.h"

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

// What one run builds beside the engine tables, and the release of all of it,
// exactly once, on every way out of the run (finished, stopped by the host,
// failed): the spectrum, the phase space records and, when they are live, the
// engine tables.  A host opens one scope around each run and sets the run up
// into it.
struct RunScope {
    Spectrum spectrum{};
    PhspFile phsp{};

    RunScope() = default;
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    ~RunScope();
};

// The set-up steps after the phantom: interaction data, the source's step
// (setUpRunSource, into the scope's records), region tables, the transport
// model the "transport mode" item names and its run tables, variance
// reduction; then gTablesLive is set.
void setUpRunTables(const RunSourceArgs& source, RunScope& run);
// The phantom's set-up, then setUpRunTables.
void setUpVoxelRun(const VoxelRunPhantom& phantom, const RunSourceArgs& source, RunScope& run);
void setUpCylinderRun(const CylinderRunPhantom& phantom, const RunSourceArgs& source, RunScope& run);

// Releases every table the set-up steps built, in the reverse order (the
// transport model's run tables, the region tables, the interaction data), puts
// the standard transport model back and clears gTablesLive.  Safe after a
// set-up that failed part way and when nothing was built.  Called by RunScope.
void freeEngineTables();
