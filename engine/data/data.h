// Interaction data: the PEGS4 medium reader, the media set-up, the photon,
// Rayleigh, spin and multiple-scattering tables, the bremsstrahlung and pair
// constants, and the variance-reduction settings.
//
// Every table is process-wide, grouped in a few structs that own their storage
// (std::vector); freeDataTables() resets them all.  They are built on the
// calling thread by initMediaData() (and initVrt()) before any history runs and
// are read-only, shared by all transport threads, while histories run.
//
// Energy tables are piecewise linear in ln E: bin i holds a slope and an
// intercept, the value at E being slope * ln E + intercept.
//   charged-particle tables: medium m, bin i -> [m * ETABLE_STRIDE + 2i] (slope),
//                            [m * ETABLE_STRIDE + 2i + 1] (intercept), T kinetic energy;
//                            bin(T) = trunc(eGridScale[m] * ln T + eGridOffset[m]) - 1
//   photon tables:           medium m, bin b -> [m * GTABLE_STRIDE + 2b], [.. + 1];
//                            bin(E) = trunc(gGridScale[m] * ln E + gGridOffset[m]) - 1
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "context/context.h"

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------
constexpr int MXEKE = 500;                // charged-particle energy bins per medium, at most
constexpr int MXGE = 2000;                // photon energy grid points (and bins) per medium
constexpr int MXEL = 50;                  // elements per medium, at most
constexpr int MXZ = 50;                   // elements Z = 1 .. MXZ in the photon, form factor and spin files
constexpr int MXMEDNAME = 60;             // requested medium name slot, bytes with the NUL (59 characters)
constexpr int PEGS_NAME_LEN = 24;         // PEGS4 medium name field, characters
constexpr int ETABLE_STRIDE = 2 * MXEKE;  // doubles per medium in a charged-particle energy table
constexpr int GTABLE_STRIDE = 2 * MXGE;   // doubles per medium in a photon energy table
constexpr int RANGE_STRIDE = MXEKE;       // doubles per medium and charge in eGridEnergy / rangeTable
constexpr int RAY_NPOINTS = 100;          // momentum-transfer points of the form factor tables
constexpr int SPIN_NE = 32;               // spin grid energies
constexpr int SPIN_NQ = 16;               // spin screening rows
constexpr int SPIN_NU = 32;               // spin angle points
constexpr int SPIN_MEDIUM_STRIDE = 2 * SPIN_NE * SPIN_NQ * SPIN_NU;  // 32768 doubles per medium
constexpr int MSC_NLAMBDA = 64;                  // lambda rows of the multiple-scattering distribution
constexpr double MSC_LAMBDA_MAX = 100000.0;      // largest tabulated mean number of collisions
constexpr int MSC_NQ = 8;                        // q rows per lambda
constexpr int MSC_NROWS = MSC_NLAMBDA * MSC_NQ;  // 512
constexpr int MSC_NSLOTS = 32;                   // slots per row

// ---------------------------------------------------------------------------
// The media of the calculation (PEGS4 data, fixed part)
// ---------------------------------------------------------------------------
struct MediumElement {
    char symbol[8];  // two characters and a terminator
    double z;        // atomic number
    double wa;       // atomic weight, g/mol
    double pz;       // atoms per molecule
    double rhoz;     // partial density as the PEGS4 file gives it
};

struct Medium {
    char name[PEGS_NAME_LEN + 1];    // as written in the PEGS4 file
    int32_t ne;                      // number of elements (read unsigned); the first ne elements are valid
    int32_t iunrst, epstfl, iaprim;  // PEGS flags, shown in the dump only
    int32_t msge, mge, mseke, meke, mleke, mcmfp, mrange;  // PEGS table sizes; meke <= MXEKE energy bins
    double rho;                                            // g/cm^3, density of the PEGS data
    double radLength;                                      // cm
    double ae;                                             // MeV, electron production threshold (total energy)
    double ap;                                             // MeV, photon production threshold
    double eUpperEnergy;                                   // MeV, upper total energy of the charged-particle data
    double gUpperEnergy;                                   // MeV, upper energy of the photon data
    double aeKinetic;                                      // MeV, ae - RM
    double mollerThreshold;                                // MeV, 2 aeKinetic + RM
    double delcm;                                          // screening constant
    MediumElement elements[MXEL];
};

