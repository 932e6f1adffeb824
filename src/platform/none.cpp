// The real desktop of a build that has none: the library then acts on the
// simulated desktop, and the runner asks for --dry-run.
#include "platform/desktop.h"

namespace ombrix {

const Desktop *platformDesktop() { return nullptr; }

const char *platformDesktopProblem() { return "this build has no real desktop"; }

} // namespace ombrix
