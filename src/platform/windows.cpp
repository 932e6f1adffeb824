// The Windows desktop: the nine operations answered by the Windows services
// of the same names, on the caller's thread, and the query whether a line's
// keys still reach its target.
//
// Does: keybd_event with the given code, scan code and flags, extra
// information 0; EnumWindows over the top-level windows a user can see
// (IsWindowVisible), with the core's callback doing the work and the extra
// value passed through; GetWindowTextA; SetForegroundWindow on what the user
// sees of the target: its top-level window, or the modal window of its own
// that disables it (a null handle as given), after restoring it if it is
// minimised, then waiting (at most about a second) until it is the
// foreground window; SetFocus on the handle as given, null included;
// ShellExecuteA with a null owner; Sleep, which ends early on a stop
// request; OutputDebugStringA (the debug-output
// channel that debuggers and debug viewers read); wsprintfA; targetHasKeys:
// the foreground window is the target's top-level window or one it owns,
// and is enabled.
// Leaves out: examining any other result; attaching to another thread's
// input, so SetFocus takes effect only for windows of the calling thread and
// another program's window gets the focus from its own activation, as on
// Windows; waiting until the target's program has taken the keys from its
// queue (Windows has no call that tells; see the README); getting round the
// foreground lock of real Windows (a refused SetForegroundWindow shows as a
// lost target); pumping the caller's messages while it waits; waiting for a
// started program; any state besides the enumeration's callback and what a
// line learns of its target.
//
// Divisions: keys; enumeration and titles; foreground, focus and the keys'
// target; shell, pauses, debug output and formatting; the table.
#include "platform/desktop.h"
#include "platform/interrupt.h"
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

// Whether `window` is `root` or owned by it, directly or through windows
// that are themselves owned by it (a message box over its Save dialog).
// Owner chains are short; the bound only guards against a loop.
constexpr int MAX_OWNER_CHAIN = 32;

bool ownedBy(HWND window, HWND root) {
  for (int depth = 0; window && depth < MAX_OWNER_CHAIN; ++depth) {
    if (window == root) return true;
    window = ::GetWindow(window, GW_OWNER);
  }
  return false;
}

// What the keys' check keeps of the line's target: its top-level window,
// and the last other foreground window seen and whether the target owns it.
// Learned once where it can be: under Wine every query about another
// program's window is a round trip to the Wine server (40 to 200 us each,
// measured), and the check runs before every typing step.
struct KnownTarget {
  HWND target, root;
  HWND front;
  bool frontOwned;
};
KnownTarget known;

KnownTarget &knownTarget(HWND target) {
  if (known.target != target) known = {target, rootOf(target), nullptr, false};
  return known;
}

// How long SetForegroundWindow waits for the target to come to the front,
// and in what steps: another program activates its window on its own thread.
constexpr DWORD FOREGROUND_WAIT_MS = 1000;
constexpr DWORD FOREGROUND_STEP_MS = 10;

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

bool canTakeKeys(HWND window) { return ::IsWindowVisible(window) && ::IsWindowEnabled(window); }

// The front-most shown and enabled window that `root` owns, for a root
// disabled by a modal window whose activation it does not remember.
struct OwnedSearch {
  HWND root, found;
};

BOOL CALLBACK findOwned(HWND window, LPARAM extra) {
  auto *search = reinterpret_cast<OwnedSearch *>(extra);
  if (window == search->root || !canTakeKeys(window) || !ownedBy(window, search->root)) return TRUE;
  search->found = window;
  return FALSE;
}

// What the user sees of a target: the target's top-level window, or, while a
// modal window of its own disables it (its Save dialog, a message box), that
// window: the one it last activated (GetLastActivePopup), else the
// front-most one it owns. A disabled window brought forward would take the
// front while its keys go nowhere.
HWND faceOf(HWND root) {
  if (::IsWindowEnabled(root)) return root;
  HWND popup = ::GetLastActivePopup(root);
  if (popup && popup != root && canTakeKeys(popup)) return popup;
  OwnedSearch search{root, nullptr};
  ::EnumWindows(findOwned, LPARAM(&search));
  return search.found ? search.found : root;
}