// The materials list of the calculation.  nmed and names are written by the
// phantom set-up (initVoxelGeometry / tslGeomCylInit, through setMediaNames)
// before initMediaData runs; media[m] is filled by readPegsFile.
struct MediaSet {
    int32_t nmed;                      // 1 .. MAX_MEDIA
    char names[MAX_MEDIA][MXMEDNAME];  // requested names, NUL-terminated
    Medium media[MAX_MEDIA];           // indexed by medium number 0 .. nmed - 1
};
extern MediaSet gMedia;

// Stores nmed and the names (each cut to 59 characters).  Fails with
// "Tessul:initMediaData" when nmed is outside 1 .. MAX_MEDIA.
void setMediaNames(int32_t nmed, const char* const* names);

// ---------------------------------------------------------------------------
// Charged-particle tables (PEGS4 tables, ranges, step selection)
// ---------------------------------------------------------------------------
struct ChargedTables {
    // one double per medium
    std::vector<double> moliereBc;     // b_c, 1/cm (x 1.16699 once initMscData has run)
    std::vector<double> moliereChiCc;  // chi_cc, MeV/sqrt(cm); squared (MeV^2/cm) once initMscData has run
    std::vector<double> eGridOffset;   // charged-particle grid: bin = trunc(eGridScale ln T + eGridOffset) - 1
    std::vector<double> eGridScale;
    // energy tables, nmed * ETABLE_STRIDE doubles each, at the PEGS density
    std::vector<double> eDiscreteXsec;      // electrons: discrete events, 1/cm
    std::vector<double> pDiscreteXsec;      // positrons: discrete events, 1/cm
    std::vector<double> eStopPower;         // electrons: restricted stopping power, MeV/cm
    std::vector<double> pStopPower;         // positrons: restricted stopping power, MeV/cm
    std::vector<double> eBremsRatio;        // electrons: bremsstrahlung share of discrete events
    std::vector<double> pBremsRatio;        // positrons: bremsstrahlung share
    std::vector<double> pBremsBhabhaRatio;  // positrons: bremsstrahlung plus Bhabha share
    std::vector<double> maxStepLength;      // step limit, cm (built by initMscData)
    // step-selection quantities (initMscData)
    std::vector<int32_t> sigmaRatioMonotone;  // 2 * nmed: electrons at m, positrons at nmed + m
    std::vector<double> eSigmaRatioMax;       // nmed: largest eDiscreteXsec / eStopPower, >= 1e-15
    std::vector<double> pSigmaRatioMax;       // nmed: same for positrons
    std::vector<double> eGridEnergy;          // nmed * RANGE_STRIDE: T_g at m * 500 + g - 1, MeV
    std::vector<double> rangeTable;           // 2 * nmed * RANGE_STRIDE: range at (q * nmed + m) * 500 + g - 1, cm
};
extern ChargedTables gChargedTables;

// ---------------------------------------------------------------------------
// Photon tables (cross sections and Rayleigh sampling)
// ---------------------------------------------------------------------------
struct PhotonTables {
    std::vector<double> gGridOffset;  // nmed: bin = trunc(gGridScale ln E + gGridOffset) - 1
    std::vector<double> gGridScale;   // nmed
    // energy tables, nmed * GTABLE_STRIDE doubles each
    std::vector<double> gMeanFreePath;      // cm at the PEGS density, Rayleigh not included
    std::vector<double> gPairRatio;         // (pair + triplet) / total
    std::vector<double> gPairComptonRatio;  // (pair + triplet + Compton) / total
    std::vector<double> gNonRayleighRatio;  // total / (total + Rayleigh)
    std::vector<double> rayPmax;            // largest cumulative Rayleigh probability at E
    // Rayleigh momentum-transfer tables, nmed * RAY_NPOINTS entries, medium m at m * 100
    std::vector<double> rayXGrid;      // x = sin(theta/2)/lambda, 1/Angstrom
    std::vector<double> rayCumul;      // normalised cumulative integral of f^2 d(x^2)
    std::vector<double> rayExponent;   // 0.5 / (b_j + 1)
    std::vector<double> raySlope;      // (b_j + 1) / (x_j f_j)^2
    std::vector<int32_t> rayBinStart;  // interval (from 1) where probability j/99 is reached
};
extern PhotonTables gPhotonTables;

