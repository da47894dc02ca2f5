// Fast charged-particle transport: long condensed-history steps measured in
// mass path, which cross faces between cells of the same medium without
// stopping, with one random-hinge deflection per step.  Selected by the input
// item "transport mode" = "fast"; the same interaction data, cut-offs and
// discrete-event samplers as the standard transport.
#pragma once

#include "transport/transport.h"

// Largest fraction of the kinetic energy lost in one step (the step is also
// kept within the multiple-scattering model's step-size table).  Depth doses
// in a medium hardly change up to 25 %, but near a face into vacuum or
// another medium such long steps let too many slow electrons back out
// (0.35 % of the energy of 1 MeV electrons, 0.7 % at 0.5 MeV); at 10 % the
// energy leaving agrees with the standard transport within 0.1 %.
constexpr double FAST_MAX_LOSS_FRACTION = 0.10;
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
