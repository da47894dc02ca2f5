// Phase space source: one particle of a loaded IAEA phase space per history,
// replayed in order or drawn at random, turned into the phantom's frame by a
// rotation and a translation.
#include <cmath>

#include "geometry/geometry.h"
#include "sources.h"

namespace {
// The bound is on dot products, so a row's length may be off by only about half of it: a row of
// length 1.000001 has square 1.000002 and is refused.
constexpr double ROTATION_TOLERANCE = 1e-6;  // allowed deviation of R R^T from 1 and of det R from 1
}

// The order of the checks matters: the file is tested for null before its last use below, and the
// matrix elements are tested for being finite before any arithmetic is done with them.
void validatePhspSource(Source& source) {
    const PhspSource& ps = *static_cast<const PhspSource*>(source.data);
    if (!ps.file || phspParticleCount(*ps.file) == 0)
        tslFail("Tessul:phspSource:noParticles", "The phase space source has no particles to draw from.");
    // makePhspSource turns every order other than 1 into 0, so this can fail only for a record
    // filled in some other way.
    if (ps.order != 0 && ps.order != 1)
        tslFail("Tessul:phspSource:badOrder",
                "The phase space source was given order %d, and knows %d for replaying the file and %d for drawing "
                "from it at random.",
                static_cast<int32_t>(ps.order), 0, 1);
    const bool cylinder = gPhantom.kind == PHANTOM_CYLINDER;
    const bool setUp = cylinder ? (gCylinderPhantom.zb && gCylinderPhantom.rb)
                                : (gVoxelPhantom.zb && gVoxelPhantom.xb && gVoxelPhantom.yb);
    if (!setUp)
        tslFail("Tessul:phspSource:noGeometry",
                "The phase space source needs the phantom set up before it can work out where its particles enter "
                "one.");
    const double* R = ps.rotation;
    // A NaN has to be caught here, because every comparison with it is false and the tolerance
    // tests below would let it through.
    for (int k = 0; k < 9; ++k)
        if (!std::isfinite(R[k]))
            tslFail("Tessul:phspSource:notARotation",
                    "Element %d of the phase space to phantom rotation is not a finite number.", k);
    // A rotation has orthonormal rows and determinant +1.
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            // Rows lie one after another in R, so for j = 0, i = 1 this is R[0] R[3] + R[1] R[4] +
            // R[2] R[5].
            const double d = R[3 * j] * R[3 * i] + R[3 * j + 1] * R[3 * i + 1] + R[3 * j + 2] * R[3 * i + 2];
            const double delta = i == j ? 1.0 : 0.0;
            if (std::fabs(d - delta) > ROTATION_TOLERANCE)
                tslFail("Tessul:phspSource:notARotation",
                        "Rows %d and %d of the phase space to phantom rotation have dot product %g, and a rotation's "
                        "rows are unit vectors at right angles, so it should be %g. A matrix that is not a rotation "
                        "would stretch the directions it turns, and they have to stay unit vectors.",
                        j, i, d, delta);
        }
    const double det =
        R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[6] * R[5]) + R[2] * (R[3] * R[7] - R[6] * R[4]);
    // Orthonormal rows alone still allow a determinant of -1: the diagonal matrix 1, 1, -1 passes
    // the row test and is stopped only here.
    if (std::fabs(det - 1) > ROTATION_TOLERANCE)
        tslFail("Tessul:phspSource:notARotation",
                "The phase space to phantom rotation has determinant %g, and a rotation has 1. A determinant of -1 "
                "with orthonormal rows is a reflection, which turns a right handed coordinate system into a left "
                "handed one.",
                det);
    // A NaN or infinite shift would reach every position, and samplePhspSource would then pass
    // over every particle.
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(ps.translation[k]))
            tslFail("Tessul:phspSource:badTranslation",
                    "Element %d of the phase space to phantom translation is %g, and it has to be a finite number of "
                    "centimetres.",
                    k, ps.translation[k]);
    // Only a message, since sampling never reads a record's newHistory mark: each record is a
    // history of its own whatever the file says.
    if (ps.file->newHistories == 0)
        tslMessage(0,
                   "The phase space marks no histories, so every particle is drawn as a history of its own. The dose "
                   "is right; the uncertainty this run reports for it will be smaller than the truth by however much "
                   "the particles of one original history are correlated.");
    tslMessage(1, "Phase space source: %llu particles, %s.", static_cast<unsigned long long>(ps.file->particles),
               ps.order == 1 ? "drawn at random" : "replayed in order");
}