// ---------------------------------------------------------------------------
// Bremsstrahlung and pair-production constants
// ---------------------------------------------------------------------------
constexpr int NSCREENSETS = 8;  // screening sets per medium: 0-3 bremsstrahlung, 4-7 pair production

struct BremsPairData {
    // nmed * NSCREENSETS each; set s of medium m at m * 8 + s
    std::vector<double> screenCoef1, screenCoef2, screenCoef3, screenCoef4, screenCoef5, screenCoef6;
    std::vector<double> pairHighEnergyA;  // nmed
    std::vector<double> pairHighEnergyB;  // nmed
    std::vector<double> delcm;            // nmed, copy of the PEGS value
    std::vector<double> bremsAngleParam;  // nmed
};
extern BremsPairData gBremsPair;

// ---------------------------------------------------------------------------
// Spin corrections of the multiple elastic scattering
// ---------------------------------------------------------------------------
struct SpinData {
    double spinBeta2Min;         // lowest beta^2 of the beta^2 sub-grid
    double spinBeta2Scale;       // 1 / (beta^2 step)
    double spinLogEMin;          // ln(e_min / MeV)   (single precision)
    double spinLogEScale;        // 15 / ln(e_max / e_min)   (single precision)
    double spinQScale;           // 30
    double spinEMin;             // e_min in MeV (single precision): energies at or below take grid point 0
    double spinEMax;             // e_max in MeV (single precision): top of the log sub-grid
    double spinEnergy[SPIN_NE];  // spin grid energies, keV
    // [m][charge 0 e-, 1 e+][energy 0..31][q 0..15][u 0..31], rows normalised to maximum 1
    std::vector<double> spinRejection;  // nmed * SPIN_MEDIUM_STRIDE
    // charged-particle energy tables (layout of ChargedTables), nmed * ETABLE_STRIDE each
    std::vector<double> eScreenCorr, pScreenCorr;    // screening parameter correction
    std::vector<double> eMoment1Corr, pMoment1Corr;  // first-moment correction
    std::vector<double> eMoment2Corr, pMoment2Corr;  // second-moment correction
    std::vector<double> bcMollerCorr;                // b_c correction for e-e scattering
};
extern SpinData gSpin;

// ---------------------------------------------------------------------------
// Multiple-scattering distribution (the same for all media)
// ---------------------------------------------------------------------------
struct MscData {
    // MSC_NROWS * MSC_NSLOTS each; row r = lambdaIndex * 8 + qIndex at r * 32
    std::vector<double> mscU;            // u grid of the row
    std::vector<double> mscFRatio;       // f_(j+1)/f_j - 1; slot 31 copies slot 30
    std::vector<double> mscAliasWeight;  // alias thresholds, slots 0..30
    std::vector<int32_t> mscAliasIndex;  // alias indices (from 0), slots 0..30
    double mscLambdaScale;               // 63 / ln(100000): lambda index per unit ln lambda
    double mscQScale;                    // 14: q index per unit q
};
extern MscData gMsc;

// ---------------------------------------------------------------------------
// Variance-reduction settings
// ---------------------------------------------------------------------------
struct VrtSettings {
    int32_t nsplit;  // photon splitting number; on above 1
    double esave;    // MeV: range rejection below it; on above 0
    double e_rr;     // MeV: Russian roulette below it (0 when off)
    double f_rr;     // Russian roulette factor (0 when off)
};
extern VrtSettings gVrt;

