// The X11 desktop: the nine operations on an X server, through Xlib, XKB
// and the XTest extension, for ombrix-run and libombrix.so on Linux.
//
// Does:
// - keybd_event and typeCharacter: the keyboard (x11_keyboard.h): named
//   keys, control characters and characters on the user's own layout, with
//   spare keycodes for what it lacks.
// - targetHasKeys: answered from focus and structure events of the target
//   (and of the windows of its program that got the focus since), read
//   without blocking; a focus change costs one query of the focus. Another
//   window of the same X client, one transient for the target or one with
//   its _NET_WM_PID keeps the keys; a keyboard grab (a menu) is no loss.
// - EnumWindows: the window manager's _NET_CLIENT_LIST_STACKING, top first,
//   or without one the root's mapped children; GetWindowTextA: _NET_WM_NAME,
//   else WM_NAME.
// - SetForegroundWindow: _NET_ACTIVE_WINDOW where the window manager has it,
//   else raise and focus; SetFocus: the input focus, then a wait (up to a
//   second) until the target or a window inside it has it.
// - ShellExecuteA "OPEN": the POSIX launcher (posix_launcher.h).
// - Sleep: reads the events, then a pause that resumes after signals and
//   ends early on a stop request (interrupt.h); OutputDebugStringA: the
//   trace channel (tracechannel.h).
// - At exit or unload: every key still pressed goes up and the spare
//   keycodes are cleared once the target has read their keys.
// Leaves out: the mouse, window classes, restoring minimised windows
// without a window manager, show commands, error reports (X errors such as
// a vanished window are swallowed; a lost server makes every operation do
// nothing and no target have the keys), and calls from several threads at
// once.
//
// Divisions of this file:
//   Module state
//   X errors
//   Properties and the window manager
//   Events
//   The target and the focus
//   The nine operations and the table
//   Opening and closing the display
#include "platform/desktop.h"
#include "platform/interrupt.h"
#include "platform/linux.h"
#include "platform/posix_launcher.h"
#include "platform/tracechannel.h"
#include "platform/utf8.h"
#include "platform/x11_keyboard.h"
#include "platform/x11_keysyms.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ombrix {

// ---- Module state ----

constexpr int FOCUS_WAIT_MS = 1000; // SetFocus waits so long for the focus to arrive
constexpr int MAX_CLIENTS = 4096;   // windows read from the stacking list
constexpr int MAX_WATCHED = 8;      // windows of the target's program we follow
constexpr int MAX_ANCESTORS = 32;   // levels looked up from a focus window

enum AtomIndex {
  A_SUPPORTED,
  A_SUPPORTING_WM_CHECK,
  A_CLIENT_LIST_STACKING,
  A_ACTIVE_WINDOW,
  A_WM_NAME,
  A_UTF8_STRING,
  A_WM_PID,
  A_COUNT
};
static const char *atomNames[] = {
    "_NET_SUPPORTED",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
};
static_assert(std::size(atomNames) == A_COUNT);

static struct {
  Display *display;
  Window root;
  bool lost; // the connection broke: everything does nothing from then on
  Atom atoms[A_COUNT];
  char problem[160];
  XID clientMask; // the part of a resource id that is the client's own

  // The target: its window, its client, its _NET_WM_PID, whether it is gone,
  // whether a focus event asks for a new look at the focus, and the answer.
  Window target;
  XID targetClient;
  long targetPid;
  bool targetGone, recheck, targetHasKeys;
  Window watched[MAX_WATCHED]; // windows whose FocusOut we receive
  int watchedCount;

