// The module-wide state: everything that outlives one call of ombrixText.
#pragma once

#include "platform/desktop.h"
#include "script/tokenizer.h"

#include <cstdint>

namespace ombrix {

constexpr int32_t DEFAULT_TYPE_DELAY = 10;

struct ModuleState {
  WindowHandle targetWindow;
  int32_t typeDelay;
  char findTitle[256];
  char findClass[128];
  char traceText[256];
  ParserState parser;
};

extern ModuleState state;

// Back to the values the module is loaded with (for hosts that embed the
// static library and want a fresh start, such as the tests).
void resetModuleState();

ResultCode runLine(char *line);

// Sleep for a value read from a script: a negative one means no pause.
void pause(int32_t milliseconds);

} // namespace ombrix
