// Engine steps that are declared but not built yet.  Each weak definition
// gives way to the real one as soon as it is linked in; until then a run that
// reaches the step ends with a clear engine failure, never a made-up result.
#include "tessul_engine.h"

__attribute__((weak)) void initMediaData() { tslFail("Tessul:notBuilt", "initMediaData is not built yet"); }
__attribute__((weak)) void initVrt() { tslFail("Tessul:notBuilt", "initVrt is not built yet"); }
