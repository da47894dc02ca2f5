// Forward calculation driver (calc_forward, calc_forward_phsp): the
// source-driven batch loop (drivers/common.cpp) on the voxel phantom.
#include "drivers/drivers.h"
#include "geometry/geometry.h"

int tslCalcForward(const RunOptions& options, Source& source, const Collimator* collimator, double* dose,
                   double* uncertainty, const ProgressHook* hook, RunTotals* totals) {
    return runSourceCalculation("forward", "phantom", 0, 0, gVoxelPhantom.nx * gVoxelPhantom.ny * gVoxelPhantom.nz,
                                options, source, collimator, dose, uncertainty, hook, totals);
}
