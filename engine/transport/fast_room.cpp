// Room of the fast transport: per cell, a lower bound on the distance from
// the cell's faces to the nearest cell of another medium (vacuum included).
// The phantom's outer surface is not in the table: the transport takes the
// distance to it from the particle's position.
//
// The bound comes from the chessboard distance D of the cell, in cells, to the
// nearest foreign cell: two points in cells D apart along some axis are
// separated by at least the D - 1 cells between them, so by at least (D - 1)
// times the narrowest cell width.  D is
// computed by the two-pass raster distance transform with the full 3x3x3 (or
// 3x3 for the cylinder's rings and slabs) neighbourhood, where a foreign
// neighbour is at distance 1 and a same-medium neighbour passes on its own
// distance plus 1.  The passes repeat until nothing changes (one round is
// exact for this metric; the repetition only guards the bound).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/geometry.h"
#include "transport/electron_fast.h"

FastRoomTables gFastRoom = {};

namespace {
// A grid of n0 x n1 x n2 cells (index i0 + n0*(i1 + n1*i2)).
struct RoomGrid {
    int32_t n[3];
};

// One raster pass (dir = +1 forward, -1 backward) over the half-neighbourhood
// already visited.  Returns true when a distance fell.
bool rasterPass(const RoomGrid& g, const int32_t* medium, uint8_t* D, int dir) {
    bool changed = false;
    const int32_t n0 = g.n[0], n1 = g.n[1], n2 = g.n[2];
    const int32_t total = n0 * n1 * n2;
    for (int32_t step = 0; step < total; ++step) {
        const int32_t c = dir > 0 ? step : total - 1 - step;
        const int32_t i0 = c % n0, i1 = (c / n0) % n1, i2 = c / (n0 * n1);
        const int32_t mc = medium[c];
        int32_t best = D[c];
        for (int32_t d2 = -1; d2 <= 1; ++d2)
            for (int32_t d1 = -1; d1 <= 1; ++d1)
                for (int32_t d0 = -1; d0 <= 1; ++d0) {
                    // the neighbours that come before c in this pass's order
                    const int32_t lin = d0 + 3 * (d1 + 3 * d2);
                    if (lin * dir >= 0) continue;
                    const int32_t j0 = i0 + d0, j1 = i1 + d1, j2 = i2 + d2;
                    if (j0 < 0 || j1 < 0 || j2 < 0 || j0 >= n0 || j1 >= n1 || j2 >= n2) continue;
                    const int32_t nb = j0 + n0 * (j1 + n1 * j2);
                    const int32_t cand = medium[nb] != mc ? 1 : std::min<int32_t>(D[nb] + 1, FAST_ROOM_CAP);
                    best = std::min(best, cand);
                }
        if (best < D[c]) {
            D[c] = static_cast<uint8_t>(best);
            changed = true;
        }
    }
    return changed;
}

// Fills gFastRoom.cells (regions 1 ... ncell) for the grid, wmin being the
// narrowest cell width along any axis.
void buildRoom(const RoomGrid& g, double wmin) {
    const int32_t total = g.n[0] * g.n[1] * g.n[2];
    const int32_t* medium = gRegions.regionMedium.data() + 1;
    std::vector<uint8_t>& cells = gFastRoom.cells;
    cells.assign(static_cast<size_t>(total) + 1, static_cast<uint8_t>(FAST_ROOM_CAP));
    cells[0] = 1;  // outside: no room
    uint8_t* D = cells.data() + 1;
    for (int round = 0; round < FAST_ROOM_MAX_ROUNDS; ++round) {
        const bool a = rasterPass(g, medium, D, 1);
        const bool b = rasterPass(g, medium, D, -1);
        if (!a && !b) break;
        if (round == FAST_ROOM_MAX_ROUNDS - 1) std::fill(cells.begin(), cells.end(), 1);  // not settled: no room
    }
    for (int32_t c = 0; c < total; ++c)
        if (medium[c] < 0) D[c] = 1;
    gFastRoom.cellWidth = wmin;
}

// Narrowest cell of an axis with boundaries b[0..n].
double narrowest(const double* b, int32_t n) {
    double w = b[1] - b[0];
    for (int32_t i = 1; i < n; ++i) w = std::min(w, b[i + 1] - b[i]);
    return w;
}
}  // namespace

void initFastRoom() {
    freeFastRoom();
    const RegionTables& reg = gRegions;
    // Without the region tables of a phantom there is nothing to build: the
    // steps are then all short ones.
    if (reg.nreg <= 0 || reg.nreg != gPhantom.nCells || reg.regionMedium.size() != static_cast<size_t>(reg.nreg) + 1)
        return;
    for (int32_t m = 0; m < MAX_MEDIA; ++m) gFastRoom.invMinDensity[m] = 0.0;
    for (int32_t r = 1; r <= reg.nreg; ++r) {
        const int32_t m = reg.regionMedium[r];
        if (m < 0) continue;
        const double inv = 1.0 / reg.regionDensity[r];
        if (inv > gFastRoom.invMinDensity[m]) gFastRoom.invMinDensity[m] = inv;
    }
    if (gPhantom.kind == PHANTOM_CYLINDER) {
        const CylinderPhantom& c = gCylinderPhantom;
        const RoomGrid g{{c.nr, c.nz, 1}};
        buildRoom(g, std::min(narrowest(c.rb, c.nr), narrowest(c.zb, c.nz)));
    } else {
        const VoxelPhantom& v = gVoxelPhantom;
        const RoomGrid g{{v.nx, v.ny, v.nz}};
        buildRoom(g, std::min({narrowest(v.xb, v.nx), narrowest(v.yb, v.ny), narrowest(v.zb, v.nz)}));
    }
}

void freeFastRoom() {
    std::vector<uint8_t>().swap(gFastRoom.cells);
    gFastRoom.cellWidth = 0.0;
    for (int32_t m = 0; m < MAX_MEDIA; ++m) gFastRoom.invMinDensity[m] = 0.0;
}

double distToSurface(const Particle& p) {
    if (gPhantom.kind == PHANTOM_CYLINDER) {
        const CylinderPhantom& c = gCylinderPhantom;
        const double r = std::sqrt(p.x * p.x + p.y * p.y);
        return std::min({c.rb[c.nr] - r, p.z - c.zb[0], c.zb[c.nz] - p.z});
    }
    const VoxelPhantom& v = gVoxelPhantom;
    return std::min(
        {p.x - v.xb[0], v.xb[v.nx] - p.x, p.y - v.yb[0], v.yb[v.ny] - p.y, p.z - v.zb[0], v.zb[v.nz] - p.z});
}

void initTransportTables() {
    initFastRoom();
}
void freeTransportTables() {
    freeFastRoom();
}
