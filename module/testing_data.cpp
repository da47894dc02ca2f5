// _tessul._testing: the interaction-data readers and tables, for the test suite.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "data/data.h"
#include "testing.h"

namespace nb = nanobind;

namespace {

// Deriving from std::runtime_error is what makes nanobind raise Python's RuntimeError for it; the
// inherited constructors carry the message through unchanged.
struct FailureRaised : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Leaves by throwing, so control never goes back to the code that reported the failure. The two
// texts are joined into new storage before the throw, so the exception does not depend on the
// caller's buffers.
void throwingHandler(const char* identifier, const char* text, void*) {
    throw FailureRaised(std::string(identifier) + ": " + text);
}

// Runs an engine set-up step with a failure handler that turns a failure into
// RuntimeError("identifier: message"), and flushes the C standard output so
// that the step's lines reach the test's capture in order.
template <class F>
auto guarded(F step) {
    // The saved copy is taken when restore is constructed, so this object must come before the
    // handler is replaced. Its destructor runs on a normal return and while an exception unwinds,
    // so a failing step cannot leave the throwing handler installed for later calls.
    struct Restore {
        HostHooks saved = gHostHooks;
        ~Restore() {
            gHostHooks = saved;
            std::fflush(stdout);
        }
    } restore;
    // Only the handler member changes; whatever else gHostHooks holds stays in force while the
    // step runs.
    gHostHooks.handler = throwingHandler;
    // The result is built before restore is destroyed, so the flush also covers everything the
    // step printed. This form serves void steps too, and plain auto returns by value, never a
    // reference into the step's locals.
    return step();
}

// Maps each public table name to the address of the process-wide vector, not to its elements, so
// an entry stays right when a set-up step resizes or refills the table. A new table becomes
// readable from Python only once it is added here.
std::map<std::string, std::vector<double>*> doubleTables() {
    ChargedTables& c = gChargedTables;
    PhotonTables& p = gPhotonTables;
    BremsPairData& b = gBremsPair;
    SpinData& s = gSpin;
    MscData& d = gMsc;
    return {{"moliereBc", &c.moliereBc},
            {"moliereChiCc", &c.moliereChiCc},
            {"eGridOffset", &c.eGridOffset},
            {"eGridScale", &c.eGridScale},
            {"eDiscreteXsec", &c.eDiscreteXsec},
            {"pDiscreteXsec", &c.pDiscreteXsec},
            {"eStopPower", &c.eStopPower},
            {"pStopPower", &c.pStopPower},
            {"eBremsRatio", &c.eBremsRatio},
            {"pBremsRatio", &c.pBremsRatio},
            {"pBremsBhabhaRatio", &c.pBremsBhabhaRatio},
            {"maxStepLength", &c.maxStepLength},
            {"eSigmaRatioMax", &c.eSigmaRatioMax},
            {"pSigmaRatioMax", &c.pSigmaRatioMax},
            {"eGridEnergy", &c.eGridEnergy},
            {"rangeTable", &c.rangeTable},
            {"gGridOffset", &p.gGridOffset},
            {"gGridScale", &p.gGridScale},
            {"gMeanFreePath", &p.gMeanFreePath},
            {"gPairRatio", &p.gPairRatio},
            {"gPairComptonRatio", &p.gPairComptonRatio},
            {"gNonRayleighRatio", &p.gNonRayleighRatio},
            {"rayPmax", &p.rayPmax},
            {"rayXGrid", &p.rayXGrid},
            {"rayCumul", &p.rayCumul},
            {"rayExponent", &p.rayExponent},
            {"raySlope", &p.raySlope},
            {"screenCoef1", &b.screenCoef1},
            {"screenCoef2", &b.screenCoef2},
            {"screenCoef3", &b.screenCoef3},
            {"screenCoef4", &b.screenCoef4},
            {"screenCoef5", &b.screenCoef5},
            {"screenCoef6", &b.screenCoef6},
            {"pairHighEnergyA", &b.pairHighEnergyA},
            {"pairHighEnergyB", &b.pairHighEnergyB},
            {"delcm", &b.delcm},
            {"bremsAngleParam", &b.bremsAngleParam},
            {"spinRejection", &s.spinRejection},
            {"eScreenCorr", &s.eScreenCorr},
            {"pScreenCorr", &s.pScreenCorr},
            {"eMoment1Corr", &s.eMoment1Corr},
            {"pMoment1Corr", &s.pMoment1Corr},
            {"eMoment2Corr", &s.eMoment2Corr},
            {"pMoment2Corr", &s.pMoment2Corr},
            {"bcMollerCorr", &s.bcMollerCorr},
            {"mscU", &d.mscU},
            {"mscFRatio", &d.mscFRatio},
            {"mscAliasWeight", &d.mscAliasWeight}};
}

// Kept apart from doubleTables because the element type differs. data_table searches the double
// map first, so a name used in both would hide the entry here.
std::map<std::string, std::vector<int32_t>*> intTables() {
    return {{"sigmaRatioMonotone", &gChargedTables.sigmaRatioMonotone},
            {"rayBinStart", &gPhotonTables.rayBinStart},
            {"mscAliasIndex", &gMsc.mscAliasIndex}};
}

// Copies one record into Python objects, so later changes to gMedia do not show in a dict already
// returned. The bound is the capacity MAX_MEDIA rather than gMedia.nmed, so a slot beyond the
// current materials can be read too; outside it nanobind turns std::out_of_range into IndexError.
nb::dict mediumDict(int m) {
    if (m < 0 || m >= MAX_MEDIA) throw std::out_of_range("medium number");
    const Medium& d = gMedia.media[m];
    nb::dict r;
    r["name"] = std::string(d.name);
    r["ne"] = d.ne;
    r["iunrst"] = d.iunrst;
    r["epstfl"] = d.epstfl;
    r["iaprim"] = d.iaprim;
    r["msge"] = d.msge;
    r["mge"] = d.mge;
    r["mseke"] = d.mseke;
    r["meke"] = d.meke;
    r["mleke"] = d.mleke;
    r["mcmfp"] = d.mcmfp;
    r["mrange"] = d.mrange;
    r["rho"] = d.rho;
    r["radLength"] = d.radLength;
    r["ae"] = d.ae;
    r["ap"] = d.ap;
    r["eUpperEnergy"] = d.eUpperEnergy;
    r["gUpperEnergy"] = d.gUpperEnergy;
    r["aeKinetic"] = d.aeKinetic;
    r["mollerThreshold"] = d.mollerThreshold;
    r["delcm"] = d.delcm;
    nb::list elements;
    // The second bound keeps the loop inside the element array if ne holds a larger number. The
    // "ne" entry still shows the stored value, so it can then differ from the length of
    // "elements".
    for (int e = 0; e < d.ne && e < MXEL; ++e) {
        const MediumElement& el = d.elements[e];
        nb::dict x;
        x["symbol"] = std::string(el.symbol);
        x["z"] = el.z;
        x["wa"] = el.wa;
        x["pz"] = el.pz;
        x["rhoz"] = el.rhoz;
        elements.append(x);
    }
    r["elements"] = elements;
    return r;
}

}  // namespace