  pid_t owner; // the process that opened the display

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

static void pauseMs(long milliseconds) {
  timespec rest = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR && !stopSignal) {
  }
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

// ---- Events ----

static bool isWatched(Window w) {
  for (int i = 0; i < x.watchedCount; ++i)
    if (x.watched[i] == w) return true;
  return false;
}

static void handleEvent(XEvent &event) {
  if (keyboardEvent(event)) return;
  switch (event.type) {
  case FocusOut:
    // A keyboard grab (a menu) keeps the keys in the program; the focus
    // moving into a child of the window stays inside it.
    if (event.xfocus.mode == NotifyGrab || event.xfocus.detail == NotifyInferior) break;
    if (isWatched(event.xfocus.window)) x.recheck = true;
    break;
  case FocusIn:
  case UnmapNotify:
    if (isWatched(event.xany.window)) x.recheck = true;
    break;
  case DestroyNotify:
    if (event.xdestroywindow.window == x.target) x.targetGone = true;
    break;
  default: break;
  }
}

// The events Xlib has read already (no system call), or all that the
// server sent (`read`: flushes and reads what is waiting, without blocking).
static void readEvents(bool read) {
  if (read) XEventsQueued(x.display, QueuedAfterFlush);
  while (XEventsQueued(x.display, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(x.display, &event);
    handleEvent(event);
  }
}

void x11ReadEvents(bool read) { readEvents(read); }

// ---- The target and the focus ----

static long readCardinal(Window window, Atom property) {
  unsigned long items;
  int format;
  unsigned char *data = readProperty(window, property, XA_CARDINAL, 1, &items, &format);
  long value = data && format == 32 && items == 1 ? *reinterpret_cast<long *>(data) : 0;
  if (data) XFree(data);
  return value;
}

static void watch(Window w) {
  if (isWatched(w)) return;
  // The target stays; of the others, the oldest makes room.
  if (x.watchedCount == MAX_WATCHED) {
    std::memmove(x.watched + 1, x.watched + 2, sizeof(Window) * (MAX_WATCHED - 2));
    --x.watchedCount;
  }
  x.watched[x.watchedCount++] = w;
  XSelectInput(x.display, w, FocusChangeMask | StructureNotifyMask);
}

// A new target: its events from now on, its client and its process.
static void followTarget(Window w) {
  if (w == x.target && !x.targetGone) return;
  x.target = w;
  x.targetClient = w & ~x.clientMask;
  x.targetGone = false;
  x.watchedCount = 0;
  watch(w);
  x.targetPid = readCardinal(w, x.atoms[A_WM_PID]);
}

// Whether `w` (the focus) is the target, inside it, or a window of its
// program: the same X client, transient for the target, or with its
// _NET_WM_PID; looked at on `w` and the windows it lies in.
static bool ofTargetsProgram(Window w, bool *inside) {
  *inside = false;
  for (int level = 0; level < MAX_ANCESTORS && w && w != x.root; ++level) {
    if (w == x.target) return *inside = true;
    if ((w & ~x.clientMask) == x.targetClient) return true;
    if (readWindowProperty(w, XA_WM_TRANSIENT_FOR) == x.target) return true;
    if (x.targetPid && readCardinal(w, x.atoms[A_WM_PID]) == x.targetPid) return true;
    Window rootReturn, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.display, w, &rootReturn, &parent, &children, &count)) return false;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

// Asks the server where the focus is and whether the target's program has
// it; a window of the program that has it is followed from then on.
static bool checkFocus(bool *inside) {
  x.recheck = false;
  *inside = false;
  if (x.targetGone) return x.targetHasKeys = false;
  Window focus = 0;
  int revert;
  XGetInputFocus(x.display, &focus, &revert);
  bool has = focus != None && focus != PointerRoot && ofTargetsProgram(focus, inside);
  if (has && !*inside) {
    watch(focus);
    // It may have moved on before we listened to it.
    Window again = 0;
    XGetInputFocus(x.display, &again, &revert);
    if (again != focus) x.recheck = true;
  }
  return x.targetHasKeys = has;
}

static bool hasKeys(Window w) {
  if (!live() || stopSignal || keyboardFailed()) return false;
  ErrorScope scope;
  if (w != x.target || x.targetGone) {
    followTarget(w);
    x.recheck = true;
  }
  readEvents(false);
  bool inside;
  if (x.recheck) checkFocus(&inside);
  return x.targetHasKeys && !x.targetGone;
}

// ---- The nine operations ----

// At a lost target (or after a stop request) nothing is pressed, and only
// keys we did press go up: a stray release would cancel a key the user
// holds.
static bool keysMayGo() {
  return live() && !((x.target && (!x.targetHasKeys || x.targetGone)) || stopSignal);
}

static void x11KeybdEvent(uint8_t vk, uint8_t, uint32_t flags, uintptr_t) {
  bool down = !(flags & KEYEVENTF_KEYUP);
  if (!live() || !usKeysyms.plain[vk] || (down && !keysMayGo())) return;
  ErrorScope scope;
  keyboardVirtualKey(vk, down);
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
  for (int i = 0; i < 100 && !stopSignal; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x.display, w, &a)) return false;
    if (a.map_state == IsViewable) return true;
    pauseMs(10);
  }
  return false;
}

