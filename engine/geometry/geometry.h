// geometry subsystem: declarations shared with the other subsystems.
#pragma once

#include "context/context.h"
