// The exported function, the module-wide state and the command dispatcher.
#include "entry/state.h"

#include "actions/actions.h"
#include "script/tokenizer.h"

#include <ombrix.h>

#include <iterator>

namespace ombrix {

// The one instance, here alone; every command gets the parts it uses.
static ModuleState state = {nullptr, DEFAULT_TYPE_DELAY, false, {}, {}, {}, {}};

void resetModuleState() { state = ModuleState{nullptr, DEFAULT_TYPE_DELAY, false, {}, {}, {}, {}}; }

enum Command { CMD_OPEN = 1, CMD_FIND, CMD_TYPE, CMD_KEY, CMD_TYPEDELAY, CMD_WAIT, CMD_SHOW };

static constexpr NameSlot commandTable[] = {
    "OPEN", "FIND", "TYPE", "KEY", "TYPEDELAY", "WAIT", "SHOW", "",
};
static_assert(nameCount(commandTable) == CMD_SHOW);
static_assert(std::size(commandTable) == CMD_SHOW + 1);

// TYPE and SHOW bring the target forward; a target that cannot take the
// keys then fails the line, so that nothing is typed elsewhere.
static ResultCode bringForward() {
  desktop().SetForegroundWindow(state.targetWindow);
  desktop().SetFocus(state.targetWindow);
  return targetHasKeys(state.targetWindow) ? 0 : lostTarget();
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
  skipBlanks(p);
  if (*p.cursor == '*') return 0;
  int32_t kind = nextToken(p);
  if (kind == TK_END) return 0;
  if (kind != TK_WORD) return RC_UNKNOWN_COMMAND;
  switch (lookupName(p, commandTable, NAME_SLOT)) {
  case CMD_OPEN: return openProgram(p);
  case CMD_FIND: return findWindow(p, state.findTitle, state.findClass, state.targetWindow);
  case CMD_TYPE:
    // Text that is not valid in its encoding fails before anything happens.
    if (ResultCode rc = checkText(p.cursor)) return rc;
    if (ResultCode rc = bringForward()) return rc;
    return typeText(p, state.targetWindow, state.typeDelay, state.shiftDown, state.traceText);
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
