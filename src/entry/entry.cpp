// The exported function, the module-wide state and the command dispatcher.
#include "entry/state.h"

#include "actions/actions.h"
#include "script/tokenizer.h"

#include <ombrix.h>

namespace ombrix {

ModuleState state = {nullptr, DEFAULT_TYPE_DELAY, {}, {}, {}, {}};

void resetModuleState() { state = ModuleState{nullptr, DEFAULT_TYPE_DELAY, {}, {}, {}, {}}; }

enum Command { CMD_OPEN = 1, CMD_FIND, CMD_TYPE, CMD_KEY, CMD_TYPEDELAY, CMD_WAIT, CMD_SHOW };

static constexpr NameSlot commandTable[] = {
    "OPEN", "FIND", "TYPE", "KEY", "TYPEDELAY", "WAIT", "SHOW", "",
};
static_assert(nameCount(commandTable) == CMD_SHOW);
static_assert(sizeof commandTable / sizeof commandTable[0] == CMD_SHOW + 1);

void pause(int32_t milliseconds) { desktop().Sleep(milliseconds < 0 ? 0 : uint32_t(milliseconds)); }

// TYPE and SHOW bring the target forward; a target that cannot take the
// keys then fails the line, so that nothing is typed elsewhere.
static ResultCode bringForward() {
  desktop().SetForegroundWindow(state.targetWindow);
  desktop().SetFocus(state.targetWindow);
  return targetHasKeys(state.targetWindow) ? 0 : RC_TARGET_LOST;
}

ResultCode runLine(char *line) {
  static char empty[1];
  if (!line) line = empty; // a host's null text runs as an empty line
  ParserState &p = state.parser;
  p.cursor = line;
  for (char *c = line; *c; ++c) {
    if (*c == 13) {
      *c = 0;
      break;
    }
  }
  skipBlanks();
  if (*p.cursor == '*') return 0;
  int32_t kind = nextToken();
  if (kind == TK_END) return 0;
  if (kind != TK_WORD) return RC_UNKNOWN_COMMAND;
  switch (lookupName(commandTable, NAME_SLOT)) {
  case CMD_OPEN: return openProgram();
  case CMD_FIND: return findWindow();
  case CMD_TYPE:
    if (ResultCode rc = bringForward()) return rc;
    return typeText();
  case CMD_KEY: return 0;
  case CMD_TYPEDELAY: state.typeDelay = parseNumber(p.cursor, PN_SIGN); return 0;
  case CMD_WAIT: pause(parseNumber(p.cursor, PN_SIGN)); return 0;
  case CMD_SHOW: return bringForward();
  default: return RC_UNKNOWN_COMMAND;
  }
}

} // namespace ombrix

extern "C" OMBRIX_API OmbrixResult OMBRIX_CALL ombrixText(OmbrixWindow window, char *line) {
  ombrix::state.targetWindow = window;
  return ombrix::runLine(line);
}