namespace {

// Items, verbosity and hand-made media.
void bindDataInputTests(nb::module_& m) {
    m.def(
        "data_set_items",
        [](const std::map<std::string, std::string>& items) {
            clearInputItems();
            // Pairs go in by key order, as std::map iterates, each under its own guard. If one
            // fails, the RuntimeError ends the loop and the pairs already set remain in the table.
            for (const auto& [k, v] : items) guarded([&] { setInputItem(k.c_str(), v.c_str()); });
        },
        "Replaces the input-item table with the given pairs.");
    m.def("data_set_verbosity", [](int v) { gVerbosity = v; });
    m.def(
        "data_set_media",
        [](const std::vector<std::string>& names) {
            freeDataTables();
            std::vector<const char*> p;
            // Binding by reference matters: c_str() must point into the caller's strings, which
            // last for the whole call, and not into a loop copy that dies with each pass.
            for (const auto& n : names) p.push_back(n.c_str());
            guarded([&] { setMediaNames(static_cast<int32_t>(p.size()), p.data()); });
        },
        "Releases the data tables and sets the calculation's materials list.");
    m.def(
        "data_set_medium",
        [](int m, const std::string& name, double rho, double ae, double ap, double gUpper, double eUpper,
           const std::vector<std::tuple<double, double, double>>& elements) {
            // Both limits are checked before anything is written, so a rejected call leaves the
            // old record untouched.
            if (m < 0 || m >= MAX_MEDIA || elements.size() > static_cast<size_t>(MXEL))
                throw std::out_of_range("medium number or element count");
            Medium& d = gMedia.media[m];
            // Starts from a fresh record, so nothing survives from an earlier medium in this slot:
            // fields without an argument here, such as the elements' symbol and rhoz, keep their
            // initial values, and a shorter element list leaves no old entries behind.
            d = Medium{};
            // A name longer than the field is cut to fit and still ends in a null character.
            std::snprintf(d.name, sizeof d.name, "%s", name.c_str());
            d.rho = rho;
            d.ae = ae;
            d.ap = ap;
            d.gUpperEnergy = gUpper;
            d.eUpperEnergy = eUpper;
            // Both thresholds are derived from ae, so a test cannot pass values that disagree with
            // it. With ae = RM + 0.2, aeKinetic is 0.2 and mollerThreshold is 0.4 + RM, the same
            // as 2 * ae - RM. The second line needs the first.
            d.aeKinetic = ae - RM;
            d.mollerThreshold = 2.0 * d.aeKinetic + RM;
            d.ne = static_cast<int32_t>(elements.size());
            for (size_t e = 0; e < elements.size(); ++e) {
                d.elements[e].z = std::get<0>(elements[e]);
                d.elements[e].wa = std::get<1>(elements[e]);
                d.elements[e].pz = std::get<2>(elements[e]);
            }
        },
        "Fills a Medium record by hand (elements as (z, wa, pz)).");
}

// The readers and set-up steps of the interaction data, and the tables they built.
void bindDataTableTests(nb::module_& m) {
    // The flag array is sized from gMedia.nmed at the time of the call, so the materials list has
    // to be set first. Python receives a tuple of the returned count and the list of flags.
    m.def("data_read_pegs", [] {
        return guarded([] {
            std::vector<int32_t> read(gMedia.nmed, 0);
            const int32_t count = readPegsFile(read.data());
            return std::make_pair(count, read);
        });
    });
    // Each of these bindings runs a single set-up step and starts no other itself, so a test has
    // to call them in the order the engine needs.
    m.def("data_init_media", [] { guarded(initMediaData); });
    m.def("data_init_photon", [] { guarded(initPhotonData); });
    m.def("data_init_rayleigh", [] { guarded(initRayleighData); });
    m.def("data_init_brems_pair", [] { guarded(initBremsPairData); });
    m.def("data_init_msc", [] { guarded(initMscData); });
    m.def("data_read_msc", [] { guarded(readRutherfordMscat); });
    // While the weak stub is the definition in use, this raises RuntimeError with
    // "Tessul:notBuilt: initVrt is not built yet"; initMediaData behaves alike.
    m.def("data_init_vrt", [] { guarded(initVrt); });
    // Returns three lists of MXZ entries each: counts, x values and y values. Counts start at zero
    // and the vectors empty, so an index the reader does not fill comes back as 0 with two empty
    // lists.
    m.def("data_read_xsec", [](const std::string& path) {
        return guarded([&] {
            int32_t counts[MXZ] = {};
            std::vector<double> x[MXZ], y[MXZ];
            readXsecData(path.c_str(), counts, x, y);
            return std::make_tuple(std::vector<int32_t>(counts, counts + MXZ),
                                   std::vector<std::vector<double>>(x, x + MXZ),
                                   std::vector<std::vector<double>>(y, y + MXZ));
        });
    });
    m.def("data_read_ff", [] {
        return guarded([] {
            // Static storage keeps these MXZ by RAY_NPOINTS doubles off the stack. The buffers are
            // shared by all calls and are not cleared between them, so the results are copied into
            // vectors before returning.
            static double grid[RAY_NPOINTS], ff[MXZ][RAY_NPOINTS];
            readFfData(grid, ff);
            std::vector<std::vector<double>> f;
            for (auto& row : ff) f.emplace_back(row, row + RAY_NPOINTS);
            return std::make_pair(std::vector<double>(grid, grid + RAY_NPOINTS), f);
        });
    });
    m.def("data_medium", &mediumDict, "The Medium record of medium m as a dict.");
    m.def("data_nmed", [] { return gMedia.nmed; });
    m.def(
        "data_table",
        [](const std::string& name) -> nb::object {
            // The cast builds a new Python list, so changing it in a test does not touch the
            // engine's table. A known table that is empty gives an empty list, while an unknown
            // name ends in std::invalid_argument, which Python sees as ValueError.
            auto d = doubleTables();
            if (auto it = d.find(name); it != d.end()) return nb::cast(*it->second);
            auto i = intTables();
            if (auto it = i.find(name); it != i.end()) return nb::cast(*it->second);
            throw std::invalid_argument("no table " + name);
        },
        "A copy of a process-wide data table, by its name.");
    // One map type holds all the values, so the integer nsplit is converted as well: a value of 4
    // reaches Python as 4.0.
    m.def("data_scalars", [] {
        std::map<std::string, double> r = {{"spinBeta2Min", gSpin.spinBeta2Min},
                                           {"spinBeta2Scale", gSpin.spinBeta2Scale},
                                           {"spinLogEMin", gSpin.spinLogEMin},
                                           {"spinLogEScale", gSpin.spinLogEScale},
                                           {"spinQScale", gSpin.spinQScale},
                                           {"spinEMin", gSpin.spinEMin},
                                           {"spinEMax", gSpin.spinEMax},
                                           {"mscLambdaScale", gMsc.mscLambdaScale},
                                           {"mscQScale", gMsc.mscQScale},
                                           {"nsplit", static_cast<double>(gVrt.nsplit)},
                                           {"esave", gVrt.esave},
                                           {"e_rr", gVrt.e_rr},
                                           {"f_rr", gVrt.f_rr}};
        return r;
    });
    m.def("data_spin_energies", [] { return std::vector<double>(gSpin.spinEnergy, gSpin.spinEnergy + SPIN_NE); });
    m.def("data_spin_interpolate", [](const std::vector<double>& a, double T) {
        // spinGridInterpolate gets a bare pointer with no length, so the size has to be checked
        // here.
        if (a.size() != static_cast<size_t>(SPIN_NE)) throw std::invalid_argument("32 values needed");
        return spinGridInterpolate(a.data(), T);
    });
    m.def("data_free", [] { freeDataTables(); });
}

}  // namespace

// This ordinary definition replaces the empty weak one in testing.cpp at link time. Its signature
// must stay identical to the declaration in testing.h, or bind_testing would go on calling the
// empty version and these functions would be absent from the submodule.
void bind_testing_data(nb::module_& m) {
    bindDataInputTests(m);
    bindDataTableTests(m);
}
