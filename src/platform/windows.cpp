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
// request; OutputDebugStringA (the debug-output channel that debuggers and
// debug viewers read); wsprintfA; targetHasKeys: the foreground window is
// the target's top-level window or one it owns, and is enabled;
// typeCharacter through the keyboard layout of the foreground window's
// thread (VkKeyScanExW, checked with ToUnicodeEx) with SendInput, Unicode
// input for a character the layout has no key for; decodeCharacter in the
// ANSI code page (GetACP).
// Leaves out: keys of the Kana and OEM shift states; dead-key sequences
// (such a character is sent as Unicode input); examining any other result;
// attaching to another thread's input, so SetFocus takes effect only for
// windows of the calling thread and another program's window gets the focus
// from its own activation, as on Windows; waiting until the target's program
// has taken the keys from its queue (Windows has no call that tells; see the
// README); getting round the foreground lock of real Windows (a refused
// SetForegroundWindow shows as a lost target); pumping the caller's messages
// while it waits; waiting for a started program; any state besides the
// enumeration's callback, what a line learns of its target, the line's
// keyboard layout and the keys the script holds (released at exit and at
// the DLL's unload).
//
// Divisions: keys; enumeration and titles; foreground, focus and the keys'
// target; shell, pauses, debug output and formatting; characters; the table.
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

// The keys the script holds down through keybd_event, by virtual key: when
// each was pressed (0: not held). A character's own Shift, Ctrl and Alt are
// pressed and released around it.
unsigned pressedAt[256], presses;

bool scriptHolds(uint8_t vk) { return pressedAt[vk] != 0; }

void winKeybdEvent(uint8_t vk, uint8_t scan, uint32_t flags, uintptr_t extra) {
  pressedAt[vk] = (flags & KEYEVENTF_KEYUP) ? 0 : ++presses;
  ::keybd_event(vk, scan, flags, extra);
}

// At exit, and when a host unloads the DLL (its detach runs the module's
// destructors): the keys the script still holds go up, the last pressed
// first, so that the user's next keys are not Ctrl or Shift combinations.
__attribute__((destructor)) void releaseHeldKeys() {
  for (;;) {
    int last = 0;
    for (int vk = 1; vk < 256; ++vk)
      if (pressedAt[vk] > pressedAt[last]) last = vk;
    if (!last) return;
    pressedAt[last] = 0;
    ::keybd_event(uint8_t(last), 0, KEYEVENTF_KEYUP, 0);
  }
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

// The keyboard layout of the program that gets the keys: the foreground
// window's thread, learned anew at each TYPE line so that a change of layout
// between lines is followed.
HKL lineLayout;

// Every character can be typed: Unicode input where the layout has no key.
bool winBeginText(const char *) {
  HWND front = ::GetForegroundWindow();
  DWORD thread = front ? ::GetWindowThreadProcessId(front, nullptr) : 0;
  lineLayout = thread ? ::GetKeyboardLayout(thread) : nullptr;
  if (!lineLayout) lineLayout = ::GetKeyboardLayout(0);
  return true;
}

HKL layout() {
  if (!lineLayout) lineLayout = ::GetKeyboardLayout(0);
  return lineLayout;
}

// A key of the layout and the modifiers that go with it; Ctrl with Alt is
// AltGr, pressed as a physical AltGr is: left Ctrl and right Alt.
struct LayoutKey {
  uint8_t vk;
  bool shift, altGr;
};

enum class KeyGives { CHARACTER, SOMETHING_ELSE, DEAD_KEY };

// What the key gives on the layout with these modifiers and Caps Lock, asked
// of the layout itself (ToUnicodeEx) without changing the keyboard state.
// Flag 4 keeps the state on Windows 10 and later; where it is not known, a
// dead key's state is stored, and the same call once more takes it away.
KeyGives whatKeyGives(LayoutKey key, bool capsLock, wchar_t character) {
  BYTE state[256] = {};
  if (key.shift) state[VK_SHIFT] = state[VK_LSHIFT] = 0x80;
  if (key.altGr) state[VK_CONTROL] = state[VK_LCONTROL] = state[VK_MENU] = state[VK_RMENU] = 0x80;
  if (capsLock) state[VK_CAPITAL] = 0x01;
  UINT scan = ::MapVirtualKeyExW(key.vk, MAPVK_VK_TO_VSC, layout());
  WCHAR given[8];
  int count = ::ToUnicodeEx(key.vk, scan, state, given, 8, 4, layout());
  if (count < 0) {
    ::ToUnicodeEx(key.vk, scan, state, given, 8, 4, layout());
    return KeyGives::DEAD_KEY;
  }
  return count == 1 && given[0] == character ? KeyGives::CHARACTER : KeyGives::SOMETHING_ELSE;
}

constexpr uint8_t hotKeyModifiers[] = {VK_CONTROL, VK_LCONTROL, VK_RCONTROL, VK_MENU,
                                       VK_LMENU,   VK_RMENU,    VK_LWIN,     VK_RWIN};
constexpr uint8_t shiftKeys[] = {VK_SHIFT, VK_LSHIFT, VK_RSHIFT};

template <size_t N> bool scriptHoldsAny(const uint8_t (&keys)[N]) {
  for (uint8_t vk : keys)
    if (scriptHolds(vk)) return true;
  return false;
}

// The key that types `character` on the line's layout, if there is one.
// VkKeyScanExW names a key and its modifiers; the layout must then confirm
// that they give the character with Caps Lock as it stands (else the other
// Shift level, for the letters that Caps Lock turns), never through a dead
// key. With Ctrl, Alt or a Windows key held by the script the line makes a
// hot key: the key VkKeyScanExW names is taken as it is (<CTRL z> is Control
// with the key that types z), a dead key still not.
bool findKey(uint32_t character, LayoutKey &key) {
  if (character > 0xFFFF) return false;
  SHORT found = ::VkKeyScanExW(WCHAR(character), layout());
  if (found == -1) return false;
  unsigned modifiers = unsigned(found) >> 8 & 0xFF;
  bool ctrl = modifiers & 2, alt = modifiers & 4;
  // Ctrl or Alt alone give no text, and higher bits are keys of their own
  // (Kana, OEM levels) that this backend does not press.
  if ((modifiers & ~7u) || ctrl != alt) return false;
  key = {uint8_t(found & 0xFF), (modifiers & 1) != 0, ctrl && alt};
  bool capsLock = ::GetKeyState(VK_CAPITAL) & 1;
  switch (whatKeyGives(key, capsLock, wchar_t(character))) {
  case KeyGives::CHARACTER: return true;
  case KeyGives::DEAD_KEY: return false;
  case KeyGives::SOMETHING_ELSE: break;
  }
  LayoutKey other = {key.vk, !key.shift, key.altGr};
  if (capsLock && whatKeyGives(other, capsLock, wchar_t(character)) == KeyGives::CHARACTER) {
    key = other;
    return true;
  }
  return scriptHoldsAny(hotKeyModifiers);
}

// One step's input, sent by one SendInput so that no key of the user's comes
// in between.
struct Inputs {
  INPUT events[16];
  UINT count;

  void key(uint8_t vk, bool down) {
    INPUT &in = events[count++] = {};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = WORD(::MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, layout()));
    in.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) |
                    (vk == VK_RMENU || vk == VK_RCONTROL ? KEYEVENTF_EXTENDEDKEY : 0);
  }
  void unicode(wchar_t unit) {
    for (DWORD up = 0; up <= KEYEVENTF_KEYUP; up += KEYEVENTF_KEYUP) {
      INPUT &in = events[count++] = {};
      in.type = INPUT_KEYBOARD;
      in.ki.wScan = unit;
      in.ki.dwFlags = KEYEVENTF_UNICODE | up;
    }
  }
  // The Shift keys the script holds, up (before a character that needs none)
  // or down again (after it).
  void scriptShift(bool down) {
    for (uint8_t vk : shiftKeys)
      if (scriptHolds(vk)) key(vk, down);
  }
  void send() { ::SendInput(count, events, sizeof(INPUT)); }
};

