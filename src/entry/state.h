// The module-wide state: everything that outlives one call of ombrixText.
// The entry owns its one instance and hands each command the parts it uses;
// nothing below the entry includes this header.
#pragma once

#include "actions/actions.h"
#include "platform/desktop.h"
#include "script/tokenizer.h"

#include <cstdint>

namespace ombrix {

constexpr int32_t DEFAULT_TYPE_DELAY = 10;

struct ModuleState {
  WindowHandle targetWindow;
  int32_t typeDelay;
  bool shiftDown; // whether the key events sent so far left Shift down
  char findTitle[FIND_TITLE_SIZE];
  char findClass[FIND_CLASS_SIZE];
  char traceText[TRACE_TEXT_SIZE];
  ParserState parser;
};

// Back to the values the module is loaded with (for hosts that embed the
// static library and want a fresh start, such as the tests).
void resetModuleState();

// Runs one line against the module state, as ombrixText does after storing
// its window argument as the target.
ResultCode runLine(char *line);

} // namespace ombrix
