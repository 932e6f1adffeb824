// The keystroke player: TYPE text to key events, with held keys written as
// "<NAME" and released by ">", one trace line and one pause per step.
#include "actions/actions.h"
#include "actions/keymaps.h"
#include "platform/interrupt.h"

#include <ombrix.h>

namespace ombrix {

// One line's typing: where it reads, what it holds down, where it formats
// its trace lines.
struct Typist {
  ParserState &p;
  char (&traceText)[TRACE_TEXT_SIZE];
  uint8_t held[MAX_HELD_KEYS];
  int heldCount;
};

// The pause after every typing step, and WAIT's.
void pause(int32_t milliseconds) { desktop().Sleep(milliseconds < 0 ? 0 : uint32_t(milliseconds)); }

static void trace(Typist &t, const char *format, uint8_t vk) {
  desktop().wsprintfA(t.traceText, TRACE_TEXT_SIZE, format, vk);
  desktop().OutputDebugStringA(t.traceText);
  desktop().OutputDebugStringA("\n");
}

static void typeChar(Typist &t, uint8_t c) {
  uint8_t vk = charKeyMap.vk[c];
  bool shift = charKeyMap.shift[c];
  if (shift) desktop().keybd_event(VK_SHIFT, 0, 0, 0);
  desktop().keybd_event(vk, 0, 0, 0);
  desktop().keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
  trace(t, "%02X", vk);
  if (shift) desktop().keybd_event(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0);
}

// After "<": a key name, pressed and kept down. A thirteenth held key is
// refused before anything is pressed, as a name that cannot be taken.
static ResultCode pushKey(Typist &t) {
  skipBlanks(t.p);
  if (nextToken(t.p) != TK_WORD) return RC_BAD_KEY_NAME;
  int position = lookupName(t.p, keyNameTable.names, NAME_SLOT);
  if (position == 0 || t.heldCount == MAX_HELD_KEYS) return RC_BAD_KEY_NAME;
  uint8_t vk = keyNameTable.codes[position - 1];
  t.held[t.heldCount++] = vk;
  desktop().keybd_event(vk, 0, 0, 0);
  trace(t, "push %02X", vk);
  skipBlanks(t.p);
  return 0;
}

static void pullKey(Typist &t) {
  uint8_t vk = t.held[--t.heldCount];
  desktop().keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
  trace(t, "pull %02X", vk);
}

// Whether the line's keys still reach its target; a null target types into
// whatever has the focus.
bool targetHasKeys(WindowHandle target) { return !target || desktop().targetHasKeys(target); }

// The target lost the keys: the rest of the line is dropped, and what the
// line pressed goes up so that nothing stays pressed.
static ResultCode dropLine(Typist &t) {
  while (t.heldCount > 0)
    desktop().keybd_event(t.held[--t.heldCount], 0, KEYEVENTF_KEYUP, 0);
  return RC_TARGET_LOST;
}

ResultCode typeText(ParserState &p, WindowHandle target, int32_t typeDelay,
                    char (&traceText)[TRACE_TEXT_SIZE]) {
  const char *&cursor = p.cursor;
  Typist t{p, traceText, {}, 0};
  // The separator after the word TYPE, whatever it is, is skipped. Only the
  // zero byte ends TYPE text: a byte 26 is typed like any other.
  if (*cursor == 0) return 0;
  ++cursor;
  while (*cursor != 0) {
    char c = *cursor;
    // A release presses nothing: it goes even when the line's own keys
    // closed the target (Ctrl+D ending a terminal, Enter closing a dialog).
    // A host's stop request ends the line on every desktop.
    bool release = c == '>' && t.heldCount > 0;
    if (stopSignal || (!release && !targetHasKeys(target))) return dropLine(t);
    if (c == '<' && cursor[1] != '<') {
      ++cursor;
      if (ResultCode rc = pushKey(t)) return rc;
    } else if (c == '>' && t.heldCount > 0) {
      ++cursor;
      pullKey(t);
    } else {
      cursor += (c == '<') ? 2 : 1; // "<<" types one "<"
      typeChar(t, uint8_t(c));
    }
    pause(typeDelay);
  }
  return 0;
}

} // namespace ombrix
