// The fast transport's room table: per cell, how far the nearest cell of
// another medium (or the phantom's surface) lies, which decides where long
// steps and replayed tracks may go.
#pragma once

#include <vector>

#include "transport/fast_steps.h"

// Run table of the fast mode, built on the calling thread after the region
// tables and released with the engine tables.
struct FastRoomTables {
    // Per region (0 ... nreg): chessboard distance D, in cells, to the nearest
    // cell of another medium (vacuum included), capped; (D - 1) * cellWidth is
    // a lower bound on the distance from the region's faces to that cell.
    // Empty when not built (then every step is a short one).
    std::vector<uint8_t> cells;
    double cellWidth;                 // narrowest cell width of the phantom, cm
    double invMinDensity[MAX_MEDIA];  // 1 / the lowest relative density of each medium's regions
};
extern FastRoomTables gFastRoom;

// Builds gFastRoom for the phantom and region tables of the run.
void initFastRoom();
// Releases gFastRoom.
void freeFastRoom();
// Room beyond the faces of `region` before another medium (0 without the table).
inline double roomOf(int32_t region) {
    const std::vector<uint8_t>& cells = gFastRoom.cells;
    return static_cast<size_t>(region) < cells.size() ? (cells[region] - 1) * gFastRoom.cellWidth : 0.0;
}

// Longest mass path of a step from p's cell: FAST_STEP_CELLS widths of the
// narrowest cell at the density of p's cell (no bound without room tables).
double fastStepCap(const Particle& p);
