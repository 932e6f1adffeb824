// The X11 desktop: the nine operations on an X server, through Xlib and the
// XTest extension, for ombrix-run and libombrix.so on Linux.
//
// Does:
// - keybd_event: virtual-key code -> the keysym of that key on a US keyboard
//   -> a keycode of the server's current keymap that gives the keysym
//   unshifted (and its US shifted keysym with Shift), sent with XTest. A
//   keysym the keymap lacks is bound to a spare keycode while in use, and
//   the spare is cleared again after half a second unused and at exit.
// - EnumWindows: the window manager's _NET_CLIENT_LIST_STACKING, top first,
//   or without one the root's mapped children; GetWindowTextA: _NET_WM_NAME,
//   else WM_NAME.
// - SetForegroundWindow: _NET_ACTIVE_WINDOW where the window manager has it,
//   else raise and focus; SetFocus: the input focus. When the focus cannot
//   go to a (non-null) target, because it vanished or is not shown, key
//   presses are dropped until the next SetFocus: keys never go elsewhere.
// - ShellExecuteA "OPEN": an executable started directly, never through a
//   shell, PARAM split by Windows rules, detached; anything else to xdg-open.
// - Sleep: flushes the events, then a pause that resumes after signals;
//   OutputDebugStringA: the trace channel (tracechannel.h).
// Leaves out: the mouse, characters beyond the US keyboard's, layouts
// other than the keymap's first group, window classes, restoring minimised
// windows without a window manager, show commands, error reports (X errors
// such as a vanished window are swallowed; a lost server makes every
// operation do nothing), and calls from several threads at once.
#include "platform/desktop.h"
#include "platform/linux.h"
#include "platform/posix_launcher.h"
#include "platform/tracechannel.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ombrix {

// ---- The US keyboard: virtual-key code to keysyms (unshifted, shifted) ----

struct VkKeys {
  uint8_t vk;
  KeySym plain;
  KeySym shifted = NoSymbol; // keys that type no character, and the keypad
};

// clang-format off
static constexpr VkKeys usKeys[] = {
  {0x08, XK_BackSpace}, {0x09, XK_Tab}, {0x0C, XK_Clear}, {0x0D, XK_Return},
  {0x10, XK_Shift_L}, {0x11, XK_Control_L}, {0x12, XK_Alt_L}, {0x13, XK_Pause},
  {0x14, XK_Caps_Lock}, {0x1B, XK_Escape}, {0x20, XK_space},
  {0x21, XK_Prior}, {0x22, XK_Next}, {0x23, XK_End}, {0x24, XK_Home},
  {0x25, XK_Left}, {0x26, XK_Up}, {0x27, XK_Right}, {0x28, XK_Down},
  {0x29, XK_Select}, {0x2A, XK_Print}, {0x2B, XK_Execute}, {0x2C, XK_Print},
  {0x2D, XK_Insert}, {0x2E, XK_Delete}, {0x2F, XK_Help},
  {0x30, XK_0, XK_parenright}, {0x31, XK_1, XK_exclam}, {0x32, XK_2, XK_at},
  {0x33, XK_3, XK_numbersign}, {0x34, XK_4, XK_dollar}, {0x35, XK_5, XK_percent},
  {0x36, XK_6, XK_asciicircum}, {0x37, XK_7, XK_ampersand}, {0x38, XK_8, XK_asterisk},
  {0x39, XK_9, XK_parenleft},
  {0x5B, XK_Super_L}, {0x5C, XK_Super_R}, {0x5D, XK_Menu},
  {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add}, {0x6C, XK_KP_Separator},
  {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide},
  {0x90, XK_Num_Lock}, {0x91, XK_Scroll_Lock},
  {0xBA, XK_semicolon, XK_colon}, {0xBB, XK_equal, XK_plus}, {0xBC, XK_comma, XK_less},
  {0xBD, XK_minus, XK_underscore}, {0xBE, XK_period, XK_greater},
  {0xBF, XK_slash, XK_question}, {0xC0, XK_grave, XK_asciitilde},
  {0xDB, XK_bracketleft, XK_braceleft}, {0xDC, XK_backslash, XK_bar},
  {0xDD, XK_bracketright, XK_braceright}, {0xDE, XK_apostrophe, XK_quotedbl},
};

