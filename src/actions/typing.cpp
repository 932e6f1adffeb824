// The keystroke player: TYPE text to key events, with held keys written as
// "<NAME" and released by ">", one trace line and one pause per step.
#include "actions/actions.h"
#include "actions/keymaps.h"
#include "entry/state.h"

#include <ombrix.h>

namespace ombrix {

struct HeldKeys {
  uint8_t codes[MAX_HELD_KEYS];
  int count;
};

static void trace(const char *format, uint8_t vk) {
  desktop().wsprintfA(state.traceText, sizeof state.traceText, format, vk);
  desktop().OutputDebugStringA(state.traceText);
  desktop().OutputDebugStringA("\n");
}

static void typeChar(uint8_t c) {
  uint8_t vk = charKeyMap.vk[c];
  bool shift = charKeyMap.shift[c];
  if (shift) desktop().keybd_event(VK_SHIFT, 0, 0, 0);
  desktop().keybd_event(vk, 0, 0, 0);
  desktop().keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
  trace("%02X", vk);
  if (shift) desktop().keybd_event(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0);
}

// After "<": a key name, pressed and kept down. A thirteenth held key is
// refused before anything is pressed, as a name that cannot be taken.
static ResultCode pushKey(HeldKeys &held) {
  skipBlanks();
  if (nextToken() != TK_WORD) return RC_BAD_KEY_NAME;
  int position = lookupName(keyNameTable, NAME_SLOT);
  if (position == 0 || held.count == MAX_HELD_KEYS) return RC_BAD_KEY_NAME;
  uint8_t vk = keyNameCodes[position - 1];
  held.codes[held.count++] = vk;
  desktop().keybd_event(vk, 0, 0, 0);
  trace("push %02X", vk);
  skipBlanks();
  return 0;
}

static void pullKey(HeldKeys &held) {
  uint8_t vk = held.codes[--held.count];
  desktop().keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
  trace("pull %02X", vk);
}

// Whether the line's keys still reach its target; a null target types into
// whatever has the focus.
bool targetHasKeys(WindowHandle target) { return !target || desktop().targetHasKeys(target); }

// The target lost the keys: the rest of the line is dropped, and what the
// line pressed goes up so that nothing stays pressed.
static ResultCode dropLine(HeldKeys &held) {
  while (held.count > 0)
    desktop().keybd_event(held.codes[--held.count], 0, KEYEVENTF_KEYUP, 0);
  return RC_TARGET_LOST;
}

ResultCode typeText() {
  const char *&cursor = state.parser.cursor;
  HeldKeys held{};
  // The separator after the word TYPE, whatever it is, is skipped. Only the
  // zero byte ends TYPE text: a byte 26 is typed like any other.
  if (*cursor == 0) return 0;
  ++cursor;
  while (*cursor != 0) {
    char c = *cursor;
    // A ">" only lets go of the line's own keys, which go up in any case:
    // the Enter that closed a dialog is released wherever the keys now go.
    bool releaseOnly = c == '>' && held.count > 0;
    if (!releaseOnly && !targetHasKeys(state.targetWindow)) return dropLine(held);
    if (c == '<' && cursor[1] != '<') {
      ++cursor;
      if (ResultCode rc = pushKey(held)) return rc;
    } else if (c == '>' && held.count > 0) {
      ++cursor;
      pullKey(held);
    } else {
      cursor += (c == '<') ? 2 : 1; // "<<" types one "<"
      typeChar(uint8_t(c));
    }
    pause(state.typeDelay);
  }
  return 0;
}

} // namespace ombrix
