// Aperture-mask collimator: a plane z = const with a grid of cells, each
// letting a fraction of the particles through, and one fraction beside the grid.
#include <cmath>

#include "sources.h"

void validateApertureMask(const Collimator& collimator) {
    const ApertureMask& m = *static_cast<const ApertureMask*>(collimator.data);
    if (m.nx <= 0 || m.ny <= 0)
        tslFail("Tessul:collimator:emptyMask", "The aperture mask is %d by %d cells, and needs at least one of each.",
                m.nx, m.ny);
    if (!(m.dx > 0) || !(m.dy > 0) || !std::isfinite(m.dx) || !std::isfinite(m.dy))
        tslFail("Tessul:collimator:badCellSize",
                "The aperture mask has cells of %g by %g cm, and they have to be finite and above zero.", m.dx, m.dy);
    if (!std::isfinite(m.z) || !std::isfinite(m.x0) || !std::isfinite(m.y0))
        tslFail("Tessul:collimator:badPlane", "The aperture mask sits at a plane or corner that is not a number.");
    if (!m.transmission) tslFail("Tessul:collimator:noTransmission", "The aperture mask has no transmission values.");
    if (!(m.outside >= 0 && m.outside <= 1))
        tslFail("Tessul:collimator:badTransmission",
                "The aperture mask lets %g through beside the grid, and a fraction has to be between 0 and 1.",
                m.outside);
    for (int32_t j = 0; j < m.ny; ++j)
        for (int32_t i = 0; i < m.nx; ++i) {
            const double t = m.transmission[i + static_cast<int64_t>(j) * m.nx];
            if (!(t >= 0 && t <= 1))
                tslFail("Tessul:collimator:badTransmission",
                        "Cell %d,%d of the aperture mask lets %g through, and a fraction has to be between 0 and 1.", i,
                        j, t);
        }
}

double maskTransmission(const Collimator& collimator, const SourceParticle& particle) {
    const ApertureMask& m = *static_cast<const ApertureMask*>(collimator.data);
    if (particle.w == 0) return 0;  // a line parallel to the plane never crosses it
    // Crossing of the particle's line with the plane, ahead of it or behind it.
    const double t = (m.z - particle.z) / particle.w;
    const double X = particle.x + t * particle.u;
    if (!std::isfinite(X)) return 0;
    const double Y = particle.y + t * particle.v;
    if (!std::isfinite(Y)) return 0;
    // Cells are closed below and open above; compared as doubles so that a
    // crossing far off the grid cannot overflow an integer.
    const double gx = std::floor((X - m.x0) / m.dx);
    const double gy = std::floor((Y - m.y0) / m.dy);
    if (gx < 0 || gy < 0 || gx >= m.nx || gy >= m.ny) return m.outside;
    return m.transmission[static_cast<int64_t>(gx) + static_cast<int64_t>(gy) * m.nx];
}