// Runs of consecutive codes with consecutive keysyms.
struct VkRun {
  uint8_t firstVk, count;
  KeySym firstPlain, firstShifted;
};
static constexpr VkRun usRuns[] = {
  {0x41, 26, XK_a, XK_A},     // letters
  {0x60, 10, XK_KP_0, 0},     // NUMPAD0 to NUMPAD9
  {0x70, 24, XK_F1, 0},       // F1 to F24
};
// clang-format on
static_assert(sizeof usKeys / sizeof usKeys[0] == 58);
static_assert(sizeof usRuns / sizeof usRuns[0] == 3);

struct KeysymMap {
  KeySym plain[256], shifted[256];
  int count;
};

static constexpr KeysymMap buildKeysymMap() {
  KeysymMap map{};
  for (const VkKeys &k : usKeys)
    map.plain[k.vk] = k.plain, map.shifted[k.vk] = k.shifted;
  for (const VkRun &r : usRuns)
    for (int i = 0; i < r.count; ++i) {
      map.plain[r.firstVk + i] = r.firstPlain + i;
      map.shifted[r.firstVk + i] = r.firstShifted ? r.firstShifted + i : 0;
    }
  for (KeySym s : map.plain)
    map.count += s != 0;
  return map;
}

static constexpr KeysymMap keysyms = buildKeysymMap();
static_assert(keysyms.count == 58 + 26 + 10 + 24, "a virtual-key code is mapped twice");

// ---- Module state ----

// A spare binding outlives its last use so long: a client looks a key up
// in the keymap when it handles the key, which may be after we sent it.
constexpr uint64_t BINDING_HOLD_MS = 500;
constexpr long BIND_SETTLE_MS = 30; // before a binding: see keycodeFor
constexpr int MAX_CLIENTS = 4096;   // windows read from the stacking list

enum AtomIndex {
  A_SUPPORTED,
  A_SUPPORTING_WM_CHECK,
  A_CLIENT_LIST_STACKING,
  A_ACTIVE_WINDOW,
  A_WM_NAME,
  A_UTF8_STRING,
  A_COUNT
};
static const char *atomNames[] = {
    "_NET_SUPPORTED",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_NAME",
    "UTF8_STRING",
};
static_assert(sizeof atomNames / sizeof atomNames[0] == A_COUNT);

static struct {
  Display *display;
  Window root;
  bool lost; // the connection broke: everything does nothing from then on
  Atom atoms[A_COUNT];
  char problem[160];

  // The server's keymap, levels 1 and 2 of group 1, and which keycodes
  // have no keysym and no modifier role at all (spares).
  int minCode, maxCode;
  KeySym plain[256], shifted[256];
  bool spare[256];
  bool keymapStale;

  // Spare keycodes bound by us, with the keysyms bound and the last use.
  bool ours[256];
  KeySym boundPlain[256], boundShifted[256];
  uint64_t lastUse[256];
  int pressed[256];      // presses by us not yet released, per keycode
  uint8_t heldCode[256]; // the keycode pressed for each virtual-key code

  bool focusLost; // the last SetFocus could not reach its window
  pid_t owner;    // the process that opened the display

  int scopeDepth;
  int (*hostErrorHandler)(Display *, XErrorEvent *);
  int (*hostIOErrorHandler)(Display *);
} x;

static bool live() { return x.display && !x.lost; }

static Window toWindow(WindowHandle window) { return Window(handleValue(window)); }

static uint64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

// ---- X errors: swallowed while our own calls run, the host's otherwise ----

