// The engine's set-up of a calculation and its release.
#include "drivers/run.h"

#include "geometry/geometry.h"
#include "transport/charged_move.h"
#include "transport/transport.h"

void setUpRunTables(RunDataStep afterData, void* user) {
    initMediaData();
    if (afterData != nullptr) afterData(user);
    initRegionMedia();
    char word[MXITEMTEXT];
    const TransportModel& model = transportModelNamed(readItemWord("transport mode", word) ? word : nullptr);
    initMagneticField(&model == &gFastTransport);
    gTransportModel = &model;
    model.prepare();
    initVrt();
    gTablesLive = true;
}

void setUpVoxelRun(const VoxelRunPhantom& p, RunDataStep afterData, void* user) {
    initVoxelGeometry(p.nmed, p.names, p.nx, p.ny, p.nz, p.xb, p.yb, p.zb, p.material, p.density);
    setUpRunTables(afterData, user);
}

void setUpCylinderRun(const CylinderRunPhantom& p) {
    setMediaNames(1, &p.medium);
    tslGeomCylInit(p.rings, p.slabs, p.rb, p.zb, p.cellMedia, p.cellDensities);
    setUpRunTables(nullptr, nullptr);
}

void freeEngineTables() {
    gTablesLive = false;
    gTransportModel->release();
    gTransportModel = &gStandardTransport;
    freeMagneticField();
    freeGeometryTables();
    freeDataTables();
}
