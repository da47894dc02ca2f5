// Room of the fast transport: per cell, a lower bound on the distance from
// the cell's faces to the nearest cell of another room class (below; vacuum
// included), and the lowest density within that distance.
// The phantom's outer surface is not in the table: the transport takes the
// distance to it from the particle's position.
//
// The bound comes from the chessboard distance D of the cell, in cells, to the
// nearest foreign cell: two points in cells D apart along some axis are
// separated by at least the D - 1 cells between them, so by at least (D - 1)
// times the narrowest cell width.  D is computed by the two-pass raster
// distance transform with the full 3x3x3 (or 3x3 for the cylinder's rings and
// slabs) neighbourhood, where a foreign neighbour is at distance 1 and a
// same-medium neighbour passes on its own distance plus 1.  One forward and
// one backward pass give the exact distance for this metric: the straight
// chessboard path from a cell to its nearest foreign cell is monotone along
// every axis and runs through cells of the cell's own medium.  D is kept in
// one byte per cell, capped (a lower D only shortens the room).
//
// Media of alike composition and density (a CT's water and muscle) count as
// one for the room: an electron's track in mass path is the same on both
// sides of the face between them, so that long steps near such a face give
// what long steps inside one medium give; the face still ends a step or a
// replayed track, and the electron goes on in the medium beyond.  Without
// that, the 20 HU noise of a CT, which turns about one voxel in a thousand of
// soft tissue into muscle, takes the room of every voxel within a few cells
// of each of them.
//
// The room is crossed in mass path: a step's reach is its mass path over the
// lowest density it can meet.  Every cell within D - 1 of a cell (the room)
// is of the cell's room class and connected to it through such cells, so the
// lowest density of the cell's connected component of its class bounds
// the densities within the room from below.  That floor, rather than the
// lowest density of the medium anywhere, keeps a few noise voxels of a CT
// that fall into a medium at the edge of its density range (air voxels
// taken for lung, at a quarter of the lung's density) from lengthening every
// reach in that medium.  The components are found by union-find over the
// 26-neighbourhood, whose nodes are runs of cells of one class along x (a CT
// has a few per row): a run joins the runs of its class in the rows before
// it that reach to within one cell of it along x.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/geometry.h"
#include "transport/fast/fast_room.h"
#include "transport/tables.h"

FastRoomTables gFastRoom = {};

