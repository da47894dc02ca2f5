// The selection of the phantom a calculation runs on.  The particle operations
// that choose between the phantoms are inline in geometry.h.
#include "geometry.h"

PhantomSelection gPhantom = {PHANTOM_VOXEL, 0, nullptr, nullptr};

void selectPhantom(PhantomKind kind, int32_t nCells, const int32_t* material, const double* density) {
    gPhantom.kind = kind;
    gPhantom.nCells = nCells;
    gPhantom.material = material;
    gPhantom.density = density;
}
