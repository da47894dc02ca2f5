// Sources: the source interface and its implementations (weighted beamlets,
// pencil or point beam, phase space), the energy spectrum, the IAEA phase space
// reader, the aperture-mask collimator and calc_cube's radiation field.
//
// A source is a record of operations plus a pointer to its own data.  Sampling
// runs on every thread at once: it reads the source, writes only the particle
// it is given, and draws from the calling thread's generator (ts.rng) in a
// fixed order, because the history streams are part of the results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "context/context.h"
#include "particle/particle.h"

// ---------------------------------------------------------------------------
// Source interface
// ---------------------------------------------------------------------------

struct Source;

// Checks the source's data; fails through tslFail.
using SourceValidateFn = void (*)(Source& source);
// Sets scoreScale and doseNorm and builds what sampling needs.
using SourcePrepareFn = void (*)(Source& source, int32_t perBatch);
// Makes the particle of history h (number i within its batch); returns
// nonzero when a particle was made, 0 when this history has none.
using SourceSampleFn = int (*)(const Source& source, uint64_t h, int32_t i, SourceParticle& particle, ThreadState& ts);
// Frees what prepare made.
using SourceReleaseFn = void (*)(Source& source);

struct Source {
    SourceValidateFn validate;  // may be null
    SourcePrepareFn prepare;    // may be null
    SourceSampleFn sample;      // must be present
    SourceReleaseFn release;    // may be null
    void* data;                 // the source's own record
    double scoreScale;          // factor on a batch's scored energies when folded
    double doseNorm;            // divisor of the mean batch value in the final dose
};

// ---------------------------------------------------------------------------
// Energy spectrum
// ---------------------------------------------------------------------------
constexpr int MXEBIN = 200;           // most histogram bins a spectrum file may hold
constexpr int SPECTRUM_TABLE = 1000;  // equally likely entries of a tabulated spectrum

// Monoenergetic, or a histogram turned into SPECTRUM_TABLE equally likely
// entries, each naming one bin (its lower edge and width).
struct Spectrum {
    uint32_t mono;                 // 1 monoenergetic, 0 tabulated
    double monoEnergy;             // MeV (0 when tabulated)
    double nTable;                 // 1000 when tabulated, 0 when monoenergetic
    std::vector<double> binLow;    // nTable lower bin edges, MeV
    std::vector<double> binWidth;  // nTable bin widths, MeV
};

// E: upper bin edges, counts: per bin (mode 0) or per MeV (mode 1), n >= 1
// bins, the lowest edge e_min.  Fails with a "Tessul:spectrum:" identifier.
void buildSpectrum(Spectrum& spectrum, const double* E, const double* counts, int32_t n, double e_min, uint32_t mode);
void readSpectrumFile(Spectrum& spectrum, const char* path);
void freeSpectrum(Spectrum& spectrum);
// Fails with "Tessul:spectrum:badEnergy" unless a monoenergetic spectrum's
// energy is a finite positive number (a tabulated one is checked when built).
// Called by the sources' validate operations, before any history.
void checkSpectrumEnergy(const Spectrum& spectrum);
// Kinetic energy of one particle: no draw when monoenergetic, else two.
double sampleSpectrum(const Spectrum& spectrum, ThreadState& ts);

// A spectrum as the host describes it; the run's source step builds the
// Spectrum from it.  The arrays and the path are borrowed for the run.
struct SpectrumArgs {
    int32_t form;           // 0 monoenergetic, 1 tabulated arrays, 2 spectrum file
    double monoEnergy;      // form 0, MeV
    const double* energy;   // form 1: upper bin edges, MeV
    const double* fluence;  // form 1: counts per bin (mode 0) or per MeV (mode 1)
    int32_t count;          // form 1: bins
    double eMin;            // form 1: lowest bin edge, MeV
    int32_t mode;
    const char* file;  // form 2
};
// Form 1: buildSpectrum; form 2: readSpectrumFile; form 0: monoenergetic, with
// the level 1 message "%f monoenergetic source".
void setUpSpectrum(Spectrum& spectrum, const SpectrumArgs& args);
// checkSpectrumEnergy, then fails with "Tessul:spectrum:energyOutOfRange" when
// the spectrum reaches above the energy up to which the interaction data of
// every medium of the run reach for particles of this charge.
void checkSourceEnergy(const Spectrum& spectrum, int32_t charge);

