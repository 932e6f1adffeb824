// The desktop layer: the nine platform operations the library uses, as one
// table of plain functions, and the choice of which desktop answers them.
// The rest of the library calls the desktop only through desktop().
#pragma once

#include <cstdint>

namespace ombrix {

using WindowHandle = void *;
using EnumCallback = bool (*)(WindowHandle window, intptr_t extra);

constexpr uint32_t KEYEVENTF_KEYUP = 2;
constexpr int SW_SHOWNORMAL = 1;

// One slot per platform operation. The first nine are named after the
// Windows services they stand for, and their names are the names of the
// simulated desktop's log lines; every backend keeps their meaning, and none
// of their results is examined by the core except through the enumeration
// callback. targetHasKeys is the desktop's answer to whether a line's keys
// still reach its target; it is no Windows service and writes no log line.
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
};

// The desktop in use; until useDesktop() picks one, the platform's real
// desktop where it can be reached, else the simulated desktop.
const Desktop &desktop();
void useDesktop(const Desktop *chosen);

// The real desktop of this build, or null where there is none (or it cannot
// be reached, such as an X11 build without a display).
const Desktop *platformDesktop();

// Why platformDesktop() gave null, in a few words for a user.
const char *platformDesktopProblem();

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
