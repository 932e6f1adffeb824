// The desktop actions behind TYPE, FIND and OPEN. Each reads the rest of the
// line from the cursor of the parser state it is given, which the dispatcher
// left behind the command word, and takes of the module state only what it
// reads or writes.
#pragma once

#include "platform/desktop.h"
#include "script/tokenizer.h"

#include <cstdint>

namespace ombrix {

constexpr int MAX_HELD_KEYS = 12;
constexpr int FIND_ATTEMPTS = 60;
constexpr uint32_t FIND_PAUSE = 100;

// The sizes of the module state's buffers that the actions fill.
constexpr int FIND_TITLE_SIZE = 256;
constexpr int FIND_CLASS_SIZE = 128;
constexpr int TRACE_TEXT_SIZE = 256;

// RC_BAD_TEXT where `text` (the rest of a TYPE line) is not valid in the
// desktop's encoding, else 0. Asked before the line does anything.
ResultCode checkText(const char *text);

// Types the rest of the line into `target` (null: wherever the focus is),
// pausing `typeDelay` ms after every step; each step's trace line is
// formatted in `traceText`. `shiftDown` is whether the key events sent so
// far, this line's and earlier lines', left Shift down: a character typed
// then has its shifted United States meaning.
ResultCode typeText(ParserState &p, WindowHandle target, int32_t typeDelay, bool &shiftDown,
                    char (&traceText)[TRACE_TEXT_SIZE]);
bool targetHasKeys(WindowHandle target);
// RC_TARGET_LOST, or RC_DISPLAY_LOST when the display itself is gone.
ResultCode lostTarget();

// Reads FIND's parameters into `findTitle` and `findClass` and looks for the
// window; `found` is cleared and then holds the window found, if any.
ResultCode findWindow(ParserState &p, char (&findTitle)[FIND_TITLE_SIZE],
                      char (&findClass)[FIND_CLASS_SIZE], WindowHandle &found);

ResultCode openProgram(ParserState &p);

// Sleeps for a value read from a script: a negative one means no pause.
void pause(int32_t milliseconds);

} // namespace ombrix
