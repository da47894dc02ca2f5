// Radial calculation driver (calc_radial): the source-driven batch loop of the
// forward driver on the cylinder phantom, scoring per ring and depth slab.
#include "drivers/drivers.h"
#include "geometry/geometry.h"
#include "sources/sources.h"

int tslCalcRadial(const RunOptions& options, Source& source, const Collimator* collimator, double* dose,
                  double* uncertainty, const ProgressHook* hook, RunTotals* totals) {
    if (gPhantom.kind != PHANTOM_CYLINDER)
        tslFail("Tessul:radial:notCylindrical",
                "The radial engine scores in rings, and the phantom is a rectilinear voxel grid. Set the geometry up "
                "with tslGeomCylInit(), or use tslCalcForward() for a cube.");
    const int32_t rings = gCylinderPhantom.nr;
    const int32_t slabs = gCylinderPhantom.nz;
    return runSourceCalculation("radial", "cylinder", rings, slabs, rings * slabs, options, source, collimator, dose,
                                uncertainty, hook, totals);
}