static int ignoreError(Display *display, XErrorEvent *event) {
  if (display != x.display && x.hostErrorHandler) return x.hostErrorHandler(display, event);
  return 0; // BadWindow for a vanished window, BadMatch for an unmapped one, ...
}

static int ignoreIOError(Display *display) {
  if (display != x.display && x.hostIOErrorHandler) return x.hostIOErrorHandler(display);
  x.lost = true;
  return 0;
}

static void connectionLost(Display *, void *) { x.lost = true; } // instead of exit()

// Our error handlers are in place only while one of our operations runs:
// the handlers are global to the process, and the host keeps its own.
struct ErrorScope {
  ErrorScope() {
    if (x.scopeDepth++ == 0) {
      x.hostErrorHandler = XSetErrorHandler(ignoreError);
      x.hostIOErrorHandler = XSetIOErrorHandler(ignoreIOError);
    }
  }
  ~ErrorScope() {
    if (--x.scopeDepth == 0) {
      XSetErrorHandler(x.hostErrorHandler);
      XSetIOErrorHandler(x.hostIOErrorHandler);
    }
  }
};

// ---- Properties and the window manager ----

// Up to `longs` 32-bit units of a property, in Xlib's buffer (XFree it).
static unsigned char *readProperty(Window window, Atom property, Atom type, long longs,
                                   unsigned long *items, int *format) {
  Atom actualType;
  unsigned long after;
  unsigned char *data = nullptr;
  *items = 0;
  *format = 0;
  if (XGetWindowProperty(x.display, window, property, 0, longs, False, type, &actualType, format,
                         items, &after, &data) != Success)
    return nullptr;
  if (data && actualType == None) XFree(data), data = nullptr;
  return data;
}

static Window readWindowProperty(Window window, Atom property) {
  unsigned long items;
  int format;
  unsigned char *data = readProperty(window, property, XA_WINDOW, 1, &items, &format);
  Window value = data && format == 32 && items == 1 ? Window(*reinterpret_cast<long *>(data)) : 0;
  if (data) XFree(data);
  return value;
}

// An EWMH window manager runs when the root names a check window that
// names itself (a stale property of one that quit does not count).
static bool windowManagerRuns() {
  Window check = readWindowProperty(x.root, x.atoms[A_SUPPORTING_WM_CHECK]);
  return check && readWindowProperty(check, x.atoms[A_SUPPORTING_WM_CHECK]) == check;
}

static bool windowManagerSupports(Atom feature) {
  if (!windowManagerRuns()) return false;
  unsigned long items;
  int format;
  unsigned char *data =
      readProperty(x.root, x.atoms[A_SUPPORTED], XA_ATOM, MAX_CLIENTS, &items, &format);
  bool found = false;
  for (unsigned long i = 0; data && format == 32 && i < items && !found; ++i)
    found = Atom(reinterpret_cast<long *>(data)[i]) == feature;
  if (data) XFree(data);
  return found;
}

// ---- The keymap ----

static void loadKeymap() {
  x.keymapStale = false;
  XDisplayKeycodes(x.display, &x.minCode, &x.maxCode);
  if (x.minCode < 8) x.minCode = 8;
  if (x.maxCode > 255) x.maxCode = 255;
  int perCode = 0;
  int count = x.maxCode - x.minCode + 1;
  KeySym *map = XGetKeyboardMapping(x.display, KeyCode(x.minCode), count, &perCode);
  XModifierKeymap *modifiers = XGetModifierMapping(x.display);
  for (int code = 0; code < 256; ++code) {
    x.plain[code] = x.shifted[code] = NoSymbol;
    x.spare[code] = false;
  }
  for (int i = 0; map && i < count; ++i) {
    int code = x.minCode + i;
    const KeySym *syms = map + i * perCode;
    x.plain[code] = perCode > 0 ? syms[0] : NoSymbol;
    x.shifted[code] = perCode > 1 ? syms[1] : NoSymbol;
    bool empty = true;
    for (int j = 0; j < perCode; ++j)
      empty = empty && syms[j] == NoSymbol;
    x.spare[code] = empty;
    // A binding of ours that someone else has since changed is theirs now.
    if (x.ours[code] &&
        (x.plain[code] != x.boundPlain[code] || x.shifted[code] != x.boundShifted[code]))
      x.ours[code] = false;
  }
  for (int i = 0; modifiers && i < 8 * modifiers->max_keypermod; ++i)
    x.spare[modifiers->modifiermap[i]] = false;
  if (map) XFree(map);
  if (modifiers) XFreeModifiermap(modifiers);
}