bool isInFront(HWND face, HWND root) {
  return ::GetForegroundWindow() == face && !::IsIconic(root);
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
  HWND face = faceOf(root);
  ::SetForegroundWindow(face);
  // A hidden window is not shown by being brought forward: no use waiting.
  if (!::IsWindowVisible(face)) return;
  for (DWORD waited = 0; !isInFront(face, root) && waited < FOREGROUND_WAIT_MS && !stopSignal;
       waited += FOREGROUND_STEP_MS)
    ::Sleep(FOREGROUND_STEP_MS);
}

void winSetFocus(WindowHandle window) { ::SetFocus(HWND(window)); }

// Whether keys sent now would reach the target: they go to the foreground
// window, which keeps them when it is the target's top-level window or a
// window that it owns (the Save dialog its own keys opened). Another
// window, even one of the target's own process that it does not own, is a
// loss. A disabled foreground window takes no keys: the target, or its
// dialog, while a modal window of its own is still on its way.
enum class Keys { Reach, Lost, Disabled };

Keys whereKeysGo(KnownTarget &t) {
  // Under Wine a window that another process is closing passes IsWindow for
  // a while, hence the style.
  if (t.root != t.target && !::IsWindow(t.target)) return Keys::Lost;
  LONG style = ::GetWindowLongA(t.root, GWL_STYLE); // 0 for a window that is gone
  if (!(style & WS_VISIBLE) || (style & WS_MINIMIZE)) return Keys::Lost;
  HWND front = ::GetForegroundWindow();
  if (!front) return Keys::Lost;
  if (front != t.root) {
    if (front != t.front) {
      t.front = front;
      t.frontOwned = ownedBy(front, t.root);
    }
    if (!t.frontOwned) return Keys::Lost;
    style = ::GetWindowLongA(front, GWL_STYLE);
  }
  if ((style & WS_DISABLED) || !(style & WS_VISIBLE)) return Keys::Disabled;
  return Keys::Reach;
}

// How long a disabled target may keep the front before the line counts it
// lost: the time its program takes to show the modal window that disabled
// it.
constexpr DWORD DISABLED_WAIT_MS = 2000;

// While the target is disabled in front, the modal window that disabled it
// is brought forward as soon as it is shown (the target came forward while
// its program was still building it).
bool winTargetHasKeys(WindowHandle window) {
  KnownTarget &t = knownTarget(HWND(window));
  for (DWORD waited = 0;; waited += FOREGROUND_STEP_MS) {
    Keys keys = whereKeysGo(t);
    if (keys == Keys::Reach) return true;
    if (keys == Keys::Lost || waited >= DISABLED_WAIT_MS || stopSignal) return false;
    if (::GetForegroundWindow() == t.root)
      if (HWND face = faceOf(t.root); face != t.root) ::SetForegroundWindow(face);
    ::Sleep(FOREGROUND_STEP_MS);
  }
}

// --- Shell, pauses, debug output and formatting ---

void winShellExecuteA(WindowHandle owner, const char *verb, const char *file,
                      const char *parameters, const char *directory, int showCommand) {
  ::ShellExecuteA(HWND(owner), verb, file, parameters, directory, showCommand);
}

// A pause ends early on a stop request: WAIT 60000 is cut short by Ctrl+C.
// Slices of at most 50 ms, so that it is seen in time.
constexpr uint32_t PAUSE_SLICE_MS = 50;

void winSleep(uint32_t milliseconds) {
  do {
    uint32_t slice = milliseconds < PAUSE_SLICE_MS ? milliseconds : PAUSE_SLICE_MS;
    ::Sleep(slice); // Sleep(0) too: TYPEDELAY 0 still gives the other threads their turn
    milliseconds -= slice;
  } while (milliseconds > 0 && !stopSignal);
}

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

int winDecodeCharacter(const char *text, uint32_t *character) {
  return decodeUtf8(text, character);
}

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
