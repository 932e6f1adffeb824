// The program launcher: OPEN's program, parameters and directory handed to
// the desktop's shell, which is not waited for.
#include "actions/actions.h"
#include "script/params.h"

#include <cstring>
#include <iterator>

namespace ombrix {

enum { OPEN_PROGRAM, OPEN_PARAM, OPEN_DIRECTORY, OPEN_END };

static constexpr ParamDescriptor openParams[] = {
    {PT_TEXT, PK_KEYWORD, 0, "PROGRAM", 128, nullptr, 0},
    {PT_TEXT, PK_KEYWORD, 0, "PARAM", 128, nullptr, 0},
    {PT_TEXT, PK_KEYWORD, 0, "DIRECTORY", 128, nullptr, 0},
    {},
};
static_assert(std::size(openParams) == OPEN_END + 1);

ResultCode openProgram(ParserState &p) {
  char values[OPEN_END][132] = {};
  ParamDescriptor table[OPEN_END + 1];
  std::memcpy(table, openParams, sizeof table);
  for (int i = 0; i < OPEN_END; ++i)
    table[i].text = values[i];
  if (ResultCode rc = parseParams(p, p.cursor, table)) return rc;
  desktop().ShellExecuteA(nullptr, "OPEN", values[OPEN_PROGRAM], values[OPEN_PARAM],
                          values[OPEN_DIRECTORY], SW_SHOWNORMAL);
  return 0;
}

} // namespace ombrix