static void bindCode(int code, KeySym plain, KeySym shifted) {
  KeySym syms[2] = {plain, shifted};
  XChangeKeyboardMapping(x.display, code, 2, syms, 1);
  x.plain[code] = x.boundPlain[code] = plain;
  x.shifted[code] = x.boundShifted[code] = shifted;
  x.ours[code] = true;
  x.lastUse[code] = nowMs();
}

static void unbindCode(int code) {
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(x.display, code, 1, &none, 1);
  x.plain[code] = x.shifted[code] = NoSymbol;
  x.ours[code] = false;
}

// Clears the spare bindings unused for a while (all of them: `everything`).
static void restoreKeymap(bool everything) {
  uint64_t now = nowMs();
  bool changed = false;
  for (int code = x.minCode; code <= x.maxCode; ++code)
    if (x.ours[code] &&
        (everything || (!x.pressed[code] && now - x.lastUse[code] >= BINDING_HOLD_MS)))
      unbindCode(code), changed = true;
  if (changed) XFlush(x.display);
}

// The keycode that types `plain` unshifted (and `shifted` with Shift, when
// given), binding a spare one if the keymap has none; 0 if none can be had.
static int keycodeFor(KeySym plain, KeySym shifted) {
  for (int code = x.minCode; code <= x.maxCode; ++code)
    if (x.plain[code] == plain && (!shifted || x.shifted[code] == shifted)) return code;
  if (IsModifierKey(plain)) return XKeysymToKeycode(x.display, plain); // a spare is no modifier
  int pick = 0;
  for (int code = x.maxCode; code >= x.minCode && !pick; --code)
    if (x.spare[code] && !x.ours[code]) pick = code;
  for (int code = x.minCode; code <= x.maxCode && !pick; ++code) // else the longest unused
    if (x.ours[code] && !x.pressed[code] && (!pick || x.lastUse[code] < x.lastUse[pick]))
      pick = code;
  if (!pick) return 0;
  // A client that is just loading the keymap, for a key we sent before, can
  // miss a change made meanwhile (Xlib drops a notification it takes for
  // older than its map): let the keys sent so far be handled first.
  XSync(x.display, False);
  timespec settle = {0, BIND_SETTLE_MS * 1000000};
  nanosleep(&settle, nullptr);
  bindCode(pick, plain, shifted);
  // Every client gets its MappingNotify before the server handles our next
  // request; the round trip settles any error of the change.
  XSync(x.display, False);
  return pick;
}

// Reads what the server sent us: MappingNotify is the only event we get.
static void drainEvents() {
  while (XPending(x.display)) {
    XEvent event;
    XNextEvent(x.display, &event);
    if (event.type != MappingNotify) continue;
    x.keymapStale = true; // our own changes too: a reload is cheap and rare
    XRefreshKeyboardMapping(&event.xmapping);
  }
}

// ---- The nine operations ----

