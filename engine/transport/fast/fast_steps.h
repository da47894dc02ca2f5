// The steps of the fast charged-particle transport, shared by its loop and by
// the track pool that records and replays them: the choice of a step in mass
// path, the straight walk through the cells of one medium and the random-hinge
// deflection of a whole step.
#pragma once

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
// No step is longer than this many widths of the phantom's narrowest cell.
// The random hinge gets the mean and spread of a step's displacement right,
// but not their finer shape: a hinge late in the step carries the electron
// straight on, so that over steps much longer than the scoring cells too many
// electrons go deep (1 MeV electrons on aluminium scored in slabs of 2 % of
// their range: 20-35 % too much energy at 1.1 ranges with steps of 10-25 % of
// the energy, and the level 0.6-1.1 % above the standard transport's).
// Bounding the step by the resolution keeps that error below the cell size,
// which is what the dose can show; in 5 mm cells the bound hardly ever acts.
constexpr double FAST_STEP_CELLS = 2.0;
// That bound never makes a step lose less than this fraction of the energy,
// so that cells of any thinness or lightness leave the number of steps finite.
constexpr double FAST_MIN_LOSS_FRACTION = 0.01;

// Longest mass path of a step from p's cell: FAST_STEP_CELLS widths of the
// narrowest cell at the density of p's cell (no bound without room tables).
double fastStepCap(const Particle& p);

// Range of kinetic energy T (ln T, bin i) down to the lowest grid energy, cm
// at the reference density (the longest path the particle can still go).
double rangeOf(int m, int charge, int i, double T, double lnT);

// Moves the top particle p straight on over mass path `mass` in medium m,
// scoring `rate` MeV per unit mass path in every cell it crosses.  `done`
// receives the mass path travelled.  Returns true when the whole of it was
// travelled; false when the particle reached a cell of another medium (or left
// the phantom): it then stands on that face and belongs to the new cell.
bool walkMassPath(ThreadState& ts, Particle* p, int m, double mass, double rate, double& done);

// A step: the energy lost and its mass path, and whether it ends at the next
// discrete event or at the cut-off.
struct FastStep {
    double dE, s;
    bool toEvent, stops;
};

// The step from kinetic energy T (ln T, bin i) in medium m losing at most
// `fraction` of T: shortened to the next discrete event (N mean free paths in
// energy-loss space at the bound sigma0), to the cut-off Tcut, to the
// angular model's step-size table and to the mass path `cap`.
FastStep chooseStep(int m, int charge, int i, double T, double lnT, double Tcut, double N, double sigma0,
                    double fraction, double cap);

// Random-hinge deflection of a whole step of mass path s (cm at the medium's
// reference density) in medium m, starting at kinetic energy T and losing dE
// on the way: the polar angle of the multiple-scattering distribution of the
// step, evaluated at the step's mean energy.
void fastStepDeflection(ThreadState& ts, int32_t m, int32_t charge, double T, double dE, double s, double& cosT,
                        double& sinT);
