// Mathematical and physical constants shared by the engine, each with its unit
// and where its value comes from.  Constants of one subsystem only (cut-offs,
// table sizes, tolerances) stay with that subsystem.
#pragma once

constexpr double PI = 3.141592653589793;      // pi, the double nearest to it
constexpr double TWO_PI = 6.283185307179586;  // 2 pi, exactly twice PI in double precision
constexpr double LN10 = 2.302585092994046;    // ln 10, the double nearest to it

constexpr double RM = 0.5109989461;                  // electron rest energy m c^2, MeV (CODATA 2014)
constexpr double TWO_RM = 1.0219978922;              // 2 RM, MeV: pair threshold in the nuclear field
constexpr double RM_SQ = 0.26111992291531066;        // RM^2, MeV^2
constexpr double FINE_STRUCTURE = 0.00729735255664;  // fine-structure constant alpha (CODATA 2014, as RM)

constexpr double MEV_PER_GRAM_TO_GY = 1.602e-10;  // Gy (J/kg) per MeV/g: 1.602e-13 J/MeV x 1000 g/kg