static void x11KeybdEvent(uint8_t vk, uint8_t, uint32_t flags, uintptr_t) {
  bool down = !(flags & KEYEVENTF_KEYUP);
  if (!live() || !keysyms.plain[vk]) return;
  // With the target gone nothing is pressed, and only keys we did press
  // earlier go up: a stray release would cancel a key the user holds.
  if (x.focusLost && (down || !x.heldCode[vk])) return;
  ErrorScope scope;
  if (x.keymapStale) loadKeymap();
  int code = x.heldCode[vk];
  if (down || !code) code = keycodeFor(keysyms.plain[vk], keysyms.shifted[vk]);
  if (!code) return;
  XTestFakeKeyEvent(x.display, unsigned(code), down, CurrentTime);
  if (down) {
    if (x.heldCode[vk] && x.pressed[x.heldCode[vk]]) --x.pressed[x.heldCode[vk]];
    x.heldCode[vk] = uint8_t(code);
    ++x.pressed[code];
  } else if (x.heldCode[vk]) {
    if (x.pressed[code]) --x.pressed[code];
    x.heldCode[vk] = 0;
  }
  if (x.ours[code]) x.lastUse[code] = nowMs();
}

static void x11EnumWindows(EnumCallback callback, intptr_t extra) {
  if (!live()) return;
  ErrorScope scope;
  if (windowManagerRuns()) {
    unsigned long items;
    int format;
    unsigned char *data = readProperty(x.root, x.atoms[A_CLIENT_LIST_STACKING], XA_WINDOW,
                                       MAX_CLIENTS, &items, &format);
    if (data && format == 32) {
      const long *list = reinterpret_cast<const long *>(data); // bottom to top
      for (unsigned long i = items; i-- > 0;)
        if (!callback(handleFromValue(uint32_t(list[i])), extra)) break;
      XFree(data);
      return;
    }
    if (data) XFree(data);
  }
  Window rootReturn, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x.display, x.root, &rootReturn, &parent, &children, &count)) return;
  for (unsigned i = count; i-- > 0;) { // bottom to top
    XWindowAttributes a;
    if (!XGetWindowAttributes(x.display, children[i], &a)) continue; // vanished
    if (a.map_state != IsViewable || a.override_redirect) continue;  // menus, tooltips
    if (!callback(handleFromValue(uint32_t(children[i])), extra)) break;
  }
  if (children) XFree(children);
}

static int x11GetWindowTextA(WindowHandle window, char *text, int maxCount) {
  if (maxCount <= 0) return 0;
  text[0] = 0;
  if (!live() || !toWindow(window)) return 0;
  ErrorScope scope;
  long longs = (maxCount + 3) / 4;
  unsigned long items;
  int format;
  unsigned char *data = readProperty(toWindow(window), x.atoms[A_WM_NAME], x.atoms[A_UTF8_STRING],
                                     longs, &items, &format);
  if (!data || format != 8 || items == 0) {
    if (data) XFree(data);
    data = readProperty(toWindow(window), XA_WM_NAME, AnyPropertyType, longs, &items, &format);
  }
  int length = 0;
  if (data && format == 8)
    while (length < maxCount - 1 && (unsigned long)length < items && data[length])
      text[length] = char(data[length]), ++length;
  text[length] = 0;
  if (data) XFree(data);
  return length;
}

static void x11SetForegroundWindow(WindowHandle window) {
  Window w = toWindow(window);
  if (!live() || !w) return;
  ErrorScope scope;
  if (windowManagerSupports(x.atoms[A_ACTIVE_WINDOW])) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = x.atoms[A_ACTIVE_WINDOW];
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // the request comes from a pager: the user's wish
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.display, x.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(x.display, w);
    XSetInputFocus(x.display, w, RevertToParent, CurrentTime);
  }
  XFlush(x.display);
}

