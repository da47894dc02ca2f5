// Particle stack operations shared by the photon and charged-particle code:
// capacity check, direction rotations and the two Russian roulettes.
#include <cmath>

#include <cstring>

#include "data/data.h"
#include "transport/transport.h"

// Keeps the thread's particle stack consistent while interactions add, turn and remove particles.
// The stack is addressed by np, the index of the top slot, so np = -1 means empty and ends the
// loop in transportStack. That loop looks at the charge on top before each call, because the
// previous call may have changed what lies there. For two products, rotateTop must run first: it
// fills the scratch from which rotateSecond builds the partner's direction.
const TransportModel* gTransportModel = &gStandardTransport;
UnscoredEnergyHook gUnscoredEnergyHook = nullptr;
ChargedEscapeHook gChargedEscapeHook = nullptr;

// newNp is a slot index, not a count, so MXSTACK - 1 is the highest value accepted.
bool stackHasRoom(ThreadState& ts, int32_t newNp) {
    if (newNp <= MXSTACK - 1) return true;
    tslDeferFailure("Tessul:transport:stackOverflow", "Stack overflow with np = %d. Increase MXSTACK!", newNp);
    ts.stack.np = -1;  // end the history; the history loops stop taking new ones
    return false;
}

// The formulas double the angle of the point (a, b), so the half-disc's 0 to pi covers the full
// circle without trigonometric calls. For a = 0.6, b = 0.3: s = 0.45, cosPhi = 0.27/0.45 = 0.6 and
// sinPhi = 0.36/0.45 = 0.8.
void sampleAzimuth(ThreadState& ts, double& cosPhi, double& sinPhi) {
    double a, b, s;
    do {
        a = 2.0 * rngUniform(ts.rng) - 1.0;
        b = rngUniform(ts.rng);
        s = a * a + b * b;
    } while (s > 1.0);
    cosPhi = (a * a - b * b) / s;
    sinPhi = 2.0 * a * b / s;
}

void setTurnAxis(RotationScratch& rs, double u, double v, double w) {
    rs.u = u;
    rs.v = v;
    rs.w = w;
    const double s2 = u * u + v * v;
    // Zero marks a direction along z; the two quotients then stay unset, and turnFromAxis must
    // test sp before reading them.
    rs.sp = 0.0;
    if (s2 >= ROTATION_AXIS_TOL) {
        rs.sp = std::sqrt(s2);
        rs.uOverSp = u / rs.sp;
        rs.vOverSp = v / rs.sp;
    }
}

void turnFromAxis(const RotationScratch& rs, double cosT, double sinT, double& u, double& v, double& w) {
    const double us = sinT * rs.cosPhi;
    const double vs = sinT * rs.sinPhi;
    if (rs.sp == 0.0) {
        u = us;
        v = vs;
        // rs.w carries the sign, so a particle heading down z is turned relative to -z.
        w = cosT * rs.w;
        return;
    }
    u = rs.uOverSp * rs.w * us - rs.vOverSp * vs + rs.u * cosT;
    v = rs.vOverSp * rs.w * us + rs.uOverSp * vs + rs.v * cosT;
    w = rs.w * cosT - rs.sp * us;
}

void turnDirection(double& u, double& v, double& w, double cosT, double sinT, double cosPhi, double sinPhi) {
    RotationScratch rs;
    setTurnAxis(rs, u, v, w);
    rs.cosPhi = cosPhi;
    rs.sinPhi = sinPhi;
    turnFromAxis(rs, cosT, sinT, u, v, w);
}

void rotateTop(ThreadState& ts, RotationScratch& rs, double cosT, double sinT) {
    sampleAzimuth(ts, rs.cosPhi, rs.sinPhi);
    Particle& p = ts.stack.p[ts.stack.np];
    setTurnAxis(rs, p.u, p.v, p.w);
    turnFromAxis(rs, cosT, sinT, p.u, p.v, p.w);
}

// The caller must already have raised np to the new slot; energy and charge are not copied and
// remain the caller's to set.
void rotateSecond(ThreadState& ts, const RotationScratch& rs, double cosT, double sinT) {
    Particle& p = ts.stack.p[ts.stack.np];
    copyPositionData(p, ts.stack.p[ts.stack.np - 1]);
    turnFromAxis(rs, cosT, sinT, p.u, p.v, p.w);
}

void rouletteElectrons(ThreadState& ts, int32_t first) {
    if (gVrt.e_rr <= 0.0 || gVrt.f_rr <= 1.0) return;
    ParticleStack& st = ts.stack;
    int32_t i = first;
    while (i <= st.np) {
        Particle& p = st.p[i];
        if (!survivesElectronRoulette(ts, p.charge, p.energy, p.weight)) {
            // The top particle fills the gap, so stack order is not preserved, and i stays put so
            // that the moved particle is tested too.
            if (i < st.np) p = st.p[st.np];
            --st.np;
            continue;  // slot i now holds what was on top
        }
        ++i;
    }
}

void roulettePhotons(ThreadState& ts, int32_t first) {
    const int32_t nsplit = gVrt.nsplit;
    if (nsplit <= 1) return;
    ParticleStack& st = ts.stack;
    for (int32_t i = first; i <= st.np; ++i) {
        Particle& p = st.p[i];
        if (p.charge != 0) continue;
        const double r = rngUniform(ts.rng);
        // With nsplit = 5, a draw of 0.1 gives 0.5 and survives with five times the weight, while
        // 0.3 gives 1.5 and is killed; the mean weight is unchanged.
        if (r * nsplit > 1.0) {
            p.weight = 0.0;
            p.energy = 0.0;
        } else {
            p.weight *= nsplit;
        }
    }
}

void transportStack(ThreadState& ts) {
    const TransportModel& model = *gTransportModel;
    // Must precede the loop, since the source particle in slot 0 may be altered by the first step.
    model.beginHistory(ts);
    while (ts.stack.np >= 0) {
        if (ts.stack.p[ts.stack.np].charge != 0)
            model.chargedStep(ts);
        else
            transportPhoton(ts);
    }
}

const TransportModel& transportModelNamed(const char* word) {
    static const TransportModel* const models[] = {&gStandardTransport, &gFastTransport};
    if (word == nullptr) return gStandardTransport;
    for (const TransportModel* model : models)
        if (std::strcmp(word, model->name) == 0) return *model;
    tslFail("Tessul:input:badTransportMode",
            "Input item 'transport mode' is '%s'; the allowed values are 'standard' (the default) and 'fast'.", word);
}
