// The runner's stop signals (runner.h): the handler only records the signal
// for the library (platform/interrupt.h), which stops typing; the runner
// then returns, and the desktop's exit work releases the keys it holds and
// the spare keycodes it bound.
#include "runner.h"

#include "platform/interrupt.h"

#include <csignal>

namespace runner {

namespace {

constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void onStopSignal(int number) { ombrix::stopSignal = number; }

} // namespace

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int number : stopSignals) {
    // No SA_RESTART: pauses and waits return early. A second Ctrl+C ends the
    // runner at once; SIGPIPE comes again with every write to the closed
    // pipe and must not end it before it has released the keys.
    action.sa_flags = number == SIGPIPE ? 0 : SA_RESETHAND;
    sigaction(number, &action, nullptr);
  }
}

int stopStatus() { return ombrix::stopSignal ? 128 + int(ombrix::stopSignal) : 0; }

} // namespace runner