void preparePhspSource(Source& source, int32_t perBatch) {
    const PhspSource& ps = *static_cast<const PhspSource*>(source.data);
    source.scoreScale = 1;
    // The divisor is fixed before sampling, so histories for which samplePhspSource returns 0
    // still count in it.
    source.doseNorm = perBatch;
    const uint64_t P = ps.file ? phspParticleCount(*ps.file) : 0;
    // perBatch is tested for being positive first, because a negative value cast to unsigned would
    // look like a huge batch.
    if (perBatch > 0 && P < static_cast<uint64_t>(perBatch))
        tslMessage(0,
                   "A batch of %d histories is more than the %llu particles the phase space holds, so some are used "
                   "more than once per batch. That buys less than the history count suggests: a particle used twice "
                   "tells you no more the second time about what the beam does, only about what this phantom does "
                   "with it.",
                   perBatch, static_cast<unsigned long long>(P));
}

// The particle may be partly or wholly written even when 0 is returned, so its fields mean
// something only after a 1.
int samplePhspSource(const Source& source, uint64_t h, int32_t, SourceParticle& particle, ThreadState& ts) {
    const PhspSource& ps = *static_cast<const PhspSource*>(source.data);
    const PhspFile& file = *ps.file;
    const uint64_t P = phspParticleCount(file);
    if (P == 0) return 0;
    uint64_t c;
    if (ps.order == 1) {
        // Truncation gives each record an equal share of the unit interval: with P = 10 a draw of
        // 0.37 picks record 3. The clamp covers a product that comes out as P itself.
        c = static_cast<uint64_t>(rngUniform(ts.rng) * static_cast<double>(P));
        if (c >= P) c = P - 1;
    } else {
        // The index depends on h alone, so threads share no read position and no random number is
        // drawn. With P = 10 and first = 8, histories 0, 1, 2 take records 8, 9, 0.
        c = (h + ps.first) % P;
    }
    const uint64_t rl = static_cast<uint64_t>(file.header.recordLength);
    // Both branches above already keep c below P, so it is the byte bound that catches a record
    // buffer shorter than the count implies. With 30-byte records and 300 bytes, c = 9 needs
    // exactly 300 and passes.
    if (c >= P || (c + 1) * rl > file.records.size()) {
        // Worker thread: the failure is raised by the driver after the batch.
        tslDeferFailure("Tessul:phsp:indexOutOfRange", "Asked for particle %llu of a phase space file holding %llu.",
                        static_cast<unsigned long long>(c), static_cast<unsigned long long>(P));
        return 0;
    }
    PhspRecord rec;
    decodePhspRecord(file, file.records.data() + c * rl, rec);
    switch (rec.type) {
        case 1:
            particle.charge = 0;
            break;
        case 2:
            particle.charge = -1;
            break;
        case 3:
            particle.charge = 1;
            break;
        default:
            // The history is spent without a particle; no other record is tried in its place.
            return 0;  // neutrons and protons are not transported
    }
    const double* R = ps.rotation;
    const double* T = ps.translation;
    particle.energy = rec.energy;
    // Rotation first, then translation. For a quarter turn about z, with rows (0, -1, 0), (1, 0,
    // 0), (0, 0, 1), and T = (0, 0, 5), the point (2, 0, 1) goes to (0, 2, 6).
    particle.x = R[0] * rec.x + R[1] * rec.y + R[2] * rec.z + T[0];
    particle.y = R[3] * rec.x + R[4] * rec.y + R[5] * rec.z + T[1];
    particle.z = R[6] * rec.x + R[7] * rec.y + R[8] * rec.z + T[2];
    // Directions are turned but not shifted, and not normalised again, so they keep the record's
    // length only because validatePhspSource insisted on a rotation.
    particle.u = R[0] * rec.u + R[1] * rec.v + R[2] * rec.w;
    particle.v = R[3] * rec.u + R[4] * rec.v + R[5] * rec.w;
    particle.w = R[6] * rec.u + R[7] * rec.v + R[8] * rec.w;
    particle.weight = rec.weight;
    // A record whose numbers are not all finite (a damaged file) cannot be
    // followed: the transport would index its tables with them.  It is passed
    // over like a particle that is not transported.
    const double values[8] = {particle.energy, particle.x, particle.y, particle.z,
                              particle.u,      particle.v, particle.w, particle.weight};
    for (double v : values)
        if (!std::isfinite(v)) return 0;
    return 1;
}
