// The desktop actions behind TYPE, FIND and OPEN. Each reads the rest of the
// line from the cursor, which the dispatcher left behind the command word.
#pragma once

#include "platform/desktop.h"
#include "script/tokenizer.h"

#include <cstdint>

namespace ombrix {

constexpr int MAX_HELD_KEYS = 12;
constexpr int FIND_ATTEMPTS = 60;
constexpr uint32_t FIND_PAUSE = 100;

ResultCode typeText();
bool targetHasKeys(WindowHandle target);
ResultCode findWindow();
bool matchWindow(WindowHandle window, intptr_t extra);
ResultCode openProgram();

} // namespace ombrix