// ---------------------------------------------------------------------------
// Set-up functions (calling thread, before any history)
// ---------------------------------------------------------------------------
// Reads the requested media from the "pegs file"; sets mediumRead[m] = 1 for
// each medium read completely and returns their number.  When `problems` is
// given, problems[m] is set to the reason a block of medium m found in the
// file was left unread (it is left untouched for a medium without a block).
int32_t readPegsFile(int32_t* mediumRead, const char** problems = nullptr);
// Reads every medium and builds all tables but the VR settings.
void initMediaData();
// Releases every interaction-data table (part of freeEngineTables).
void freeDataTables();
void initBremsPairData();
void initPhotonData();
// Reads one elemental cross-section file: counts[Z-1] points of (ln E, ln sigma).
void readXsecData(const char* path, int32_t counts[MXZ], std::vector<double> logEnergy[MXZ],
                  std::vector<double> logXsec[MXZ]);
void initRayleighData();
// Reads the form factor file: grid[100] and formFactor[Z-1][100].
void readFfData(double grid[RAY_NPOINTS], double formFactor[MXZ][RAY_NPOINTS]);
void initSpinData(int32_t nmed);
// Interpolation of 32 values a[] given at the spin grid energies, at kinetic
// energy T (MeV): log grid up to e_max, beta^2 grid above; held at a[0] at or
// below e_min and at a[31] at or above the top.
double spinGridInterpolate(const double* a, double T);
void initMscData();
void readRutherfordMscat();
void initVrt();

// ---------------------------------------------------------------------------
// Table look-ups for the transport
// ---------------------------------------------------------------------------
// Charged-particle bin of ln T (kinetic energy) in medium m.
inline int eBin(int m, double lnT) {
    return static_cast<int>(gChargedTables.eGridScale[m] * lnT + gChargedTables.eGridOffset[m]) - 1;
}
// Value of a charged-particle energy table of medium m at ln T, from bin `bin`.
inline double eTableAt(const std::vector<double>& table, int m, int bin, double lnT) {
    const double* p = table.data() + m * ETABLE_STRIDE + 2 * bin;
    return p[0] * lnT + p[1];
}
// Slope of bin `bin` of a charged-particle energy table.
inline double eTableSlope(const std::vector<double>& table, int m, int bin) {
    return table[m * ETABLE_STRIDE + 2 * bin];
}
// Photon bin of ln E in medium m.
inline int gBin(int m, double lnE) {
    return static_cast<int>(gPhotonTables.gGridScale[m] * lnE + gPhotonTables.gGridOffset[m]) - 1;
}
// Value of a photon energy table of medium m at ln E, from bin `bin`.
inline double gTableAt(const std::vector<double>& table, int m, int bin, double lnE) {
    const double* p = table.data() + m * GTABLE_STRIDE + 2 * bin;
    return p[0] * lnE + p[1];
}
// Range-table entry of grid index g (from 0) for charge kind q (0 electron, 1 positron).
inline double rangeEntry(int q, int m, int g) {
    return gChargedTables.rangeTable[(q * gMedia.nmed + m) * RANGE_STRIDE + g];
}
// Index into spinRejection of medium m, charge kind q, energy ie, screening row jq, angle point k.
inline int spinRejectionIndex(int m, int q, int ie, int jq, int k) {
    return (((m * 2 + q) * SPIN_NE + ie) * SPIN_NQ + jq) * SPIN_NU + k;
}
// Screening function F_s(delta) of set s of medium m.
inline double screenFunction(int m, int s, double delta) {
    const int i = m * NSCREENSETS + s;
    if (delta < 1.0)
        return gBremsPair.screenCoef1[i] + delta * (gBremsPair.screenCoef2[i] + delta * gBremsPair.screenCoef3[i]);
    return gBremsPair.screenCoef4[i] + gBremsPair.screenCoef5[i] * std::log(delta + gBremsPair.screenCoef6[i]);
}
