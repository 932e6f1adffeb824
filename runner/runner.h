// The runner's pieces that tests reach too: how a line's result reads, and
// the trace of the library's debug output.
#pragma once

#include <ombrix.h>

#include "platform/desktop.h"

#include <string>

namespace runner {

enum class Outcome { Ok, Window, NoWindow, Failed };

// What a line's result means to the host: FIND's 0 is no window found.
Outcome classify(const std::string &line, OmbrixResult result);

// "RC_UNKNOWN_COMMAND" for an error code, "" for anything else.
const char *resultName(OmbrixResult result);
std::string hex8(OmbrixResult result);
// What a code means where its name alone would not tell the user, with ": "
// after it ("the display was lost: "); "" for the others.
const char *resultMeaning(OmbrixResult result);
// "result 0xRRRRRRRR", with the code's name after an error code.
std::string resultLine(OmbrixResult result);
// The line as shown in messages: control bytes escaped; of a line longer than
// SHOWN_BYTES, its first SHOWN_BYTES bytes and its length ("... (N bytes)").
constexpr size_t SHOWN_BYTES = 200;
std::string printable(const std::string &line);

// With --trace, puts the library's trace lines on standard error.
class Tracer {
public:
  Tracer(bool enabled, const ombrix::Desktop *desktop);
  ~Tracer();
  const ombrix::Desktop *desktop() const { return desktop_; }
  void flush();
  void stop();

private:
  const ombrix::Desktop *desktop_;
  bool enabled_;
};

// --watch-trace (not on Windows, whose debuggers show the trace): prints what
// every Ombrix host of this user writes to the trace channel; returns the
// exit status.
int watchTrace();

} // namespace runner

namespace runner {

// SIGINT, SIGTERM, SIGHUP and SIGPIPE ask the library to stop (its keys go
// up, its pauses end) instead of ending the runner with keys held down;
// after a line, stopStatus() is then 128 + the signal's number, else 0. A
// second such signal ends the runner at once. On Windows: Ctrl+C (SIGINT,
// 2), Ctrl+Break (SIGBREAK, 21) and the console's close, logoff and shutdown
// (SIGHUP, 1), through a console control handler.
void catchStopSignals();
int stopStatus();

} // namespace runner
