// The fast transport's room table: per cell, how far the nearest cell of
// another medium (or the phantom's surface) lies, and the lowest density on
// the way there, which decide where long steps and replayed tracks may go.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "geometry/geometry.h"

// The room of one cell: the chessboard distance D, in cells, to the nearest
// cell of another room class (vacuum included), capped, so that (D - 1) *
// cellWidth is a lower bound on the distance from the cell's faces to that
// cell; and the density level (FAST_FLOOR_*, g/cm^3) at or below the lowest
// density of the connected cells of its room class around it, which include
// every cell within its room.
struct RoomCell {
    uint8_t distance, floor;
};

// Run table of the fast mode, built on the calling thread after the region
// tables and released with the engine tables.
struct FastRoomTables {
    // Per region (0 ... nreg), the two side by side so that one fetch brings
    // both.  Empty when not built (then every step is a short one).
    std::vector<RoomCell> cells;
    double cellWidth;                       // narrowest cell width of the phantom, cm
    double invMinDensity[MAX_MEDIA];        // 1 / the lowest relative density of each medium's regions
    double typicalDensity[MAX_MEDIA];       // a density at or below that of 99 % of each medium's regions
    double invFloorDensity[UINT8_MAX + 1];  // 1 / the density of each level, cm^3/g
    double refDensity[MAX_MEDIA];           // each medium's reference density, g/cm^3
};
extern FastRoomTables gFastRoom;

// Builds gFastRoom for the phantom and region tables of the run.
void initFastRoom();
// Releases gFastRoom.
void freeFastRoom();

// Density levels of the floors: level L stands for the relative density
// exp(FAST_FLOOR_LN_LOW + L * FAST_FLOOR_LN_STEP), 1e-4 to about 34 in steps
// of 5 %; a density is kept as the level at or below it.
constexpr double FAST_FLOOR_LN_LOW = -9.210340371976184;  // ln 1e-4
constexpr double FAST_FLOOR_LN_STEP = 0.05;
inline uint8_t densityLevel(double rho) {
    const double l = std::floor((std::log(rho) - FAST_FLOOR_LN_LOW) / FAST_FLOOR_LN_STEP);
    return static_cast<uint8_t>(std::clamp(l, 0.0, static_cast<double>(UINT8_MAX)));
}

// 1 / the lowest density within the room of `region` (of medium m): the
// room's own floor where the table has one (or the medium's lowest, when the
// level's rounding down would put the floor below that), else the medium's
// lowest.
inline double invRoomDensity(int32_t region, int32_t m) {
    const std::vector<RoomCell>& cells = gFastRoom.cells;
    const double medium = gFastRoom.invMinDensity[m];
    return static_cast<size_t>(region) < cells.size()
               ? std::min(gFastRoom.refDensity[m] * gFastRoom.invFloorDensity[cells[region].floor], medium)
               : medium;
}
// Room beyond the faces of `region` before another medium (0 without the table).
inline double roomOf(int32_t region) {
    const std::vector<RoomCell>& cells = gFastRoom.cells;
    return static_cast<size_t>(region) < cells.size() ? (cells[region].distance - 1) * gFastRoom.cellWidth : 0.0;
}

// Whether a mass path `path` from p (in medium m, toFace from the nearest face
// of its cell) stays clear of any other room class and of the phantom's
// surface, at the lowest density it can meet in the room.
inline bool roomForMassPath(const Particle& p, int32_t m, double path, double toFace) {
    const double reach = path * invRoomDensity(p.region, m);
    return reach <= toFace + roomOf(p.region) && reach <= distToSurface(p);
}