namespace {
constexpr int32_t FAST_ROOM_CAP = 255;  // largest cell distance kept (one byte per cell)

// A grid of n0 x n1 x n2 cells (index i0 + n0*(i1 + n1*i2)).
struct RoomGrid {
    int32_t n[3];
};

// The room class of each cell's medium, vacuum (-1) included: kind(c) is
// class[medium[c] + 1].
struct RoomKinds {
    const int32_t* medium;
    int32_t klass[MAX_MEDIA + 1];
    int32_t operator[](int32_t c) const { return klass[medium[c] + 1]; }
};

// Largest relative differences of the quantities per unit mass that make two
// media alike for the room, over 0.3-10 MeV: restricted stopping power,
// discrete cross section, and the multiple-scattering constants; and of
// their typical densities in the phantom.
constexpr double ALIKE_STOPPING = 0.02;
constexpr double ALIKE_DISCRETE = 0.10;
constexpr double ALIKE_SCATTERING = 0.10;
constexpr double ALIKE_DENSITY = 0.25;

bool within(double a, double b, double tolerance) {
    return std::abs(a - b) <= tolerance * std::max(std::abs(a), std::abs(b));
}

// Whether media a and b (with typical densities rhoA, rhoB in g/cm^3) are
// alike for the room.
bool alikeMedia(int32_t a, int32_t b, double rhoA, double rhoB) {
    const RegionTables& reg = gRegions;
    const ChargedTables& ct = gChargedTables;
    const double ra = gMedia.media[a].rho, rb = gMedia.media[b].rho;
    if (reg.ecut(a) != reg.ecut(b) || reg.pcut(a) != reg.pcut(b) || !within(rhoA, rhoB, ALIKE_DENSITY)) return false;
    if (!within(ct.moliereBc[a] / ra, ct.moliereBc[b] / rb, ALIKE_SCATTERING) ||
        !within(ct.moliereChiCc[a] / ra, ct.moliereChiCc[b] / rb, ALIKE_SCATTERING))
        return false;
    constexpr int32_t POINTS = 16;
    const double top = std::min({10.0, gMedia.media[a].eUpperEnergy - RM, gMedia.media[b].eUpperEnergy - RM});
    for (int32_t j = 0; j < POINTS; ++j) {
        const double lnT = std::log(0.3) + j * (std::log(top) - std::log(0.3)) / (POINTS - 1);
        const int32_t ia = chargedBin(a, lnT), ib = chargedBin(b, lnT);
        if (!within(eTableAt(ct.eStopPower, a, ia, lnT) / ra, eTableAt(ct.eStopPower, b, ib, lnT) / rb,
                    ALIKE_STOPPING) ||
            !within(eTableAt(ct.eDiscreteXsec, a, ia, lnT) / ra, eTableAt(ct.eDiscreteXsec, b, ib, lnT) / rb,
                    ALIKE_DISCRETE))
            return false;
    }
    return true;
}

// What a neighbour offers a cell in a raster pass: 1 if it is of another
// room class, else its own distance plus 1 (capped).
inline uint8_t offer(uint8_t kind, uint8_t neighbourKind, uint8_t neighbourD) {
    return kind != neighbourKind ? 1 : static_cast<uint8_t>(neighbourD + (neighbourD < FAST_ROOM_CAP));
}

// The offers of a whole row of n0 cells (kinds k, distances d) from another
// row (kinds kn, distances dn) with neighbours at x + dx, dx = -1, 0, 1.
void offerRow(const uint8_t* __restrict k, uint8_t* __restrict d, const uint8_t* __restrict kn,
              const uint8_t* __restrict dn, int32_t n0) {
    for (int32_t dx = -1; dx <= 1; ++dx) {
        const int32_t lo = std::max(0, -dx), hi = std::min(n0, n0 - dx);
        for (int32_t i = lo; i < hi; ++i) d[i] = std::min(d[i], offer(k[i], kn[i + dx], dn[i + dx]));
    }
}

// One raster pass (dir = +1 forward, -1 backward): each cell takes the
// smallest distance its neighbours already visited in this pass offer, row
// by row along x: first those of the rows before (the row before in its
// plane and the three rows around it in the plane before), whole rows at
// once, then the cell before it in its row.
void rasterPass(const RoomGrid& g, const uint8_t* kind, uint8_t* D, int dir) {
    const int32_t n0 = g.n[0], n1 = g.n[1], n2 = g.n[2];
    for (int32_t s2 = 0; s2 < n2; ++s2) {
        const int32_t i2 = dir > 0 ? s2 : n2 - 1 - s2;
        for (int32_t s1 = 0; s1 < n1; ++s1) {
            const int32_t i1 = dir > 0 ? s1 : n1 - 1 - s1;
            const int32_t row = n0 * (i1 + n1 * i2);
            const auto fromRow = [&](int32_t j1, int32_t j2) {
                const int32_t other = n0 * (j1 + n1 * j2);
                if (j1 >= 0 && j1 < n1 && j2 >= 0 && j2 < n2)
                    offerRow(kind + row, D + row, kind + other, D + other, n0);
            };
            fromRow(i1 - dir, i2);
            for (int32_t d1 = -1; d1 <= 1; ++d1) fromRow(i1 + d1, i2 - dir);
            const uint8_t* k = kind + row;
            uint8_t* d = D + row;
            if (dir > 0)
                for (int32_t i = 1; i < n0; ++i) d[i] = std::min(d[i], offer(k[i], k[i - 1], d[i - 1]));
            else
                for (int32_t i = n0 - 2; i >= 0; --i) d[i] = std::min(d[i], offer(k[i], k[i + 1], d[i + 1]));
        }
    }
}

// Root of node c, halving the path on the way.
int32_t findRoot(std::vector<int32_t>& parent, int32_t c) {
    while (parent[c] != c) {
        parent[c] = parent[parent[c]];
        c = parent[c];
    }
    return c;
}

// Joins the components of nodes a and b (the lower root leads).
void unite(std::vector<int32_t>& parent, int32_t a, int32_t b) {
    const int32_t ra = findRoot(parent, a), rb = findRoot(parent, b);
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
}

// Runs of cells of one room class along x, the nodes of the union-find: run
// r covers cells start[r] ... start[r + 1] - 1 (start ends with the number of
// cells); the runs of row i1 + n1 * i2 are first[row] ... first[row + 1] - 1.
struct RoomRuns {
    std::vector<int32_t> start, first;
};

RoomRuns roomRuns(const RoomGrid& g, const uint8_t* kind) {
    const int32_t n0 = g.n[0], rows = g.n[1] * g.n[2];
    size_t changes = 0;  // counted first, so that a grid of many short runs takes no more than it needs
    for (int32_t c = 1; c < rows * n0; ++c) changes += kind[c] != kind[c - 1];
    RoomRuns runs;
    runs.first.reserve(static_cast<size_t>(rows) + 1);
    runs.start.reserve(changes + static_cast<size_t>(rows) + 1);
    for (int32_t row = 0; row < rows; ++row) {
        runs.first.push_back(static_cast<int32_t>(runs.start.size()));
        const int32_t c0 = row * n0;
        runs.start.push_back(c0);
        for (int32_t c = c0 + 1; c < c0 + n0; ++c)
            if (kind[c] != kind[c - 1]) runs.start.push_back(c);
    }
    runs.first.push_back(static_cast<int32_t>(runs.start.size()));
    runs.start.push_back(rows * n0);
    return runs;
}

// Joins the runs of row a with the runs of the same class in row b that
// touch them, diagonally included (cells x and x +- 1).
void joinRows(const RoomRuns& runs, const uint8_t* kind, int32_t a, int32_t b, int32_t n0,
              std::vector<int32_t>& parent) {
    const int32_t* S = runs.start.data();
    const int32_t shift = (b - a) * n0, endB = runs.first[b + 1];
    int32_t rb = runs.first[b];
    for (int32_t ra = runs.first[a]; ra < runs.first[a + 1]; ++ra) {
        while (rb < endB && S[rb + 1] - shift < S[ra]) ++rb;  // ends before the cell left of the run
        for (int32_t r = rb; r < endB && S[r] - shift <= S[ra + 1]; ++r)
            if (kind[S[r]] == kind[S[ra]]) unite(parent, ra, r);
    }
}

// The components of the room classes over the 26-neighbourhood, as a parent
// per run: each row's runs join those of the rows before it (the row before
// in its plane and the three rows around it in the plane before).
std::vector<int32_t> joinComponents(const RoomGrid& g, const uint8_t* kind, const RoomRuns& runs) {
    const int32_t n0 = g.n[0], n1 = g.n[1], n2 = g.n[2];
    std::vector<int32_t> parent(runs.start.size() - 1);
    for (size_t r = 0; r < parent.size(); ++r) parent[r] = static_cast<int32_t>(r);
    for (int32_t i2 = 0; i2 < n2; ++i2)
        for (int32_t i1 = 0; i1 < n1; ++i1) {
            const int32_t row = i1 + n1 * i2;
            if (i1 > 0) joinRows(runs, kind, row, row - 1, n0, parent);
            for (int32_t j1 = std::max(0, i1 - 1); i2 > 0 && j1 <= std::min(n1 - 1, i1 + 1); ++j1)
                joinRows(runs, kind, row, j1 + n1 * (i2 - 1), n0, parent);
        }
    return parent;
}

// The density level (FAST_FLOOR_*) of each cell (0 for vacuum and for cells
// without density); neighbours of equal density, as in uniform parts of a
// phantom, share one logarithm.
std::vector<uint8_t> cellLevels(int32_t total) {
    const int32_t* medium = gRegions.regionMedium.data() + 1;
    const double* density = gRegions.regionDensity.data() + 1;
    std::vector<uint8_t> level(static_cast<size_t>(total));
    double last = -1.0;
    uint8_t lastLevel = 0;
    for (int32_t c = 0; c < total; ++c) {
        if (medium[c] < 0 || density[c] <= 0.0) {
            level[c] = 0;
            continue;
        }
        const double rho = density[c] * gMedia.media[medium[c]].rho;
        if (rho != last) lastLevel = densityLevel(last = rho);
        level[c] = lastLevel;
    }
    return level;
}

// Each medium's typical density in the phantom, g/cm^3: the level at or
// below the density of 99 % of its cells (gFastRoom.typicalDensity takes it
// relative to the medium's reference density).
void typicalDensities(const std::vector<uint8_t>& level, double out[MAX_MEDIA]) {
    const int32_t* medium = gRegions.regionMedium.data() + 1;
    const double* density = gRegions.regionDensity.data() + 1;
    std::vector<int64_t> histogram(static_cast<size_t>(MAX_MEDIA) * (UINT8_MAX + 1), 0);
    for (size_t c = 0; c < level.size(); ++c)
        if (medium[c] >= 0 && density[c] > 0.0)
            ++histogram[static_cast<size_t>(medium[c]) * (UINT8_MAX + 1) + level[c]];
    for (int32_t m = 0; m < MAX_MEDIA; ++m) {
        const int64_t* h = histogram.data() + static_cast<size_t>(m) * (UINT8_MAX + 1);
        int64_t count = 0, seen = 0;
        for (int32_t l = 0; l <= UINT8_MAX; ++l) count += h[l];
        int32_t l = 0;
        while (l < UINT8_MAX && (seen += h[l]) * 100 < count) ++l;
        out[m] = count > 0 ? std::exp(FAST_FLOOR_LN_LOW + l * FAST_FLOOR_LN_STEP) : 0.0;
        gFastRoom.typicalDensity[m] = m < gMedia.nmed && count > 0 ? out[m] / gMedia.media[m].rho : 0.0;
    }
}

// Fills the floors of gFastRoom.cells (regions 1 ... ncell): the lowest
// level of each cell's component of its room class, gathered per run, then
// at the component's root, and spread back.
void buildFloors(const RoomGrid& g, const uint8_t* kind, const std::vector<uint8_t>& level) {
    const RoomRuns runs = roomRuns(g, kind);
    std::vector<int32_t> parent = joinComponents(g, kind, runs);
    const int32_t nruns = static_cast<int32_t>(parent.size());
    const int32_t* S = runs.start.data();
    std::vector<uint8_t> low(parent.size());
    for (int32_t r = 0; r < nruns; ++r) low[r] = *std::min_element(level.begin() + S[r], level.begin() + S[r + 1]);
    for (int32_t r = 0; r < nruns; ++r) {
        const int32_t root = findRoot(parent, r);
        low[root] = std::min(low[root], low[r]);
    }
    RoomCell* F = gFastRoom.cells.data() + 1;
    for (int32_t r = 0; r < nruns; ++r) {
        const uint8_t floor = low[findRoot(parent, r)];
        for (int32_t c = S[r]; c < S[r + 1]; ++c) F[c].floor = floor;
    }
    for (int32_t l = 0; l <= UINT8_MAX; ++l)
        gFastRoom.invFloorDensity[l] = std::exp(-(FAST_FLOOR_LN_LOW + l * FAST_FLOOR_LN_STEP));
}

// The room classes: each medium joins the first earlier medium that leads a
// class and is alike, else leads its own.
RoomKinds roomKinds(const double typical[MAX_MEDIA]) {
    RoomKinds k{gRegions.regionMedium.data() + 1, {}};
    k.klass[0] = -1;  // vacuum
    for (int32_t m = 0; m < MAX_MEDIA; ++m) {
        k.klass[m + 1] = m;
        for (int32_t lead = 0; lead < m && m < gMedia.nmed; ++lead)
            if (k.klass[lead + 1] == lead && typical[lead] > 0.0 && typical[m] > 0.0 &&
                alikeMedia(lead, m, typical[lead], typical[m])) {
                k.klass[m + 1] = lead;
                break;
            }
#ifdef TESSUL_FAST_COUNTERS
        if (m < gMedia.nmed)
            tslPrint("room class of medium %d: %d (typical %.3f g/cm3)\n", m, k.klass[m + 1], typical[m]);
#endif
    }
    return k;
}

// Each cell's room class as one byte: 0 for vacuum, class k as k + 1.
std::vector<uint8_t> kindBytes(const RoomKinds& kinds, int32_t total) {
    std::vector<uint8_t> kind(static_cast<size_t>(total));
    for (int32_t c = 0; c < total; ++c) kind[c] = static_cast<uint8_t>(kinds[c] + 1);
    return kind;
}

// Fills the distances of gFastRoom.cells (regions 1 ... ncell) for the
// grid, wmin being the narrowest cell width along any axis.
void buildRoom(const RoomGrid& g, const uint8_t* kind, double wmin) {
    const int32_t total = g.n[0] * g.n[1] * g.n[2];
    std::vector<uint8_t> D(static_cast<size_t>(total), static_cast<uint8_t>(FAST_ROOM_CAP));
    rasterPass(g, kind, D.data(), 1);
    rasterPass(g, kind, D.data(), -1);
    std::vector<RoomCell>& cells = gFastRoom.cells;
    cells.assign(static_cast<size_t>(total) + 1, RoomCell{1, 0});  // region 0, outside: no room
    for (int32_t c = 0; c < total; ++c) cells[c + 1].distance = kind[c] == 0 ? 1 : D[c];
    gFastRoom.cellWidth = wmin;
}
// gFastRoom.invMinDensity: 1 / the lowest relative density of each medium's
// regions (relative densities are never negative; one of 0 makes it
// infinite), 0 for a medium without regions.
void inverseLowestDensities() {
    const RegionTables& reg = gRegions;
    double lowest[MAX_MEDIA];
    std::fill(lowest, lowest + MAX_MEDIA, HUGE_VAL);
    for (int32_t r = 1; r <= reg.nreg; ++r) {
        const int32_t m = reg.regionMedium[r];
        if (m >= 0 && reg.regionDensity[r] < lowest[m]) lowest[m] = reg.regionDensity[r];  // seldom stores
    }
    for (int32_t m = 0; m < MAX_MEDIA; ++m) {
        gFastRoom.invMinDensity[m] = lowest[m] < HUGE_VAL ? 1.0 / lowest[m] : 0.0;
        gFastRoom.refDensity[m] = m < gMedia.nmed ? gMedia.media[m].rho : 0.0;
    }
}
}  // namespace

void initFastRoom() {
    freeFastRoom();
    const RegionTables& reg = gRegions;
    // Without the region tables of a phantom there is nothing to build: the
    // steps are then all short ones.
    if (reg.nreg <= 0 || reg.nreg != gPhantom.nCells || reg.regionMedium.size() != static_cast<size_t>(reg.nreg) + 1)
        return;
    inverseLowestDensities();
    const CellGrid grid = cellGrid();
    const RoomGrid g{{grid.n[0], grid.n[1], grid.n[2]}};
    const int32_t total = g.n[0] * g.n[1] * g.n[2];
    const std::vector<uint8_t> level = cellLevels(total);
    double typical[MAX_MEDIA];
    typicalDensities(level, typical);
    const std::vector<uint8_t> kind = kindBytes(roomKinds(typical), total);
    buildRoom(g, kind.data(), grid.narrowestWidth);
    buildFloors(g, kind.data(), level);
}

void freeFastRoom() {
    std::vector<RoomCell>().swap(gFastRoom.cells);
    gFastRoom.cellWidth = 0.0;
    for (int32_t m = 0; m < MAX_MEDIA; ++m) gFastRoom.invMinDensity[m] = gFastRoom.typicalDensity[m] = 0.0;
}