// The focus to the target, then a wait until the target or a window inside
// it has it: keys sent before that would go to the window that had it.
// Another window of its program (a modal dialog) is taken after the wait.
static void x11SetFocus(WindowHandle window) {
  Window w = toWindow(window);
  keyboardClearFailure();
  if (!live()) return;
  ErrorScope scope;
  if (!w) {
    x.target = 0; // the keys go wherever the focus is
    return;
  }
  followTarget(w);
  x.targetHasKeys = false;
  if (!waitViewable(w)) return;
  XSetInputFocus(x.display, w, RevertToParent, CurrentTime);
  bool inside = false;
  for (uint64_t start = nowMs(); !stopSignal; pauseMs(5)) {
    readEvents(true);
    checkFocus(&inside);
    if (inside || x.targetGone || nowMs() - start >= uint64_t(FOCUS_WAIT_MS)) break;
  }
}

static void x11ShellExecuteA(WindowHandle, const char *verb, const char *file,
                             const char *parameters, const char *directory, int) {
  launchProgram(verb, file, parameters, directory);
  if (live()) XFlush(x.display);
}

static void x11Sleep(uint32_t milliseconds) {
  if (live()) {
    ErrorScope scope;
    keyboardEndStep(); // Shift as the script holds it; what we sent flushed
  }
  // No pause asked, none made: nanosleep(0) still sleeps for the timer
  // slack (50 us by default, much more on a busy machine), once per key.
  if (milliseconds == 0) return;
  pauseMs(long(milliseconds));
  if (live()) {
    ErrorScope scope;
    readEvents(true); // a layout or focus change during the pause counts for the next key
  }
}

static void x11OutputDebugStringA(const char *text) {
  if (text) traceChannelSend(text);
}

static int x11WsprintfA(char *buffer, int size, const char *format, unsigned value) {
  return std::snprintf(buffer, size_t(size), format, value);
}

static bool x11TargetHasKeys(WindowHandle target) { return hasKeys(toWindow(target)); }

static void x11TypeCharacter(uint32_t character, UsKey) {
  if (!keysMayGo()) return;
  ErrorScope scope;
  keyboardCharacter(character);
}

static void x11BeginText(const char *text) {
  if (!live()) return;
  ErrorScope scope;
  keyboardBeginText(text, x.target);
}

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
    .typeCharacter = x11TypeCharacter,
    .decodeCharacter = decodeUtf8,
    .beginText = x11BeginText,
    .displayLost = [] { return x.lost; },
};

// ---- Opening and closing the display ----

// The keyboard on the new connection (x11_keyboard.h). False without XKB.
static bool setUpKeyboard(Display *display) {
  // The part of an X id that numbers the resource within its client.
  x.clientMask = reinterpret_cast<_XPrivDisplay>(display)->private4; // resource_mask
  return keyboardOpen(display, DefaultRootWindow(display));
}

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
  if (!setUpKeyboard(display)) {
    std::snprintf(x.problem, sizeof x.problem,
                  "the X display \"%s\" lacks the XKEYBOARD extension for its layout", name);
    x.display = nullptr;
    XCloseDisplay(display);
    return nullptr;
  }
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

// At unload or exit: every key we hold goes up, and the spare keycodes we
// bound go back to empty once the last key typed with one has had its time
// to be looked up. A child the host forked shares the connection and must
// leave it alone.
__attribute__((destructor)) static void closeDesktop() {
  if (!live() || getpid() != x.owner) return;
  ErrorScope scope;
  keyboardClose();
}

} // namespace ombrix
