// The keystroke player: TYPE text to characters and key events, with held
// keys written as "<NAME" and released by ">", one trace line and one pause
// per step. Control characters are the virtual keys of their codes; every
// other character goes to the desktop as a character, which its layout types.
#include "actions/actions.h"
#include "actions/keymaps.h"
#include "platform/interrupt.h"

#include <ombrix.h>

namespace ombrix {

// One line's typing: where it reads, what it holds down, where it formats
// its trace lines.
struct Typist {
  ParserState &p;
  bool &shiftDown; // Shift, as the key events so far left it on a US keyboard
  char (&traceText)[TRACE_TEXT_SIZE];
  uint8_t held[MAX_HELD_KEYS];
  int heldCount;
};

// The pause after every typing step, and WAIT's.
void pause(int32_t milliseconds) { desktop().Sleep(milliseconds < 0 ? 0 : uint32_t(milliseconds)); }

static void trace(Typist &t, const char *format, uint32_t value) {
  desktop().wsprintfA(t.traceText, TRACE_TEXT_SIZE, format, value);
  desktop().OutputDebugStringA(t.traceText);
  desktop().OutputDebugStringA("\n");
}

// Every key event goes through here, so that the Shift a held key name or a
// control character leaves down or up is known.
static void sendKey(Typist &t, uint8_t vk, bool down) {
  desktop().keybd_event(vk, 0, down ? 0 : KEYEVENTF_KEYUP, 0);
  if (vk == VK_SHIFT) t.shiftDown = down;
}

// A control character (below 32, and 127): the virtual key of its code,
// pressed and released.
static void typeControl(Typist &t, uint8_t c) {
  sendKey(t, c, true);
  sendKey(t, c, false);
  trace(t, "%02X", c);
}

// A printable ASCII character, in the United States meaning the script
// language gives it: with Shift down, the character of the same key with
// Shift ("<SHIFT 1" types "!"); a character that is typed with Shift itself
// ends a Shift held before it, as its own Shift's release did.
static void typeAscii(Typist &t, uint8_t c) {
  UsKey us{charKeyMap.vk[c], charKeyMap.shift[c] != 0};
  desktop().typeCharacter(t.shiftDown ? usShifted.of[c] : c, us);
  trace(t, "%02X", us.vk);
  if (us.shift) t.shiftDown = false;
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
  sendKey(t, vk, true);
  trace(t, "push %02X", vk);
  skipBlanks(t.p);
  return 0;
}

static void pullKey(Typist &t) {
  uint8_t vk = t.held[--t.heldCount];
  sendKey(t, vk, false);
  trace(t, "pull %02X", vk);
}

// Whether the line's keys still reach its target; a null target types into
// whatever has the focus. Nothing has them once the display is gone.
bool targetHasKeys(WindowHandle target) {
  return !desktop().displayLost() && (!target || desktop().targetHasKeys(target));
}

ResultCode lostTarget() { return desktop().displayLost() ? RC_DISPLAY_LOST : RC_TARGET_LOST; }

// The target lost the keys: the rest of the line is dropped, and what the
// line pressed goes up so that nothing stays pressed.
static ResultCode dropLine(Typist &t) {
  while (t.heldCount > 0)
    sendKey(t, t.held[--t.heldCount], false);
  return lostTarget();
}

ResultCode checkText(const char *text) {
  for (const char *c = text; *c;) {
    uint32_t character;
    int length = uint8_t(*c) < 0x80 ? 1 : desktop().decodeCharacter(c, &character);
    if (length <= 0) return RC_BAD_TEXT;
    c += length;
  }
  return 0;
}

ResultCode typeText(ParserState &p, WindowHandle target, int32_t typeDelay, bool &shiftDown,
                    char (&traceText)[TRACE_TEXT_SIZE]) {
  const char *&cursor = p.cursor;
  Typist t{p, shiftDown, traceText, {}, 0};
  // The separator after the word TYPE, whatever it is, is skipped. Only the
  // zero byte ends TYPE text: a byte 26 is typed like any other.
  if (*cursor == 0) return 0;
  ++cursor;
  if (!desktop().beginText(cursor)) return RC_CANNOT_TYPE;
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
    } else if (uint8_t(c) >= 0x80) {
      uint32_t character = 0;
      int length = desktop().decodeCharacter(cursor, &character);
      if (length <= 0) return RC_BAD_TEXT; // checkText let it pass: the line stops here
      cursor += length;
      desktop().typeCharacter(character, UsKey{0, false});
      trace(t, "U+%04X", character);
    } else {
      cursor += (c == '<') ? 2 : 1; // "<<" types one "<"
      if (uint8_t(c) < 32 || c == 127)
        typeControl(t, uint8_t(c));
      else
        typeAscii(t, uint8_t(c));
    }
    pause(typeDelay);
  }
  return 0;
}

} // namespace ombrix
