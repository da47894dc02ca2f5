// The products of a Compton event (see comptonProducts in transport.h),
// inline for the two models' samplers: the event is the commonest interaction
// of both photon loops.
#pragma once

#include <cmath>

#include "transport/transport.h"

// Recoil momentum^2 (in units of E^2) below which the electron goes sideways.
constexpr double COMPTON_ELECTRON_TOL = 1e-8;

// Polar angle of the recoil electron, along the momentum transfer k - k'.
inline void recoilAngle(double eps, double cosT, double& cosE, double& sinE) {
    const double v = eps * eps + 1.0 - 2.0 * eps * cosT;
    if (v > COMPTON_ELECTRON_TOL) {
        cosE = (1.0 - eps * cosT) / std::sqrt(v);
        const double prod = (1.0 + cosE) * (1.0 - cosE);
        sinE = prod > 0.0 ? -std::sqrt(prod) : 0.0;
    } else {
        cosE = 0.0;
        sinE = -1.0;
    }
}

inline void comptonProducts(ThreadState& ts, const ComptonKinematics& c, bool keepPhoton) {
    ParticleStack& st = ts.stack;
    const double cosT = 1.0 - c.t;
    const double eTotal = c.E - c.eps * c.E + RM;
    double cosE, sinE;
    RotationScratch rs;
    if (!keepPhoton) {
        Particle& e = st.p[st.np];
        e.energy = eTotal;
        e.charge = -1;
        recoilAngle(c.eps, cosT, cosE, sinE);
        rotateTop(ts, rs, cosE, sinE);
        return;
    }
    st.p[st.np].energy = c.eps * c.E;
    rotateTop(ts, rs, cosT, std::sqrt(c.s2));
    recoilAngle(c.eps, cosT, cosE, sinE);
    st.np = st.np_before + 1;
    Particle& e = st.p[st.np];
    e.energy = eTotal;
    e.charge = -1;
    rotateSecond(ts, rs, cosE, sinE);
}
