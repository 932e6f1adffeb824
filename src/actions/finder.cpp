// The window finder: the first top-level window whose title begins with
// FIND's TITLE, ignoring ASCII case, tried 60 times 100 ms apart.
#include "actions/actions.h"
#include "script/params.h"

#include <ombrix.h>

#include <cstring>
#include <iterator>

namespace ombrix {

enum { FIND_TITLE, FIND_CLASS, FIND_END };

static constexpr ParamDescriptor findParams[] = {
    {PT_TEXT, PK_KEYWORD, 0, "TITLE", 128, nullptr, 0},
    {PT_TEXT, PK_KEYWORD, 0, "CLASS", 64, nullptr, 0},
    {},
};
static_assert(std::size(findParams) == FIND_END + 1);
static_assert(FIND_TITLE_SIZE > 128 && FIND_CLASS_SIZE > 64);
static_assert(FIRST_RESULT_CODE == RC_UNKNOWN_KEYWORD - 3 && LAST_RESULT_CODE == RC_CANNOT_TYPE,
              "handles avoid every result code");

// One enumeration's question and answer; the finder passes its address as
// the enumeration's extra value.
struct FindSearch {
  const char *title; // uppercased
  WindowHandle found;
};

// CLASS is read and kept but narrows nothing: the match is on the title. A
// window whose handle reads as 0 or as a result code is passed over: the
// host could not tell it from "none found" or from an error.
static bool matchWindow(WindowHandle window, intptr_t extra) {
  FindSearch &search = *reinterpret_cast<FindSearch *>(extra);
  if (search.title[0] == 0) return true;
  if (!handleValue(window) || readsAsResultCode(handleValue(window))) return true;
  char title[256] = {};
  desktop().GetWindowTextA(window, title, 255);
  title[255] = 0;
  uppercase(title);
  if (std::strncmp(title, search.title, std::strlen(search.title)) != 0) return true;
  search.found = window;
  return false;
}

ResultCode findWindow(ParserState &p, char (&findTitle)[FIND_TITLE_SIZE],
                      char (&findClass)[FIND_CLASS_SIZE], WindowHandle &found) {
  findTitle[0] = 0;
  findClass[0] = 0;
  ParamDescriptor table[std::size(findParams)];
  std::memcpy(table, findParams, sizeof table);
  table[FIND_TITLE].text = findTitle;
  table[FIND_CLASS].text = findClass;
  if (ResultCode rc = parseParams(p, p.cursor, table)) return rc;
  uppercase(findTitle);
  uppercase(findClass);
  FindSearch search{findTitle, nullptr};
  for (int attempt = 0; attempt < FIND_ATTEMPTS; ++attempt) {
    desktop().EnumWindows(matchWindow, reinterpret_cast<intptr_t>(&search));
    if (search.found) break;
    desktop().Sleep(FIND_PAUSE);
  }
  found = search.found;
  if (!found && desktop().displayLost()) return RC_DISPLAY_LOST;
  return int32_t(handleValue(found));
}

} // namespace ombrix
