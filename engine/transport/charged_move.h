// The move of an electron or positron along its step: straight without a
// magnetic field; with the run's uniform static field, along the helix about
// it.  Every charged step goes through here.  Between interactions a charge q
// of momentum p turns about the field axis at the rate -q c |B| / p per unit
// path (in cm: 2.99792458 |B|[T] / p[MeV/c]); its position after a path s is
// the helix' chord, its direction the start direction turned about the axis
// by the angle the rate gives over s.  A multiple-scattering step keeps its
// own deflection and displacement, which the field turns in the same way.
#pragma once

#include <algorithm>
#include <cmath>

#include "context/constants.h"
#include "particle/particle.h"

// Curvature of a unit charge's path per tesla at a momentum of 1 MeV/c, 1/cm
// (c in units of 1e8 m/s: a radius r[m] = p[GeV/c] / (0.299792458 B[T])).
constexpr double FIELD_CURVATURE = 2.99792458;
constexpr double MAX_FIELD_TESLA = 20.0;  // strongest field accepted
// Largest turn about the field axis in one step, rad.  The turn of a step is
// taken at its mean energy and applied on top of its multiple scattering;
// both approximations are of second order in the turn, so steps that keep it
// to a few hundredths of a radian make the dose independent of the step size
// (depth doses and the sideways shift of electron beams agree within 1.5 %
// between 0.01 and 0.12 rad).
constexpr double DEFAULT_MAX_FIELD_TURN = 0.06;
constexpr double MIN_FIELD_SINE = 0.3;  // smallest sine of the angle to the field a step limit assumes
// A particle in vacuum whose path there has turned it this many radians
// circles inside the vacuum (no matter lies on its helix); it is discarded as
// if it had left, so that a closed orbit cannot hold the history for ever.
constexpr double VACUUM_TURN_LIMIT = 1000.0;

// The run's magnetic field (the "magnetic field" item); off outside runs and
// whenever the field is zero, in which case every move is the straight one.
struct MagneticField {
    bool on;
    double b[3];     // field vector, T, phantom coordinates
    double bMag;     // |B|, T
    double axis[3];  // B / |B|
    double maxTurn;  // largest turn per step, rad
};
extern MagneticField gMagneticField;

// Reads the "magnetic field" item ("bx by bz", tesla) and the optional
// "magnetic field max turn" (rad); fails with "Tessul:input:badMagneticField"
// for a value that is not three finite numbers, a field above 20 T or a turn
// outside (0, 0.5], and with "Tessul:input:magneticFieldFastMode" for a field
// in the fast transport mode.
void initMagneticField(bool fastMode);
void freeMagneticField();

// Signed turn rate about the field axis (rad/cm) of a particle of charge
// `charge` and kinetic energy T (MeV).
inline double fieldTurnRate(int32_t charge, double T) {
    const double p = std::sqrt(T * (T + TWO_RM));
    return -charge * FIELD_CURVATURE * gMagneticField.bMag / p;
}

// Longest path (cm) whose turn stays within the limit at kinetic energy T for
// a particle moving along (u, v, w).  The direction of a particle at an angle
// theta to the field turns by the angle about the axis times sin(theta); the
// sine is held at 0.3 or more, as multiple scattering may turn the particle
// across the field during the step.
inline double fieldStepLimit(int32_t charge, double T, double u, double v, double w) {
    const double* a = gMagneticField.axis;
    const double along = a[0] * u + a[1] * v + a[2] * w;
    const double across = std::sqrt(std::max(MIN_FIELD_SINE * MIN_FIELD_SINE, 1.0 - along * along));
    return gMagneticField.maxTurn / (std::fabs(fieldTurnRate(charge, T)) * across);
}

// Turns vector v about the field axis by the angle of cosine c and sine s (right-handed).
inline void turnAboutField(double v[3], double c, double s) {
    const double* a = gMagneticField.axis;
    const double along = (a[0] * v[0] + a[1] * v[1] + a[2] * v[2]) * (1.0 - c);
    const double x = a[1] * v[2] - a[2] * v[1];
    const double y = a[2] * v[0] - a[0] * v[2];
    const double z = a[0] * v[1] - a[1] * v[0];
    v[0] = v[0] * c + x * s + a[0] * along;
    v[1] = v[1] * c + y * s + a[1] * along;
    v[2] = v[2] * c + z * s + a[2] * along;
}
inline void turnAboutField(double v[3], double phi) {
    turnAboutField(v, std::cos(phi), std::sin(phi));
}

