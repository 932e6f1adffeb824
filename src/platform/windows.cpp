// The Windows desktop: the nine operations answered by the Windows services
// of the same names, on the caller's thread, and the query whether a line's
// keys still reach its target.
//
// Does: keybd_event with the given code, scan code and flags, extra
// information 0; EnumWindows over the top-level windows a user can see
// (IsWindowVisible), with the core's callback doing the work and the extra
// value passed through; GetWindowTextA; SetForegroundWindow on the target's
// top-level window (a null handle as given), after restoring it if it is
// minimised, then waiting (at most about a second) until it is the
// foreground window; SetFocus on the handle as given, null included;
// ShellExecuteA with a null owner; Sleep; OutputDebugStringA (the
// debug-output channel that debuggers and debug viewers read); wsprintfA;
// targetHasKeys from the target's state and the foreground window's process.
// Leaves out: examining any other result; attaching to another thread's
// input, so SetFocus takes effect only for windows of the calling thread and
// another program's window gets the focus from its own activation, as on
// Windows; getting round the foreground lock of real Windows (a refused
// SetForegroundWindow shows as a lost target); pumping the caller's messages
// while it waits; waiting for a started program; any state besides the
// enumeration's callback and the line's target's top-level window and
// process.
//
// Divisions: keys; enumeration and titles; foreground, focus and the keys'
// target; shell, pauses, debug output and formatting; the table.
#include "platform/desktop.h"
#include "platform/utf8.h"

// After desktop.h: <windows.h> defines KEYEVENTF_KEYUP and SW_SHOWNORMAL as
// macros of the same values, which would spoil the constants declared there.
#include <windows.h>

#include <shellapi.h>