// ---------------------------------------------------------------------------
// Beamlet source (calc_forward, and calc_dij one beamlet at a time)
// ---------------------------------------------------------------------------

// Parallelogram beamlets each seen from a source point.  Arrays are borrowed
// from the caller and only read.
struct BeamletSet {
    int32_t nBeamlets;
    const int32_t* iBeam;                       // source point of each beamlet
    const double *sourceX, *sourceY, *sourceZ;  // one entry per source point, cm
    const double *cornerX, *cornerY, *cornerZ;  // one corner per beamlet, cm
    const double *side1X, *side1Y, *side1Z;     // first edge from the corner, cm
    const double *side2X, *side2Y, *side2Z;     // second edge from the corner, cm
};

// One batch's share of histories among the beamlets.
struct HistoryDistribution {
    std::vector<int32_t> nHist;     // histories of each beamlet per batch
    std::vector<int32_t> cumHist;   // nBeamlets + 1 running sums, cumHist[nBeamlets] = perBatch
    std::vector<double> wtPerHist;  // weight of each history of the beamlet (0 without histories)
};

struct BeamletSource {
    const BeamletSet* beamlets;
    const Spectrum* spectrum;
    int32_t charge;                                     // 0 photon, -1 electron, +1 positron
    uint32_t geometry;                                  // 0 point source, 1 Gaussian spot
    double width;                                       // standard deviation of the spot, cm (geometry 1)
    const double* weights;                              // nBeamlets weights; null for calc_dij
    std::unique_ptr<HistoryDistribution> distribution;  // made by prepare, freed by release
    uint32_t nWeighted;                                 // beamlets with a weight above 0
    uint32_t nSampled;                                  // weighted beamlets given at least one history per batch
    double weightSum;                                   // W, sum of the weights
    double sampledWeightSum;                            // sum of the weights of the sampled beamlets
};

void validateBeamletSource(Source& source);
// Fails with `identifier` when a source point, corner or edge of a beamlet is
// not finite, or a Gaussian spot width is negative or not finite.
void checkBeamletGeometry(const BeamletSource& source, const char* identifier);
void prepareBeamletSource(Source& source, int32_t perBatch);
int sampleBeamletSource(const Source& source, uint64_t h, int32_t i, SourceParticle& particle, ThreadState& ts);
void releaseBeamletSource(Source& source);
// One particle of beamlet j with the given weight; always returns 1.
int sampleBeamlet(const BeamletSource& source, int32_t j, double weight, SourceParticle& particle, ThreadState& ts);
// The beamlet source over the set (weights null: every history weighs 1), with
// no history distribution and zero weight counts until prepared.
BeamletSource makeBeamletSource(const BeamletSet& beamlets, const Spectrum& spectrum, int32_t charge, uint32_t geometry,
                                double width, const double* weights);

// ---------------------------------------------------------------------------
// Pencil and point source (calc_radial)
// ---------------------------------------------------------------------------
struct PencilSource {
    uint32_t kind;  // 0 parallel pencil, 1 point source
    const Spectrum* spectrum;
    int32_t charge;          // 0, -1 or +1
    double ssd;              // point source: distance from the front face, cm
    double fieldRadius;      // point source: radius of the aimed-at disc, cm (0: whole face)
    double spotSigma;        // standard deviation of the start position in x and y, cm
    double divergenceSigma;  // standard deviation of the added direction components, rad
    double correlation;      // position to angle correlation coefficient
};

void validatePencilSource(Source& source);
void preparePencilSource(Source& source, int32_t perBatch);
int samplePencilSource(const Source& source, uint64_t h, int32_t i, SourceParticle& particle, ThreadState& ts);

