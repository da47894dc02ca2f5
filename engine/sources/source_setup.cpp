// The source's part of a run's set-up: the host's description of the source's
// energies turned into the run's records (the spectrum, or the phase space
// read), checked against the energy range of the interaction data; calc_cube's
// field completed against the phantom; and every source record as a Source.
#include <algorithm>
#include <cmath>

#include "data/data.h"
#include "sources/sources.h"

namespace {

// The energies up to which the interaction data of every medium of the run
// reach: photons to the lowest upper photon energy, electrons and positrons
// to the lowest upper charged-particle energy (kinetic).
struct DataEnergyLimits {
    double photon, charged;
    const char *photonMedium, *chargedMedium;
};

DataEnergyLimits dataEnergyLimits() {
    DataEnergyLimits l{HUGE_VAL, HUGE_VAL, "", ""};
    for (int m = 0; m < gMedia.nmed; ++m) {
        const Medium& med = gMedia.media[m];
        if (med.gUpperEnergy < l.photon) {
            l.photon = med.gUpperEnergy;
            l.photonMedium = med.name;
        }
        if (med.eUpperEnergy - RM < l.charged) {
            l.charged = med.eUpperEnergy - RM;
            l.chargedMedium = med.name;
        }
    }
    return l;
}

Source sourceOf(SourceValidateFn validate, SourcePrepareFn prepare, SourceSampleFn sample, SourceReleaseFn release,
                void* data) {
    return Source{validate, prepare, sample, release, data, 1.0, 1.0};
}

}  // namespace

void setUpSpectrum(Spectrum& spectrum, const SpectrumArgs& args) {
    if (args.form == 1) {
        buildSpectrum(spectrum, args.energy, args.fluence, args.count, args.eMin, static_cast<uint32_t>(args.mode));
    } else if (args.form == 2) {
        readSpectrumFile(spectrum, args.file);
    } else {
        spectrum.mono = 1;
        spectrum.monoEnergy = args.monoEnergy;
        spectrum.nTable = 0;
        spectrum.binLow.clear();
        spectrum.binWidth.clear();
        tslMessage(1, "%f monoenergetic source", args.monoEnergy);
    }
}

// A source energy above the data's range would be transported on tables
// extrapolated beyond their last bin; most often it is an energy in keV typed
// for MeV.  Below the range nothing is needed: such particles are below the
// cut-offs and deposit their energy where they start.
void checkSourceEnergy(const Spectrum& spectrum, int32_t charge) {
    checkSpectrumEnergy(spectrum);  // a NaN, infinite, zero or negative energy first, under its own name
    double top = spectrum.monoEnergy;
    if (!spectrum.mono) {
        top = 0.0;
        for (size_t i = 0; i < spectrum.binLow.size(); ++i)
            top = std::max(top, spectrum.binLow[i] + spectrum.binWidth[i]);
    }
    const DataEnergyLimits l = dataEnergyLimits();
    const double limit = charge == 0 ? l.photon : l.charged;
    if (top > limit * (1.0 + 1e-9))
        tslFail("Tessul:spectrum:energyOutOfRange",
                "The source's %s energy is %g MeV, above the %g MeV up to which the %s data of medium %s reach. "
                "Energies are in MeV.",
                spectrum.mono ? "monoenergetic" : "highest", top, limit,
                charge == 0 ? "photon" : "electron and positron (kinetic energy)",
                charge == 0 ? l.photonMedium : l.chargedMedium);
}

// Phase space particles above the data's range are transported on the tables'
// last bins extrapolated: counted and reported, not refused (a file of
// millions of particles is not spoilt by a few).
void warnPhspEnergies(const PhspFile& file, const char* path) {
    const DataEnergyLimits l = dataEnergyLimits();
    const uint64_t n = phspParticleCount(file);
    const size_t rl = static_cast<size_t>(file.header.recordLength);
    uint64_t above = 0;
    PhspRecord record{};
    for (uint64_t k = 0; k < n; ++k) {
        decodePhspRecord(file, file.records.data() + k * rl, record);
        const bool photon = record.type == 1, charged = record.type == 2 || record.type == 3;
        if ((photon && record.energy > l.photon) || (charged && record.energy > l.charged)) ++above;
    }
    if (above > 0)
        tslMessage(0,
                   "Warning: %llu of the %llu particles of phase space %s are above the energy range of the "
                   "interaction data (photons %g MeV, electrons and positrons %g MeV kinetic); they are transported "
                   "on the tables extrapolated beyond their last bins.",
                   static_cast<unsigned long long>(above), static_cast<unsigned long long>(n), path, l.photon,
                   l.charged);
}

void setUpRunSource(const RunSourceArgs& source, Spectrum& spectrum, PhspFile& phsp) {
    if (source.spectrum != nullptr) {
        setUpSpectrum(spectrum, *source.spectrum);
        checkSourceEnergy(spectrum, source.charge);
    }
    if (source.phsp != nullptr) {
        readPhspFile(phsp, source.phsp->path.c_str());
        warnPhspEnergies(phsp, source.phsp->path.c_str());
    }
    if (source.field != nullptr) initRadiationField(*source.field);
}

// ---------------------------------------------------------------------------
// The source records and their operations
// ---------------------------------------------------------------------------

BeamletSource makeBeamletSource(const BeamletSet& beamlets, const Spectrum& spectrum, int32_t charge, uint32_t geometry,
                                double width, const double* weights) {
    return BeamletSource{&beamlets, &spectrum, charge, geometry, width, weights, nullptr, 0, 0, 0.0, 0.0};
}

PhspSource makePhspSource(const PhspFile& file, const PhspArgs& args) {
    PhspSource s{&file, args.order == 1 ? 1u : 0u, args.first, {}, {}};
    std::copy(args.rotation, args.rotation + 9, s.rotation);
    std::copy(args.translation, args.translation + 3, s.translation);
    return s;
}

Source asSource(BeamletSource& beamlets) {
    return sourceOf(validateBeamletSource, prepareBeamletSource, sampleBeamletSource, releaseBeamletSource, &beamlets);
}

Source asSource(PencilSource& pencil) {
    return sourceOf(validatePencilSource, preparePencilSource, samplePencilSource, nullptr, &pencil);
}

Source asSource(PhspSource& phsp) {
    return sourceOf(validatePhspSource, preparePhspSource, samplePhspSource, nullptr, &phsp);
}

Source asSource(RadiationFieldSource& field) {
    return sourceOf(nullptr, nullptr, sampleRadiationFieldSource, nullptr, &field);
}

Collimator maskCollimator(const ApertureMask& mask, bool roulette) {
    return Collimator{validateApertureMask, maskTransmission, &mask, roulette ? 1u : 0u};
}