// Waits up to a second for the window to be shown (a window manager may be
// mapping it on our request); false if it vanished or stays hidden.
static bool waitViewable(Window w) {
  for (int i = 0; i < 100; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x.display, w, &a)) return false;
    if (a.map_state == IsViewable) return true;
    timespec pause = {0, 10 * 1000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

static void x11SetFocus(WindowHandle window) {
  Window w = toWindow(window);
  x.focusLost = false;
  if (!live() || !w) return;
  ErrorScope scope;
  if (!waitViewable(w)) {
    x.focusLost = true;
    return;
  }
  XSetInputFocus(x.display, w, RevertToParent, CurrentTime);
  XFlush(x.display);
}

static void x11ShellExecuteA(WindowHandle, const char *verb, const char *file,
                             const char *parameters, const char *directory, int) {
  launchProgram(verb, file, parameters, directory);
  if (live()) XFlush(x.display);
}

static void x11Sleep(uint32_t milliseconds) {
  if (live()) {
    ErrorScope scope;
    drainEvents(); // flushes what we sent: the target sees it before the pause
    restoreKeymap(false);
  }
  // No pause asked, none made: nanosleep(0) still sleeps for the timer
  // slack (50 us by default, much more on a busy machine), once per key.
  if (milliseconds == 0) return;
  timespec left = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

static void x11OutputDebugStringA(const char *text) {
  if (text) traceChannelSend(text);
}

static int x11WsprintfA(char *buffer, int size, const char *format, unsigned value) {
  return std::snprintf(buffer, size_t(size), format, value);
}

static bool x11TargetHasKeys(WindowHandle) { return live() && !x.focusLost; }

static const Desktop x11Desktop = {
    .name = "x11",
    .keybd_event = x11KeybdEvent,
    .EnumWindows = x11EnumWindows,
    .GetWindowTextA = x11GetWindowTextA,
    .SetForegroundWindow = x11SetForegroundWindow,
    .SetFocus = x11SetFocus,
    .ShellExecuteA = x11ShellExecuteA,
    .Sleep = x11Sleep,
    .OutputDebugStringA = x11OutputDebugStringA,
    .wsprintfA = x11WsprintfA,
    .targetHasKeys = x11TargetHasKeys,
};

// ---- Opening and closing the display ----

static const Desktop *openDisplay() {
  if (x.display) return &x11Desktop;
  const char *name = std::getenv("DISPLAY");
  if (!name || !name[0]) {
    std::snprintf(x.problem, sizeof x.problem, "DISPLAY is not set: there is no X display to use");
    return nullptr;
  }
  ErrorScope scope;
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::snprintf(x.problem, sizeof x.problem, "cannot open the X display \"%s\"", name);
    return nullptr;
  }
  int event, error, major, minor;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    std::snprintf(x.problem, sizeof x.problem,
                  "the X display \"%s\" lacks the XTEST extension for key events", name);
    XCloseDisplay(display);
    return nullptr;
  }
  fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
  XSetIOErrorExitHandler(display, connectionLost, nullptr);
  x.display = display;
  x.owner = getpid();
  x.root = DefaultRootWindow(display);
  XInternAtoms(display, const_cast<char **>(atomNames), A_COUNT, False, x.atoms);
  loadKeymap();
  return &x11Desktop;
}

const Desktop *openX11Desktop(char *why, size_t size) {
  const Desktop *opened = openDisplay();
  if (opened)
    std::snprintf(why, size, "the X display \"%s\"", std::getenv("DISPLAY"));
  else
    std::snprintf(why, size, "%s", x.problem[0] ? x.problem : "no X display");
  return opened;
}

// At unload or exit: the spare keycodes we bound go back to empty, once the
// last key typed with one has had its time to be looked up.
// A child the host forked shares the connection and must leave it alone.
__attribute__((destructor)) static void closeDesktop() {
  if (!live() || getpid() != x.owner) return;
  ErrorScope scope;
  uint64_t lastUse = 0;
  for (int code = x.minCode; code <= x.maxCode; ++code)
    if (x.ours[code] && x.lastUse[code] > lastUse) lastUse = x.lastUse[code];
  uint64_t idle = nowMs() - lastUse;
  if (lastUse && idle < BINDING_HOLD_MS) {
    XSync(x.display, False);
    timespec rest = {0, long(BINDING_HOLD_MS - idle) * 1000000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
  restoreKeymap(true);
  XSync(x.display, False);
}

} // namespace ombrix