// ---------------------------------------------------------------------------
// Aperture-mask collimator
// ---------------------------------------------------------------------------
struct Collimator;
using CollimatorValidateFn = void (*)(const Collimator& collimator);
// Fraction of particles let through where the particle's line crosses the
// collimator, 0 ... 1.
using CollimatorTransmissionFn = double (*)(const Collimator& collimator, const SourceParticle& particle);

struct Collimator {
    CollimatorValidateFn validate;          // may be null
    CollimatorTransmissionFn transmission;  // the fraction let through
    const void* data;                       // the ApertureMask
    uint32_t roulette;  // 1: a partial transmission is played as Russian roulette, else it scales the weight
};

// A plane z = const carrying nx by ny cells; cell (i, j) is transmission[i + j nx].
struct ApertureMask {
    double z;                    // plane of the mask, cm
    double x0, y0;               // lowest corner of the grid, cm
    double dx, dy;               // cell size, cm
    int32_t nx, ny;              // cells along x and y
    const double* transmission;  // nx ny fractions
    double outside;              // fraction let through beside the grid
};

void validateApertureMask(const Collimator& collimator);
double maskTransmission(const Collimator& collimator, const SourceParticle& particle);
// The mask as a collimator (roulette: a partial transmission is played as
// Russian roulette).
Collimator maskCollimator(const ApertureMask& mask, bool roulette);

// ---------------------------------------------------------------------------
// IAEA phase space files
// ---------------------------------------------------------------------------
constexpr int TSL_PHSP_MAX_EXTRA = 10;   // most extra floats, and extra longs, per record
constexpr int TSL_PHSP_MAX_PATH = 1024;  // path buffer, bytes with the NUL

struct PhspHeader {
    int32_t fileType;                                           // $FILE_TYPE: 0 phase space
    int32_t byteOrder;                                          // $BYTE_ORDER: 1234 little endian
    int32_t recordLength;                                       // $RECORD_LENGTH, bytes per record
    uint64_t checksum;                                          // $CHECKSUM: size of the record file, bytes
    uint64_t particles;                                         // $PARTICLES
    uint64_t origHistories;                                     // $ORIG_HISTORIES
    uint64_t photons, electrons, positrons, neutrons, protons;  // 0 when absent
    int32_t storedX, storedY, storedZ, storedU, storedV, storedW, storedWeight;  // 1 when stored per record
    float constX, constY, constZ, constU, constV, constW, constWeight;           // $RECORD_CONSTANT values
    int32_t nExtraFloats, nExtraLongs;                                           // 0 ... TSL_PHSP_MAX_EXTRA
    int32_t extraFloatTypes[TSL_PHSP_MAX_EXTRA];
    int32_t extraLongTypes[TSL_PHSP_MAX_EXTRA];
};

struct PhspFile {
    PhspHeader header;
    uint64_t particles;                  // records held in memory
    uint64_t newHistories;               // records that mark the start of an original history
    std::vector<unsigned char> records;  // the whole record file; empty when nothing is loaded
};

// One decoded particle.
struct PhspRecord {
    int32_t type;        // 1 photon, 2 electron, 3 positron, 4 neutron, 5 proton
    int32_t newHistory;  // 1 when the record starts a new original history
    double energy;       // kinetic energy, MeV
    double x, y, z;      // cm
    double u, v, w;
    double weight;
    uint32_t extraFloats[TSL_PHSP_MAX_EXTRA];  // raw 32-bit patterns
    int32_t extraLongs[TSL_PHSP_MAX_EXTRA];
};

// path may name the header, the record file or their common stem.
void readPhspFile(PhspFile& file, const char* path);
void readPhspHeader(PhspHeader& header, const char* path);
// Decodes recordLength bytes at `bytes` (a record of file's layout).
void decodePhspRecord(const PhspFile& file, const unsigned char* bytes, PhspRecord& record);
uint64_t phspParticleCount(const PhspFile& file);
void freePhspFile(PhspFile& file);