namespace ombrix {

namespace {

// --- Keys ---

void winKeybdEvent(uint8_t vk, uint8_t scan, uint32_t flags, uintptr_t extra) {
  ::keybd_event(vk, scan, flags, extra);
}

// --- Enumeration and titles ---

// EnumWindows calls a CALLBACK (stdcall on 32-bit) that returns BOOL; the
// core's plain callback is reached through this one. It is set for the
// duration of one enumeration (calls do not overlap).
EnumCallback enumCallback;

// Hidden windows are passed over: FIND is to find what a user sees, not a
// dialog that its program has hidden on its way out, or a window still being
// built.
BOOL CALLBACK enumOne(HWND window, LPARAM extra) {
  if (!::IsWindowVisible(window)) return TRUE;
  return enumCallback(window, intptr_t(extra)) ? TRUE : FALSE;
}

void winEnumWindows(EnumCallback callback, intptr_t extra) {
  enumCallback = callback;
  ::EnumWindows(enumOne, LPARAM(extra));
  enumCallback = nullptr;
}

int winGetWindowTextA(WindowHandle window, char *text, int maxCount) {
  return ::GetWindowTextA(HWND(window), text, maxCount);
}

// --- Foreground, focus and the keys' target ---

// A host may pass a child window (an edit control); the foreground window is
// always a top-level one.
HWND rootOf(HWND window) {
  HWND root = ::GetAncestor(window, GA_ROOT);
  return root ? root : window;
}

// What the keys' check keeps of the line's target: its top-level window and
// that window's process, learned once per line. Under Wine every query
// about another program's window is a round trip to the Wine server (40 to
// 200 us each, measured), and the check runs before every typing step.
struct KnownTarget {
  HWND target, root;
  DWORD process;
};
KnownTarget known;

const KnownTarget &knownTarget(HWND target) {
  if (known.target != target) {
    known = {target, rootOf(target), 0};
    ::GetWindowThreadProcessId(known.root, &known.process);
  }
  return known;
}

// How long SetForegroundWindow waits for the target to come to the front,
// and in what steps: another program activates its window on its own thread.
constexpr DWORD FOREGROUND_WAIT_MS = 1000;
constexpr DWORD FOREGROUND_STEP_MS = 10;

bool isInFront(HWND root) { return ::GetForegroundWindow() == root && !::IsIconic(root); }

// A minimised window is restored first: brought forward alone it stays an
// icon, and keys reach it at best in part. Another thread's window with
// ShowWindowAsync, so that a target whose program hangs cannot hang the host
// (its program restores the window before it handles the activation and the
// keys that follow); a window of the calling thread at once.
void restore(HWND root) {
  if (::GetWindowThreadProcessId(root, nullptr) == ::GetCurrentThreadId())
    ::ShowWindow(root, SW_RESTORE);
  else
    ::ShowWindowAsync(root, SW_RESTORE);
}

void winSetForegroundWindow(WindowHandle window) {
  HWND target = HWND(window);
  known = {}; // a new line: its target is learned anew
  if (!target || !::IsWindow(target)) {
    ::SetForegroundWindow(target);
    return;
  }
  HWND root = rootOf(target);
  if (::IsIconic(root)) restore(root);
  ::SetForegroundWindow(root);
  // A hidden window is not shown by being brought forward: no use waiting.
  if (!::IsWindowVisible(root)) return;
  for (DWORD waited = 0; !isInFront(root) && waited < FOREGROUND_WAIT_MS;
       waited += FOREGROUND_STEP_MS)
    ::Sleep(FOREGROUND_STEP_MS);
}

void winSetFocus(WindowHandle window) { ::SetFocus(HWND(window)); }

// Keys go to the foreground window's program. They reach the target while it
// is a window, its top-level window is shown and not minimised, and the
// foreground window is that top-level window or another window of its
// process (a dialog the line's own keys opened). Under Wine a window that
// another process is closing passes IsWindow for a while, hence the style.
bool winTargetHasKeys(WindowHandle window) {
  HWND target = HWND(window);
  const KnownTarget &t = knownTarget(target);
  if (t.root != target && !::IsWindow(target)) return false;
  LONG style = ::GetWindowLongA(t.root, GWL_STYLE); // 0 for a window that is gone
  if (!(style & WS_VISIBLE) || (style & WS_MINIMIZE)) return false;
  HWND front = ::GetForegroundWindow();
  if (!front) return false;
  if (front == t.root) return true;
  DWORD frontProcess = 0;
  ::GetWindowThreadProcessId(front, &frontProcess);
  return t.process != 0 && frontProcess == t.process;
}

// --- Shell, pauses, debug output and formatting ---

void winShellExecuteA(WindowHandle owner, const char *verb, const char *file,
                      const char *parameters, const char *directory, int showCommand) {
  ::ShellExecuteA(HWND(owner), verb, file, parameters, directory, showCommand);
}

void winSleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

void winOutputDebugStringA(const char *text) { ::OutputDebugStringA(text); }

// wsprintfA knows no buffer size (it writes up to 1024 bytes): it formats
// into one of that size, and what fits is copied.
int winWsprintfA(char *buffer, int size, const char *format, unsigned value) {
  char full[1024];
  int length = ::wsprintfA(full, format, value);
  if (size <= 0) return 0;
  if (length >= size) length = size - 1;
  if (length < 0) length = 0;
  for (int i = 0; i < length; ++i)
    buffer[i] = full[i];
  buffer[length] = 0;
  return length;
}

// --- Characters ---

void winTypeCharacter(uint32_t, UsKey us) {
  if (!us.vk) return;
  if (us.shift) ::keybd_event(VK_SHIFT, 0, 0, 0);
  ::keybd_event(us.vk, 0, 0, 0);
  ::keybd_event(us.vk, 0, KEYEVENTF_KEYUP, 0);
  if (us.shift) ::keybd_event(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0);
}

int winDecodeCharacter(const char *text, uint32_t *character) { return decodeUtf8(text, character); }

// --- The table ---

const Desktop windowsDesktop = {
    .name = "windows",
    .keybd_event = winKeybdEvent,
    .EnumWindows = winEnumWindows,
    .GetWindowTextA = winGetWindowTextA,
    .SetForegroundWindow = winSetForegroundWindow,
    .SetFocus = winSetFocus,
    .ShellExecuteA = winShellExecuteA,
    .Sleep = winSleep,
    .OutputDebugStringA = winOutputDebugStringA,
    .wsprintfA = winWsprintfA,
    .targetHasKeys = winTargetHasKeys,
    .typeCharacter = winTypeCharacter,
    .decodeCharacter = winDecodeCharacter,
    .beginText = noBeginText,
    .displayLost = neverLost,
};

} // namespace

const Desktop *platformDesktop() { return &windowsDesktop; }

const char *platformDesktopProblem() { return ""; }

} // namespace ombrix
