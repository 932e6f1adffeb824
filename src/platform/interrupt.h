// A host's request to stop at once, such as ombrix-run's handlers for
// SIGINT, SIGTERM, SIGHUP and SIGPIPE set: from then on the desktop presses
// no key, the line in progress ends (keys it pressed go up) and pauses end
// early, so that the host can release everything and exit.
#pragma once

#include <csignal>

namespace ombrix {

// The number of the signal that asked to stop, or 0. Set it from a signal
// handler; the library only reads it.
extern volatile std::sig_atomic_t stopSignal;

} // namespace ombrix
