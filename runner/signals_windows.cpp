// The runner's stop requests on Windows (runner.h): Ctrl+C, Ctrl+Break and
// the console's close, logoff and shutdown events come to a console control
// handler, on a thread of their own. The handler records them for the
// library (platform/interrupt.h), which stops typing and ends its pauses;
// the runner then exits with 128 + the number of the matching signal: 130
// for Ctrl+C, 149 for Ctrl+Break (SIGBREAK), 129 for a closed console
// (SIGHUP, as a closed terminal on Linux). The keys its lines left held go
// up at exit, as the desktop lets them.
#include "runner.h"

#include "platform/interrupt.h"

#include <windows.h>

namespace runner {

namespace {

constexpr int STOP_CTRL_C = 2;      // SIGINT
constexpr int STOP_CTRL_BREAK = 21; // SIGBREAK
constexpr int STOP_CLOSE = 1;       // SIGHUP

// Windows ends the process once the handler of a close, logoff or shutdown
// event returns, and at the latest after about 5 seconds: the handler gives
// the runner a little less than that to release its keys and exit, which
// ends the handler's thread with it.
constexpr DWORD CLOSE_WAIT_MS = 4500;

BOOL WINAPI onConsoleEvent(DWORD event) {
  int number = event == CTRL_C_EVENT       ? STOP_CTRL_C
               : event == CTRL_BREAK_EVENT ? STOP_CTRL_BREAK
                                           : STOP_CLOSE;
  bool close = number == STOP_CLOSE;
  // A second Ctrl+C or Ctrl+Break ends the runner at once (the default
  // handler), as on Linux.
  if (ombrix::stopSignal && !close) return FALSE;
  if (!ombrix::stopSignal) ombrix::stopSignal = number;
  if (close) Sleep(CLOSE_WAIT_MS);
  return TRUE;
}

} // namespace

void catchStopSignals() {
  // A runner started in a new process group has Ctrl+C turned off: on again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int stopStatus() { return ombrix::stopSignal ? 128 + int(ombrix::stopSignal) : 0; }

} // namespace runner
