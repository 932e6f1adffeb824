// The desktop layer: the platform operations the library uses, as one table
// of plain functions, the protocol by which the core calls them, and the
// choice of which desktop answers them. The rest of the library calls the
// desktop only through desktop().
#pragma once

#include <cstdint>

namespace ombrix {

using WindowHandle = void *;
using EnumCallback = bool (*)(WindowHandle window, intptr_t extra);

constexpr uint32_t KEYEVENTF_KEYUP = 2;
constexpr int SW_SHOWNORMAL = 1;

// A printable ASCII character as the key of a United States keyboard that
// the script language gives it: the virtual key, and whether Shift goes
// with it ("A" is Shift and the A key). vk is 0 beyond ASCII.
struct UsKey {
  uint8_t vk;
  bool shift;
};

// The protocol, what every backend may rely on and must keep:
// - A line that types begins with SetForegroundWindow and then SetFocus on
//   its target (null included); SHOW is the same two calls alone. FIND is
//   EnumWindows calls with Sleep between them; OPEN is one ShellExecuteA.
// - A TYPE line is a series of steps; each step is one keybd_event (a key
//   pressed by "<", released by ">", or a control character's press and
//   release), or one typeCharacter; then the step's trace lines
//   (OutputDebugStringA), then the step's pause (Sleep, 0 ms included).
//   The pause ends the step: modifiers that a backend pressed for the
//   step's character, beyond the script's held keys, may stay down until
//   then, and go up there at the latest.
// - beginText is called once per TYPE line, after SetFocus and before its
//   first step, with the line's text: a backend may prepare the keys the
//   characters in it need (a keymap, spare keycodes bound together). Where
//   it has no way to type one of them, it says so, and the core types
//   nothing of the line (RC_CANNOT_TYPE).
// - targetHasKeys is asked after SetFocus and before every step but a
//   release; a line whose target lost the keys releases its held keys with
//   keybd_event (no pause after them) and types nothing more.
// - displayLost says the connection to the display broke for good; the
//   core then reports RC_DISPLAY_LOST where it would report a lost target
//   or no window found.
// - A backend releases only keys it pressed: a release of a key it does not
//   hold is dropped, so that a key the user holds is never cancelled.
// - The keys a line holds at its end stay held for later lines; at exit or
//   unload the backend releases whatever it still holds.
// - A window handle is never 0 and never a value of ombrix.h's result
//   codes (0x8000001 to 0x8000010); the finder passes over a window whose
//   handle would read as one, so a backend whose handles cannot avoid them
//   (X window ids) loses only that window.
//
// One slot per platform operation. The first nine are named after the
// Windows services they stand for, and their names are the names of the
// simulated desktop's log lines; every backend keeps their meaning, and none
// of their results is examined by the core except through the enumeration
// callback. The rest are the desktop's own: targetHasKeys, whether a line's
// keys still reach its target; typeCharacter, a character as the desktop's
// layout types it; decodeCharacter, the text's encoding; beginText, a TYPE
// line's text ahead of its steps; displayLost. Of them only typeCharacter
// writes log lines.
struct Desktop {
  // The desktop's name as users see and choose it: "simulated", "x11",
  // "windows", ... (lower case, one word).
  const char *name;
  void (*keybd_event)(uint8_t vk, uint8_t scan, uint32_t flags, uintptr_t extra);
  // Passes `extra` unchanged to every call of `callback`: the finder's search
  // travels through it.
  void (*EnumWindows)(EnumCallback callback, intptr_t extra);
  int (*GetWindowTextA)(WindowHandle window, char *text, int maxCount);
  void (*SetForegroundWindow)(WindowHandle window);
  void (*SetFocus)(WindowHandle window);
  void (*ShellExecuteA)(WindowHandle owner, const char *verb, const char *file,
                        const char *parameters, const char *directory, int showCommand);
  void (*Sleep)(uint32_t milliseconds);
  void (*OutputDebugStringA)(const char *text);
  // Formats one value into `buffer` of `size` bytes (the trace lines).
  int (*wsprintfA)(char *buffer, int size, const char *format, unsigned value);
  // Whether keys sent now reach `target` (never null) or another window of
  // its program, such as the dialog the line's own keys opened. Asked after
  // the target was brought forward and before every typing step; false once
  // the target is gone, hidden, or another program (or nothing) has the
  // focus. Backends answer from what they have already learned where they
  // can, so that asking costs no round trip per key.
  bool (*targetHasKeys)(WindowHandle target);
  // Types one printable character (U+0020 and up, never a control
  // character): the key and level of the desktop's own layout that give
  // it, with the modifiers that level needs, while the script's held keys
  // stay held (<CTRL z> is Control with the key that types z); where the
  // layout has no key for it, whatever the desktop offers (a spare keycode,
  // a keymap of its own, Unicode input). A held Shift has already been
  // given its United States meaning by the core: "<SHIFT 1" hands "!".
  // `us` is the United States key the script's character names (vk 0
  // beyond ASCII), with which the simulated desktop logs it and a desktop
  // whose keymap is a US one of its own (Wayland) presses it.
  void (*typeCharacter)(uint32_t character, UsKey us);
  // Reads one character of TYPE text in the desktop's encoding (UTF-8, or
  // the host's code page on Windows) into *character; returns the bytes it
  // takes, or 0 where the text is not valid there (a stray or cut byte, an
  // overlong form, a surrogate). `text` points at a byte that is not 0.
  int (*decodeCharacter)(const char *text, uint32_t *character);
  // A TYPE line's text, zero-terminated, before its first step (key names
  // and all): what its characters will be, read with decodeCharacter.
  // False when the desktop cannot type a character of it at all.
  bool (*beginText)(const char *text);
  // Whether the connection to the display is gone for good.
  bool (*displayLost)();
};

// For backends with nothing to do before a line, or a display that cannot
// be lost.
inline bool noBeginText(const char *) { return true; }
inline bool neverLost() { return false; }

// The desktop in use; until useDesktop() picks one, the platform's real
// desktop where it can be reached, else the simulated desktop.
const Desktop &desktop();
void useDesktop(const Desktop *chosen);

// The real desktop of this build, or null where there is none (or it cannot
// be reached, such as an X11 build without a display).
const Desktop *platformDesktop();

// Why platformDesktop() gave null, in a few words for a user.
const char *platformDesktopProblem();

// The result codes of ombrix.h: a window handle must never read as one.
constexpr uint32_t FIRST_RESULT_CODE = 0x8000001, LAST_RESULT_CODE = 0x8000010;
constexpr bool readsAsResultCode(uint32_t value) {
  return value >= FIRST_RESULT_CODE && value <= LAST_RESULT_CODE;
}

// A window handle as the 32-bit value the host gets back, and back again.
// Widening sign-extends, as 64-bit Windows does with its 32-bit handles; X
// window ids have their top bits clear, so nothing changes for them.
inline uint32_t handleValue(WindowHandle window) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
}
inline WindowHandle handleFromValue(uint32_t value) {
  return reinterpret_cast<WindowHandle>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

} // namespace ombrix
