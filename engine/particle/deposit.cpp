// The score record the deposits write to, and the report of a deposit that
// should never be made.  Its allocation, fold and conversion to dose belong to
// the drivers (drivers/scoring.cpp).
#include "particle/deposit.h"

DoseScore gDoseScore;

void reportNegativeDeposit(const Particle& p, double edep) {
    tslDeferFailure("Tessul:scoring:negativeDeposit",
                    "A deposit of %g MeV at weight %g in region %d is negative (particle of charge %d, energy %g MeV).",
                    edep, p.weight, p.region, p.charge, p.energy);
}