// The half and the whole of a turn by phi: cosines and sines from one pair of calls.
struct FieldTurn {
    double half, cHalf, sHalf;  // phi / 2, its cosine and sine
    double c, s;                // cosine and sine of phi
};
inline FieldTurn fieldTurn(double phi) {
    FieldTurn f;
    f.half = 0.5 * phi;
    f.cHalf = std::cos(f.half);
    f.sHalf = std::sin(f.half);
    f.c = 1.0 - 2.0 * f.sHalf * f.sHalf;
    f.s = 2.0 * f.sHalf * f.cHalf;
    return f;
}

// Bends a displacement d made along a step that the field turns by phi into
// the helix' chord: the part along the field stays, the part across it is
// shortened to the chord of its arc (sin(phi/2) / (phi/2)) and turned by
// phi / 2.  Exact for a straight displacement; returns the chord's length.
inline double bendIntoChord(double d[3], const FieldTurn& f) {
    const double* a = gMagneticField.axis;
    const double along = a[0] * d[0] + a[1] * d[1] + a[2] * d[2];
    const double h = f.half;
    const double shrink = std::fabs(h) < 1e-6 ? 1.0 - h * h / 6.0 : f.sHalf / h;
    for (int k = 0; k < 3; ++k) d[k] = along * a[k] + shrink * (d[k] - along * a[k]);
    turnAboutField(d, f.cHalf, f.sHalf);
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// The straight part of every charged move: position p + dist x dir.
inline void moveAlong(Particle& p, const double dir[3], double dist, double end[3]) {
    end[0] = p.x + dist * dir[0];
    end[1] = p.y + dist * dir[1];
    end[2] = p.z + dist * dir[2];
}

// A step's move in the field, between the plan and the geometry: the start
// direction, the turn rate at the step's mean energy, and the chord the
// geometry follows in place of the straight line.
struct FieldMove {
    double dir0[3];    // direction at the start of the step
    double rate;       // turn rate at the step's mean energy, rad/cm (signed)
    double chord;      // length of the chord of the planned path
    double pathPerCm;  // path length per unit length of chord
};

// Prepares a step of planned path t without multiple scattering: p's
// direction becomes the chord's and the chord's length is returned (the
// straight distance the geometry is asked about).
inline double beginFieldMove(Particle& p, FieldMove& f, double t) {
    f.dir0[0] = p.u;
    f.dir0[1] = p.v;
    f.dir0[2] = p.w;
    double d[3] = {t * p.u, t * p.v, t * p.w};
    f.chord = bendIntoChord(d, fieldTurn(f.rate * t));
    if (!(f.chord > 0.0)) {  // a step of zero length: nothing turns
        f.pathPerCm = 1.0;
        return f.chord;
    }
    f.pathPerCm = t / f.chord;
    p.u = d[0] / f.chord;
    p.v = d[1] / f.chord;
    p.w = d[2] / f.chord;
    return f.chord;
}

// Ends such a step after a straight distance ustep along the chord (the
// geometry may have cut it at a boundary): p's direction becomes the start
// direction turned by the path covered; returns that path.
inline double endFieldMove(Particle& p, const FieldMove& f, double ustep) {
    const double path = ustep * f.pathPerCm;
    double dir[3] = {f.dir0[0], f.dir0[1], f.dir0[2]};
    turnAboutField(dir, f.rate * path);
    p.u = dir[0];
    p.v = dir[1];
    p.w = dir[2];
    return path;
}

// Turns a multiple-scattering step of path t that started at p (end position
// and direction as the step made them without a field) by the field; returns
// the straight distance from start to end.
inline double bendScatteredStep(const Particle& p, double rate, double t, double endPos[3], double endDir[3]) {
    const FieldTurn turn = fieldTurn(rate * t);
    double d[3] = {endPos[0] - p.x, endPos[1] - p.y, endPos[2] - p.z};
    const double ustep = bendIntoChord(d, turn);
    endPos[0] = p.x + d[0];
    endPos[1] = p.y + d[1];
    endPos[2] = p.z + d[2];
    turnAboutField(endDir, turn.c, turn.s);
    return ustep;
}
