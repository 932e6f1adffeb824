// The runner's stop requests on Windows (runner.h): Ctrl+C, Ctrl+Break and
// the console's close, logoff and shutdown events come to a console control
// handler, on a thread of their own. The handler records them for the
// library (platform/interrupt.h), which stops typing and ends its pauses;
// the runner then releases the keys its lines left held and exits with
// 128 + the number of the matching signal: 130 for Ctrl+C, 149 for
// Ctrl+Break (SIGBREAK), 129 for a closed console (SIGHUP, as a closed
// terminal on Linux).
#include "runner.h"

#include "platform/interrupt.h"

// Before <windows.h>, which makes KEYEVENTF_KEYUP a macro.
constexpr uint32_t KEY_UP = ombrix::KEYEVENTF_KEYUP;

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

// The keys that the lines pressed and did not release, as the core's key
// events pass: for each virtual key, when it was pressed (0: not held), so
// that they go up last pressed first.
const ombrix::Desktop *inner;
ombrix::Desktop keeping;
unsigned pressedAt[256], presses;

void keepKeyEvent(uint8_t vk, uint8_t scan, uint32_t flags, uintptr_t extra) {
  inner->keybd_event(vk, scan, flags, extra);
  pressedAt[vk] = (flags & KEY_UP) ? 0 : ++presses;
}

} // namespace

void catchStopSignals() {
  // A runner started in a new process group has Ctrl+C turned off: on again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int stopStatus() { return ombrix::stopSignal ? 128 + int(ombrix::stopSignal) : 0; }

const ombrix::Desktop *keyKeeper(const ombrix::Desktop *desktop) {
  inner = desktop;
  keeping = *desktop;
  keeping.keybd_event = keepKeyEvent;
  return &keeping;
}

void releaseHeldKeys() {
  if (!inner) return;
  for (;;) {
    int last = 0;
    for (int vk = 1; vk < 256; ++vk)
      if (pressedAt[vk] > pressedAt[last]) last = vk;
    if (!last) return;
    pressedAt[last] = 0;
    inner->keybd_event(uint8_t(last), 0, KEY_UP, 0);
  }
}

} // namespace runner
