// Windows: no stop signals to catch (runner.h).
#include "runner.h"

namespace runner {

void catchStopSignals() {}
int stopStatus() { return 0; }

} // namespace runner
