// Fast charged-particle transport: long condensed-history steps measured in
// mass path, which cross faces between cells of the same medium without
// stopping, with one random-hinge deflection per step.  Selected by the input
// item "transport mode" = "fast"; the same interaction data, cut-offs and
// discrete-event samplers as the standard transport.
#pragma once

#include <vector>

#include "transport/transport.h"

// Largest fraction of the kinetic energy lost in a step near a change of
// medium (every step is also kept within the multiple-scattering model's
// step-size table).  Depth doses
// in a medium hardly change up to 25 %, but near a face into vacuum or
// another medium such long steps let too many slow electrons back out
// (0.35 % of the energy of 1 MeV electrons, 0.7 % at 0.5 MeV); at 10 % the
// energy leaving agrees with the standard transport within 0.1 %.
constexpr double FAST_MAX_LOSS_FRACTION = 0.10;
// Largest fraction lost in a step that cannot reach a cell of another medium
// or the phantom's surface (its length, at the medium's lowest density, is
// within the room around the particle): inside one medium the depth doses
// do not change with steps this long.
constexpr double FAST_LONG_LOSS_FRACTION = 0.25;
// A long step is taken where the room around the particle is at least this
// many times its length (once its length was not enough: the energy leaving
// 1 MeV electrons on water fell by a further 0.05 %).
constexpr double FAST_ROOM_MARGIN = 2.0;
constexpr int32_t FAST_ROOM_CAP = 255;  // largest cell distance kept (one byte per cell)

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
// Distance from p (inside the phantom) to the phantom's outer surface.
double distToSurface(const Particle& p);
// Kinetic energy (MeV) below which an electron or positron whose range is
// shorter than the distance to the nearest face of its cell deposits its
// energy there at once (it cannot leave the cell).
constexpr double FAST_LOCAL_DEPOSIT_ENERGY = 1.0;

// Fast condensed-history loop of the top electron or positron; returns after
// every discrete event, absorption or escape (like transportElectron).
void transportElectronFast(ThreadState& ts);

// Random-hinge deflection of a whole step of mass path s (cm at the medium's
// reference density) in medium m, starting at kinetic energy T and losing dE
// on the way: the polar angle of the multiple-scattering distribution of the
// step, evaluated at the step's mean energy.
void fastStepDeflection(ThreadState& ts, int32_t m, int32_t charge, double T, double dE, double s, double& cosT,
                        double& sinT);
