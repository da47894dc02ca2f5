// The engine's set-up of a calculation and its release.
#include "drivers/run.h"

#include "geometry/geometry.h"
#include "sources/sources.h"
#include "transport/charged_move.h"
#include "transport/transport.h"

RunScope::~RunScope() {
    // The flag is raised as the last step of setUpRunTables and cleared by freeEngineTables, so
    // tables a host has already released are not released again here.
    if (gTablesLive) freeEngineTables();
    freePhspFile(phsp);
    freeSpectrum(spectrum);
}

void setUpRunTables(const RunSourceArgs& source, RunScope& run) {
    initMediaData();
    setUpRunSource(source, run.spectrum, run.phsp);
    initRegionMedia();
    char word[MXITEMTEXT];
    const TransportModel& model = transportModelNamed(readItemWord("transport mode", word) ? word : nullptr);
    initMagneticField(&model == &gFastTransport);
    // Installed before prepare(), because freeEngineTables calls release() on whatever model this
    // pointer names.
    gTransportModel = &model;
    model.prepare();
    initVrt();
    gTablesLive = true;
}

void setUpVoxelRun(const VoxelRunPhantom& p, const RunSourceArgs& source, RunScope& run) {
    initVoxelGeometry(p.nmed, p.names, p.nx, p.ny, p.nz, p.xb, p.yb, p.zb, p.material, p.density);
    setUpRunTables(source, run);
}

void setUpCylinderRun(const CylinderRunPhantom& p, const RunSourceArgs& source, RunScope& run) {
    // Unlike initVoxelGeometry, the cylinder set-up takes no media names, so they must be in place
    // before setUpRunTables reads the media data.
    setMediaNames(1, &p.medium);
    tslGeomCylInit(p.rings, p.slabs, p.rb, p.zb, p.cellMedia, p.cellDensities);
    setUpRunTables(source, run);
}

void freeEngineTables() {
    gTablesLive = false;
    // The release has to reach the model that ran, so it comes before the pointer is reset.
    gTransportModel->release();
    gTransportModel = &gStandardTransport;
    freeMagneticField();
    freeGeometryTables();
    freeDataTables();
}
