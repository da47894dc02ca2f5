// Particle state: the particle records, the per-thread stack and geometry
// cache, the per-thread state every history runs with, and the primary
// particle a source makes.  Geometry, sources and transport all work on these
// records; this header sits below all three and knows none of them.
#pragma once

#include <cstdint>

#include "context/context.h"

constexpr int MXSTACK = 10000;  // particle stack entries per thread

// One stack entry.  For charged particles `energy` is the total energy.
struct Particle {
    double x, y, z;  // position, cm, phantom frame
    double u, v, w;  // direction cosines
    double energy;   // MeV; total energy for electrons and positrons
    double weight;   // statistical weight
    double safety;   // cm; distance within which no boundary is met (0: not known)
    int32_t charge;  // 0 photon, -1 electron, +1 positron
    int32_t region;  // 0 outside the phantom, else cell index + 1
};

struct ParticleStack {
    int32_t np;         // index of the top particle; -1 when empty
    int32_t np_before;  // index of the particle of the latest interaction
    Particle* p;        // MXSTACK records, allocated per thread per calculation
};

// Memo of the phantom's distance operations, keyed by region and direction.
struct GeomCache {
    int32_t region;      // region whose cell indices are held; 0 = none
    int32_t ix, iy, iz;  // cell indices of that region
    double dir[3];       // direction whose reciprocals are held
    double inv[3];       // reciprocals of the direction components (0 for a zero component)
};

// What the run's transport model keeps of the history it follows: flags whose
// meaning the model defines for itself, written only by the model (its
// beginHistory operation and its own operations); the standard model keeps
// nothing here.
struct ModelHistory {
    uint32_t flags = 0;
};

// Everything a history writes, owned by one thread and passed explicitly down
// the call chain (no thread-local lookups on the hot paths).  Aligned to a
// cache line so that the states of neighbouring threads never share one.
struct alignas(64) ThreadState {
    ParticleStack stack;
    GeomCache geom;
    RngState rng;
    ModelHistory model;
};

// The primary particle a source makes for one history, outside or on the
// phantom.  energy is the kinetic energy (the stack holds total energies of
// charged particles; the phantom's entry operation converts).
struct SourceParticle {
    int32_t charge;  // 0 photon, -1 electron, +1 positron
    double energy;   // kinetic energy, MeV
    double x, y, z;  // starting point, cm
    double u, v, w;  // unit direction
    double weight;   // statistical weight
};
