// Fast charged-particle transport: long condensed-history steps measured in
// mass path, which cross faces between cells of the same medium without
// stopping, with one random-hinge deflection per step.  Selected by the input
// item "transport mode" = "fast" (gFastTransport); the same interaction data,
// cut-offs and discrete-event samplers as the standard transport.
#pragma once

#include "transport/transport.h"

// Kinetic energy (MeV) below which an electron or positron whose range is
// shorter than the distance to the nearest face of its cell deposits its
// energy there at once (it cannot leave the cell).
constexpr double FAST_LOCAL_DEPOSIT_ENERGY = 1.0;

// The fast model's record of a history, in ts.model.flags: whether its source
// particle is a photon (the track pool's short-step tracks serve only those)
// and whether that photon has been split.
constexpr uint32_t FAST_PHOTON_HISTORY = 1u;
constexpr uint32_t FAST_SOURCE_SPLIT = 2u;
inline bool fastPhotonHistory(const ThreadState& ts) {
    return (ts.model.flags & FAST_PHOTON_HISTORY) != 0;
}

// Fast condensed-history loop of the top electron or positron; returns after
// every discrete event, absorption or escape (like transportElectron).
void transportElectronFast(ThreadState& ts);
