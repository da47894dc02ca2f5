// Region media and densities of the phantom, and the per-medium energy
// cut-offs.  Shared by the voxel and the cylinder phantom.
#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry.h"

RegionTables gRegions = {};

// Reads a cut-off item; a value that does not parse reads as 0.
static double readCutItem(const char* key, const char* missingText) {
    double value = 0.0;
    if (!readItemDouble(key, value)) tslFail("Tessul:geometry:missingInput", "%s", missingText);
    return value;
}

void initRegionMedia() {
    const double globalEcut = readCutItem("global ecut", "Can not find 'global ecut' key on input file.");
    const double globalPcut = readCutItem("global pcut", "Can not find 'global pcut' key on input file.");

    RegionTables& t = gRegions;
    const int32_t nmed = gMedia.nmed;

    // Vacuum absorbs nothing.
    t.ecutSlot[0] = 0.0;
    t.pcutSlot[0] = 0.0;
    // A configured cut below the PEGS production threshold cannot be honoured:
    // the medium's data know no secondaries below it.
    for (int32_t m = 0; m < nmed; ++m) {
        const Medium& med = gMedia.media[m];
        if (med.ap <= globalPcut) {
            t.pcutSlot[m + 1] = globalPcut;
        } else {
            tslMessage(0, "Warning!, global pcut value is below PEGS's pcut value %f for medium %d, using PEGS value.",
                       med.ap, m);
            t.pcutSlot[m + 1] = med.ap;
        }
        if (med.ae <= globalEcut) {
            t.ecutSlot[m + 1] = globalEcut;
        } else {
            tslMessage(0, "Warning!, global ecut value is below PEGS's ecut value %f for medium %d, using PEGS value.",
                       med.ae, m);
            t.ecutSlot[m + 1] = med.ae;
        }
    }

    const PhantomSelection& g = gPhantom;
    const int32_t nreg = g.nCells;
    t.nreg = nreg;
    t.regionMedium.assign(static_cast<size_t>(nreg) + 1, -1);
    t.regionDensity.assign(static_cast<size_t>(nreg) + 1, 0.0);
    for (int32_t m = 0; m < MAX_MEDIA; ++m) t.maxDensity[m] = 0.0;

    // Per-medium PEGS densities gathered once for the loop below.
    double pegsRho[MAX_MEDIA] = {};
    for (int32_t m = 0; m < nmed; ++m) pegsRho[m] = gMedia.media[m].rho;

    const int32_t* material = g.material;
    const double* density = g.density;
    int32_t* regionMedium = t.regionMedium.data();
    double* regionDensity = t.regionDensity.data();
    for (int32_t k = 0; k < nreg; ++k) {
        const int32_t mi = material[k];
        // Material index 0 is vacuum, 1 ... nmed the media in list order.
        if (mi < 0 || mi > nmed)
            tslFail("Tessul:geometry:badMaterialIndex", "Voxel %d has material index %d, outside the %d media given.",
                    k, mi, nmed);
        const int32_t m = mi - 1;
        regionMedium[k + 1] = m;
        if (m < 0) continue;  // vacuum keeps relative density 0
        // Relative density: every per-medium table is at the PEGS density.  A
        // density of 0 stands for the medium's own density.
        const double rho = density[k];
        // A NaN, infinite or negative density has no transport meaning: the
        // distances it gives are NaN or negative and no history could end.
        if (!std::isfinite(rho) || rho < 0.0)
            tslFail("Tessul:geometry:badDensity",
                    "Region %d has density %g g/cm^3; a density must be finite and zero (the medium's own) or "
                    "positive.",
                    k + 1, rho);
        const double rel = rho != 0.0 ? rho / pegsRho[m] : 1.0;
        regionDensity[k + 1] = rel;
        if (rel > t.maxDensity[m]) t.maxDensity[m] = rel;
    }
}

void freeGeometryTables() {
    RegionTables& t = gRegions;
    std::vector<int32_t>().swap(t.regionMedium);
    std::vector<double>().swap(t.regionDensity);
    t.nreg = 0;
    for (int32_t m = 0; m <= MAX_MEDIA; ++m) {
        t.ecutSlot[m] = 0.0;
        t.pcutSlot[m] = 0.0;
    }
    for (int32_t m = 0; m < MAX_MEDIA; ++m) t.maxDensity[m] = 0.0;
}
