// The public engine header: everything the binding layer calls.
// The engine is procedural: plain records, process-wide tables owned by the
// subsystem that builds them, per-thread state passed explicitly, and sources
// and collimators as records of operations plus data.
#pragma once

#include "context/context.h"
#include "data/data.h"
#include "drivers/drivers.h"
#include "drivers/run.h"
#include "geometry/geometry.h"
#include "sources/sources.h"
#include "transport/charged_move.h"
#include "transport/transport.h"
