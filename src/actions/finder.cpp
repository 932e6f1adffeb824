// The window finder: the first top-level window whose title begins with
// FIND's TITLE, ignoring ASCII case, tried 60 times 100 ms apart.
#include "actions/actions.h"
#include "entry/state.h"
#include "script/params.h"

#include <cstring>

namespace ombrix {

static constexpr ParamDescriptor findParams[] = {
    {PT_TEXT, PK_KEYWORD, 0, "TITLE", 128, state.findTitle, 0},
    {PT_TEXT, PK_KEYWORD, 0, "CLASS", 64, state.findClass, 0},
    {},
};
static_assert(sizeof findParams / sizeof findParams[0] == 3);
static_assert(sizeof state.findTitle > 128 && sizeof state.findClass > 64);

// CLASS is read and kept but narrows nothing: the match is on the title.
bool matchWindow(WindowHandle window, intptr_t) {
  if (state.findTitle[0] == 0) return true;
  char title[256] = {};
  desktop().GetWindowTextA(window, title, 255);
  title[255] = 0;
  uppercase(title);
  if (std::strncmp(title, state.findTitle, std::strlen(state.findTitle)) != 0) return true;
  state.targetWindow = window;
  return false;
}

ResultCode findWindow() {
  state.findTitle[0] = 0;
  state.findClass[0] = 0;
  ParamDescriptor table[sizeof findParams / sizeof findParams[0]];
  std::memcpy(table, findParams, sizeof table);
  if (ResultCode rc = parseParams(state.parser.cursor, table)) return rc;
  uppercase(state.findTitle);
  uppercase(state.findClass);
  state.targetWindow = nullptr;
  for (int attempt = 0; attempt < FIND_ATTEMPTS; ++attempt) {
    desktop().EnumWindows(matchWindow, 0);
    if (state.targetWindow) break;
    desktop().Sleep(FIND_PAUSE);
  }
  return int32_t(handleValue(state.targetWindow));
}

} // namespace ombrix