// ---------------------------------------------------------------------------
// Phase space source (calc_forward_phsp, calc_radial with a phase space)
// ---------------------------------------------------------------------------
struct PhspSource {
    const PhspFile* file;
    uint32_t order;         // 0 replay in order, 1 draw at random
    uint64_t first;         // particle used by history 0 when replaying
    double rotation[9];     // phase space to phantom, row by row
    double translation[3];  // cm
};

void validatePhspSource(Source& source);
void preparePhspSource(Source& source, int32_t perBatch);
// A record index out of range is reported with tslDeferFailure (this runs on
// worker threads) and gives no particle.
int samplePhspSource(const Source& source, uint64_t h, int32_t i, SourceParticle& particle, ThreadState& ts);

// A phase space source as the host describes it.
struct PhspArgs {
    std::string path;       // header, record file or their common stem
    int32_t order;          // 1 draw at random; any other value replays in order
    uint64_t first;         // particle of history 0 when replaying
    double rotation[9];     // phase space to phantom, row by row
    double translation[3];  // cm
};
PhspSource makePhspSource(const PhspFile& file, const PhspArgs& args);
// Counts the file's particles above the energy range of the run's interaction
// data and warns (level 0) when there are any; they are not refused.
void warnPhspEnergies(const PhspFile& file, const char* path);

// ---------------------------------------------------------------------------
// Radiation field of calc_cube
// ---------------------------------------------------------------------------

// A point source on the z axis, ssd in front of the voxel phantom's front
// face z = zb[0], collimated to a rectangle on that face.
struct RadiationField {
    double ssd;         // source to front face, cm
    double xMin, xMax;  // field limits on the face, cm (clipped to the phantom)
    double yMin, yMax;
    double xWidth, yWidth;  // after clipping
    int32_t iMin, iMax;     // first and last voxel column covered
    int32_t jMin, jMax;     // first and last voxel row covered
};

// Clips the field to the voxel phantom and finds its index ranges.  Fails,
// before any history, with "Tessul:cube:badSsd" when ssd is not a finite
// positive number and "Tessul:cube:badField" when a limit is not a number (the
// sampling's acceptance loop would never end), and "Tessul:cube:noGeometry"
// without a voxel phantom.
void initRadiationField(RadiationField& field);
// The history's primary on the front face (weight 1); always returns 1.
int sampleRadiationField(const RadiationField& field, const Spectrum& spectrum, int32_t charge,
                         SourceParticle& particle, ThreadState& ts);

// The field as a source (record of the data pointer; sample only).
struct RadiationFieldSource {
    const RadiationField* field;
    const Spectrum* spectrum;
    int32_t charge;  // 0, -1 or +1
};
int sampleRadiationFieldSource(const Source& source, uint64_t h, int32_t i, SourceParticle& particle, ThreadState& ts);

// ---------------------------------------------------------------------------
// The source's part of a run
// ---------------------------------------------------------------------------

// Each source record with its operations, scoreScale and doseNorm 1 until
// prepared.  The record stays the caller's and must outlive the Source.
Source asSource(BeamletSource& beamlets);
Source asSource(PencilSource& pencil);
Source asSource(PhspSource& phsp);
Source asSource(RadiationFieldSource& field);

// What the host describes of a run's source; each part may be absent.
struct RunSourceArgs {
    const SpectrumArgs* spectrum = nullptr;  // built and checked for particles of `charge`
    int32_t charge = 0;                      // 0 photon, -1 electron, +1 positron
    const PhspArgs* phsp = nullptr;          // read, its energies checked
    RadiationField* field = nullptr;         // calc_cube's field, completed against the phantom
};
// The source's step of every run's set-up, after the phantom and the
// interaction data and before the region tables: the spectrum (setUpSpectrum,
// checkSourceEnergy), the phase space (readPhspFile, warnPhspEnergies), the
// field (initRadiationField), in this order, into the run's records.
void setUpRunSource(const RunSourceArgs& source, Spectrum& spectrum, PhspFile& phsp);
