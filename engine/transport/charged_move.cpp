// The run's magnetic field: read from the "magnetic field" item when a run is
// set up, checked, and cleared when the run's tables are released.  The moves
// that use it are inline in charged_move.h.
#include "transport/charged_move.h"

#include <cmath>
#include <cstdlib>

#include "context/context.h"

MagneticField gMagneticField{};

namespace {
// Reads three numbers from text; false unless there are exactly three.
bool readThree(const char* text, double out[3]) {
    const char* at = text;
    for (int k = 0; k < 3; ++k) {
        char* end = nullptr;
        out[k] = std::strtod(at, &end);
        if (end == at) return false;
        at = end;
    }
    while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r' || *at == ',') ++at;
    return *at == '\0';
}

double readMaxTurn() {
    double turn = DEFAULT_MAX_FIELD_TURN;
    if (readItemDouble("magnetic field max turn", turn) && !(turn > 0.0 && turn <= 0.5))
        tslFail("Tessul:input:badMagneticField",
                "The 'magnetic field max turn' item is %g rad; it must lie above 0 and at most 0.5 rad.", turn);
    return turn;
}
}  // namespace

void initMagneticField(bool fastMode) {
    gMagneticField = MagneticField{};
    const char* text = findInputItem("magnetic field");
    if (text == nullptr) return;
    double b[3];
    if (!readThree(text, b))
        tslFail("Tessul:input:badMagneticField",
                "The 'magnetic field' item is '%s', which is not three numbers bx by bz in tesla.", text);
    if (!(std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2])))
        tslFail("Tessul:input:badMagneticField",
                "The 'magnetic field' item is '%s', which is not a finite field in tesla.", text);
    const double mag = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    if (mag > MAX_FIELD_TESLA)
        tslFail("Tessul:input:badMagneticField",
                "The magnetic field is %g T ('magnetic field' item '%s'), above the %g T accepted.", mag, text,
                MAX_FIELD_TESLA);
    const double maxTurn = readMaxTurn();
    if (mag == 0.0) return;  // no field: straight moves, exactly as without the item
    if (fastMode)
        tslFail("Tessul:input:magneticFieldFastMode",
                "A magnetic field (%g %g %g T) is not supported in the fast transport mode; use the standard mode.",
                b[0], b[1], b[2]);
    gMagneticField.on = true;
    gMagneticField.bMag = mag;
    gMagneticField.maxTurn = maxTurn;
    for (int k = 0; k < 3; ++k) {
        gMagneticField.b[k] = b[k];
        gMagneticField.axis[k] = b[k] / mag;
    }
}

void freeMagneticField() {
    gMagneticField = MagneticField{};
}