// The key of the layout with the Shift and AltGr it needs; a Shift the
// script holds stays down for a character that needs it, and is up for one
// that does not. A Ctrl or right Alt the script holds is not pressed again
// (its release would end the script's).
void typeKey(LayoutKey key) {
  Inputs in{};
  bool shiftHeld = scriptHoldsAny(shiftKeys);
  if (shiftHeld && !key.shift) in.scriptShift(false);
  bool pressShift = key.shift && !shiftHeld;
  bool pressCtrl = key.altGr && !scriptHolds(VK_CONTROL) && !scriptHolds(VK_LCONTROL);
  bool pressAlt = key.altGr && !scriptHolds(VK_RMENU);
  if (pressShift) in.key(VK_SHIFT, true);
  if (pressCtrl) in.key(VK_LCONTROL, true);
  if (pressAlt) in.key(VK_RMENU, true);
  in.key(key.vk, true);
  in.key(key.vk, false);
  if (pressAlt) in.key(VK_RMENU, false);
  if (pressCtrl) in.key(VK_LCONTROL, false);
  if (pressShift) in.key(VK_SHIFT, false);
  if (shiftHeld && !key.shift) in.scriptShift(true);
  in.send();
}

// A character the layout has no key for: Unicode input (VK_PACKET), a
// surrogate pair beyond U+FFFF. Programs read it as the character, whatever
// the layout; a Shift the script holds is up meanwhile.
void typeUnicode(uint32_t character) {
  Inputs in{};
  bool shiftHeld = scriptHoldsAny(shiftKeys);
  if (shiftHeld) in.scriptShift(false);
  if (character > 0xFFFF) {
    in.unicode(wchar_t(0xD800 + ((character - 0x10000) >> 10)));
    in.unicode(wchar_t(0xDC00 + ((character - 0x10000) & 0x3FF)));
  } else {
    in.unicode(wchar_t(character));
  }
  if (shiftHeld) in.scriptShift(true);
  in.send();
}

void winTypeCharacter(uint32_t character, UsKey) {
  LayoutKey key;
  if (findKey(character, key))
    typeKey(key);
  else
    typeUnicode(character);
}

// TYPE text in the host's ANSI code page (UTF-8 for a program that declares
// it, as ombrix-run.exe does): one byte, or a lead byte and its trail byte
// in a double-byte code page. A byte the code page leaves undefined, or one
// that would be a control character, begins no character.
int winDecodeCharacter(const char *text, uint32_t *character) {
  UINT codePage = ::GetACP();
  if (codePage == CP_UTF8) return decodeUtf8(text, character);
  int length = ::IsDBCSLeadByteEx(codePage, BYTE(text[0])) ? 2 : 1;
  if (length == 2 && text[1] == 0) return 0;
  WCHAR wide[2];
  if (::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, length, wide, 2) != 1) return 0;
  if (wide[0] < 0x20 || (wide[0] >= 0x7F && wide[0] < 0xA0)) return 0;
  *character = wide[0];
  return length;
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
    .beginText = winBeginText,
    .displayLost = neverLost,
};

} // namespace

const Desktop *platformDesktop() { return &windowsDesktop; }

const char *platformDesktopProblem() { return ""; }

} // namespace ombrix
