// The X11 desktop: the nine operations on an X server, through Xlib, XKB
// and the XTest extension, for ombrix-run and libombrix.so on Linux.
//
// Does:
// - keybd_event and typeCharacter: the keyboard (x11_keyboard.h): named
//   keys, control characters and characters on the user's own layout, with
//   spare keycodes for what it lacks.
// - targetHasKeys: answered from focus, structure and grab events of the
//   target (and of the windows of its program that got the focus since),
//   read without blocking; a focus change costs one query of the focus.
//   Another window of the same X client, one transient for the target (up
//   the owner chain), or one new since the line began with its _NET_WM_PID
//   on its WM_CLIENT_MACHINE keeps the keys; a keyboard grab keeps them only
//   when it is the program's own (a menu, a popup). A focus that went to no
//   program (a window manager restarting) is waited for, bounded.
// - Two typists on one display hand the focus over through a token (an X
//   selection), so that no key of one reaches the other's window.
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
// without a window manager, show commands, error reports (X errors such as a vanished window are
// swallowed; a lost server makes every operation do nothing and
// displayLost() true), a key already on its way to the server when another
// program takes the focus or the keyboard, and calls from several threads at
// once.
//
// Divisions of this file:
//   Module state
//   X errors
//   Properties and the window manager
//   Events
//   The target and the focus
//   Typists on one display
//   The nine operations and the table
//   Opening and closing the display
#include "platform/desktop.h"
#include "platform/interrupt.h"
#include "platform/linux.h"
#include "platform/linux_services.h"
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

constexpr int FOCUS_WAIT_MS = 1000;   // SetFocus waits so long for the focus to arrive
constexpr int MAX_CLIENTS = 4096;     // windows read from the stacking list
constexpr int MAX_WATCHED = 8;        // windows of the target's program we follow
constexpr int MAX_ANCESTORS = 32;     // levels looked up from a focus window
constexpr int MAX_OWNERS = 8;         // links of a WM_TRANSIENT_FOR chain followed
constexpr int MAX_TOPLEVELS = 4096;   // top-level windows remembered from a line's start
constexpr int MACHINE_SIZE = 256;     // WM_CLIENT_MACHINE, compared up to this length
constexpr int REFOCUS_WAIT_MS = 3000; // how long a line waits for a focus that went nowhere
constexpr int YIELD_WAIT_MS = 500;    // how long a line waits for the last typist to stop

enum AtomIndex {
  A_SUPPORTED,
  A_SUPPORTING_WM_CHECK,
  A_CLIENT_LIST_STACKING,
  A_ACTIVE_WINDOW,
  A_WM_NAME,
  A_UTF8_STRING,
  A_WM_PID,
  A_TYPIST,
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
    "_OMBRIX_TYPIST",
};
static_assert(std::size(atomNames) == A_COUNT);

static struct {
  Display *display;
  Window root;
  bool lost; // the connection broke: everything does nothing from then on
  Atom atoms[A_COUNT];
  char problem[160];
  XID clientMask; // the part of a resource id that is the client's own

  // The target: its window, its client, its _NET_WM_PID and WM_CLIENT_MACHINE,
  // whether it is gone, whether a focus event asks for a new look at the
  // focus, and the answer.
  Window target;
  XID targetClient;
  long targetPid;
  char targetMachine[MACHINE_SIZE]; // empty: none, and no window shares its PID
  bool targetGone, recheck, targetHasKeys;
  bool programFocused; // the focus as targetHasKeys saw it, whatever the grab
  // The request number of the last step's last key, and whether the focus
  // left the program's windows before the server had it (see waitForFocus).
  unsigned long keysUpTo;
  bool keysAstray;
  Window watched[MAX_WATCHED]; // windows whose FocusOut we receive
  int watchedCount;
  // A keyboard grab seen on those windows, and whose it is (see the Events).
  int grab;
  bool grabUnwatched; // a grab may have begun before we listened: ask at SetFocus
  // The top-level windows (the root's children: frames under a window
  // manager) when the line began; the others are new (its dialogs). -1:
  // too many to remember, none is new.
  Window toplevels[MAX_TOPLEVELS];
  int toplevelCount;
  // The typist's token (see "Typists on one display"): our window that owns
  // it, whether we own it, and the window whose owner has confirmed that it
  // stopped typing.
  Window typist;
  bool typing;
  Window yielded;

  pid_t owner; // the process that opened the display

  int scopeDepth;
  int (*hostErrorHandler)(Display *, XErrorEvent *);
  int (*hostIOErrorHandler)(Display *);
} x;

static bool live() { return x.display && !x.lost; }

static Window toWindow(WindowHandle window) { return Window(handleValue(window)); }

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

// A keyboard grab turns the focus window's FocusOut into one of mode
// NotifyGrab; the grab window gets a FocusIn of that mode. Whose grab it is
// decides whether the keys still reach the target's program:
// - GRAB_OWN: the grab window is one we follow (a FocusIn of the grab there,
//   or the FocusOut says it lies inside the focus window: GTK's menus grab on
//   their toplevel), or a window of the program is mapped override-redirect
//   (Qt maps its menu, then grabs on it);
// - GRAB_UNKNOWN: neither seen yet; settled after the events are read (see
//   settleGrab): the program's popups looked up, else GRAB_FOREIGN;
// - GRAB_FOREIGN: another program holds the keyboard (a password prompt, a
//   screen locker, a launcher): the line's keys would go there.
// The FocusIn of the ungrab on a window we follow ends it.
enum Grab { GRAB_NONE, GRAB_OWN, GRAB_UNKNOWN, GRAB_FOREIGN };

static bool isWatched(Window w) {
  for (int i = 0; i < x.watchedCount; ++i)
    if (x.watched[i] == w) return true;
  return false;
}

static void noteFocusEvent(const XFocusChangeEvent &focus) {
  if (!isWatched(focus.window)) return;
  bool pointerDetail = focus.detail == NotifyPointer || focus.detail == NotifyPointerRoot ||
                       focus.detail == NotifyDetailNone;
  if (focus.mode == NotifyGrab) {
    if (focus.type == FocusIn) {
      if (!pointerDetail) x.grab = GRAB_OWN; // the grab window is this one or inside it
    } else if (focus.detail == NotifyInferior) {
      x.grab = GRAB_OWN;
    } else if (x.grab == GRAB_NONE) {
      x.grab = GRAB_UNKNOWN;
    }
    return;
  }
  if (focus.mode == NotifyUngrab) {
    if (focus.type == FocusIn) x.grab = GRAB_NONE, x.recheck = true;
    return;
  }
  // The focus moving into a child of the window stays inside it.
  if (focus.type == FocusOut && focus.detail == NotifyInferior) return;
  // An event tells the number of our last request the server had handled:
  // keys sent after that went wherever the focus went.
  if (focus.type == FocusOut && focus.serial < x.keysUpTo) x.keysAstray = true;
  x.recheck = true;
}

static void yieldToTypist();

static void handleEvent(XEvent &event) {
  if (keyboardEvent(event)) return;
  switch (event.type) {
  case FocusOut:
  case FocusIn: noteFocusEvent(event.xfocus); break;
  case UnmapNotify:
    if (isWatched(event.xany.window)) x.recheck = true;
    break;
  case DestroyNotify:
    if (event.xdestroywindow.window == x.target) x.targetGone = true;
    break;
  case SelectionClear:
    if (event.xselectionclear.selection == x.atoms[A_TYPIST]) yieldToTypist();
    break;
  case ClientMessage:
    if (event.xclient.message_type == x.atoms[A_TYPIST] && event.xclient.format == 32)
      x.yielded = Window(event.xclient.data.l[0]);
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

// WM_CLIENT_MACHINE, the host the client says it runs on ("" for none).
static void readMachine(Window window, char (&machine)[MACHINE_SIZE]) {
  unsigned long items;
  int format;
  unsigned char *data = readProperty(window, XA_WM_CLIENT_MACHINE, AnyPropertyType,
                                     MACHINE_SIZE / 4, &items, &format);
  size_t length = data && format == 8 ? size_t(items) : 0;
  if (length > MACHINE_SIZE - 1) length = MACHINE_SIZE - 1;
  if (length) std::memcpy(machine, data, length);
  machine[length] = 0;
  if (data) XFree(data);
}

static XID clientOf(Window w) { return w & ~x.clientMask; }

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

// A new target: its events from now on, its client and its process. A grab
// that began before we listened is looked for at SetFocus.
static void followTarget(Window w) {
  if (w == x.target && !x.targetGone) return;
  x.target = w;
  x.targetClient = clientOf(w);
  x.targetGone = false;
  x.watchedCount = 0;
  x.grab = GRAB_NONE;
  x.grabUnwatched = true;
  watch(w);
  x.targetPid = readCardinal(w, x.atoms[A_WM_PID]);
  readMachine(w, x.targetMachine);
}

// Whether a WM_TRANSIENT_FOR chain from `w` leads to the target, a window of
// its client or one of its program that we follow (a dialog of its dialog).
static bool ownedByTarget(Window w) {
  for (int link = 0; link < MAX_OWNERS; ++link) {
    Window owner = readWindowProperty(w, XA_WM_TRANSIENT_FOR);
    if (!owner || owner == x.root || owner == w) return false;
    if (owner == x.target || clientOf(owner) == x.targetClient || isWatched(owner)) return true;
    w = owner;
  }
  return false;
}

// The same _NET_WM_PID on the same WM_CLIENT_MACHINE: the process of the
// target (a PID alone is shared by programs in sandboxes and on other hosts).
static bool ofTargetsProcess(Window w) {
  if (!x.targetPid || !x.targetMachine[0] || readCardinal(w, x.atoms[A_WM_PID]) != x.targetPid)
    return false;
  char machine[MACHINE_SIZE];
  readMachine(w, machine);
  return std::strcmp(machine, x.targetMachine) == 0;
}

// The top-level windows as the line begins (one round trip).
static void rememberToplevels() {
  Window rootReturn, parent, *children = nullptr;
  unsigned count = 0;
  x.toplevelCount = -1;
  if (!XQueryTree(x.display, x.root, &rootReturn, &parent, &children, &count)) return;
  if (count <= unsigned(MAX_TOPLEVELS)) {
    std::memcpy(x.toplevels, children, sizeof(Window) * count);
    x.toplevelCount = int(count);
  }
  if (children) XFree(children);
}

// Whether a top-level window was not there when the line began: a window
// shown since (a window manager frames a window when it maps it).
static bool newSinceLineBegan(Window top) {
  if (x.toplevelCount < 0) return false;
  for (int i = 0; i < x.toplevelCount; ++i)
    if (x.toplevels[i] == top) return false;
  return true;
}

// Whether `w` (the focus) is the target, inside it, or a window of its
// program: of the same X client, transient for the target (up the owner
// chain), or, for a window whose top-level is new since the line began (a
// dialog without a transient hint), of the target's process; looked at on
// `w` and the windows it lies in.
static bool ofTargetsProgram(Window w, bool *inside) {
  *inside = false;
  if (w == x.target) return *inside = true;
  if (clientOf(w) == x.targetClient) return true;
  Window chain[MAX_ANCESTORS];
  int levels = 0;
  for (; levels < MAX_ANCESTORS && w && w != x.root; ++levels) {
    if (w == x.target) return *inside = true;
    chain[levels] = w;
    Window rootReturn, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.display, w, &rootReturn, &parent, &children, &count)) return false;
    if (children) XFree(children);
    w = parent;
  }
  if (w != x.root || levels == 0) return false;
  bool appeared = newSinceLineBegan(chain[levels - 1]);
  for (int level = 0; level < levels; ++level) {
    Window c = chain[level];
    if (clientOf(c) == x.targetClient || ownedByTarget(c)) return true;
    if (appeared && ofTargetsProcess(c)) return true;
  }
  return false;
}

// A client of the target's program: the target's, or that of a window of
// the program we follow.
static bool programClient(Window w) {
  if (clientOf(w) == x.targetClient) return true;
  for (int i = 0; i < x.watchedCount; ++i)
    if (clientOf(x.watched[i]) == clientOf(w)) return true;
  return false;
}

// Whether a window of the program is mapped override-redirect: a menu or
// a combo box's popup, which a toolkit maps before it grabs the keyboard.
static bool programPopupMapped() {
  Window rootReturn, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x.display, x.root, &rootReturn, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) {
    if (!programClient(children[i])) continue;
    XWindowAttributes a;
    found = XGetWindowAttributes(x.display, children[i], &a) && a.map_state == IsViewable &&
            a.override_redirect;
  }
  if (children) XFree(children);
  return found;
}

// A grab whose owner the events did not show yet: first the events that
// came with it (the grab window's FocusIn), then the program's popups; a
// popup that closed meanwhile shows as the grab's end. Else it is another
// program's, and the keys stop.
static void settleGrab() {
  if (x.grab != GRAB_UNKNOWN) return;
  XSync(x.display, False);
  readEvents(false);
  if (x.grab != GRAB_UNKNOWN || !live()) return;
  bool popup = programPopupMapped();
  XSync(x.display, False);
  readEvents(false);
  if (x.grab == GRAB_UNKNOWN) x.grab = popup ? GRAB_OWN : GRAB_FOREIGN;
  if (x.grab == GRAB_FOREIGN) x.targetHasKeys = false;
}

// A grab that may have begun before we listened to the target (a new
// target, or one whose grab we last saw): the server refuses a grab of ours
// while another client holds one. Ours, when it is granted, ends at once:
// the target sees the focus go out and in with NotifyGrab and NotifyUngrab,
// as at any menu.
static void probeGrab() {
  int result = XGrabKeyboard(x.display, x.target, True, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (result == GrabSuccess) {
    XUngrabKeyboard(x.display, CurrentTime);
    XSync(x.display, False);
    readEvents(false); // our own grab's focus events
    x.grab = GRAB_NONE;
    x.grabUnwatched = false;
  } else if (result == AlreadyGrabbed) {
    if (x.grab != GRAB_OWN) x.grab = programPopupMapped() ? GRAB_OWN : GRAB_FOREIGN;
    x.grabUnwatched = false;
  } // else not viewable: asked again at the next line
}

// Whether the focus is on no program: none, the pointer's window, the root,
// or the window manager's own window (where openbox puts it on start-up).
static bool nowhere(Window focus) {
  return focus == None || focus == PointerRoot || focus == x.root ||
         readWindowProperty(x.root, x.atoms[A_SUPPORTING_WM_CHECK]) == focus;
}

// Asks the server where the focus is and whether the target's program has
// it; a window of the program that has it is followed from then on.
// *nowhereNow tells a focus that is on no program at all.
static bool checkFocus(bool *inside, bool *nowhereNow = nullptr) {
  x.recheck = false;
  *inside = false;
  if (nowhereNow) *nowhereNow = false;
  x.programFocused = false;
  if (x.targetGone) return x.targetHasKeys = false;
  Window focus = 0;
  int revert;
  XGetInputFocus(x.display, &focus, &revert);
  bool has = focus != None && focus != PointerRoot && ofTargetsProgram(focus, inside);
  x.programFocused = has;
  if (has && !*inside) {
    watch(focus);
    // It may have moved on before we listened to it.
    Window again = 0;
    XGetInputFocus(x.display, &again, &revert);
    if (again != focus) x.recheck = true;
  }
  if (!has && nowhereNow) *nowhereNow = nowhere(focus);
  if (has) x.keysAstray = false; // the keys went into the program
  return x.targetHasKeys = has && x.grab != GRAB_FOREIGN && x.grab != GRAB_UNKNOWN;
}

// The focus went to no program (a window manager restarting: the old one
// gave its frames up, the new one has not yet given the focus back): the
// line waits, bounded, for it to come back to the target's program and
// types nothing meanwhile. Another program taking it, the target vanishing,
// the display lost or a stop request end the wait.
// A key that was on its way when the focus left went to the window under the
// pointer, or nowhere: the line then fails even when the focus comes back.
static void waitForFocus() {
  bool inside, lostInNowhere = true, astray = x.keysAstray;
  for (uint64_t start = monotonicMs(); lostInNowhere && !x.targetHasKeys && !x.targetGone &&
                                       live() && !stopSignal &&
                                       monotonicMs() - start < uint64_t(REFOCUS_WAIT_MS);) {
    pauseMs(10);
    readEvents(true);
    if (!live()) break;
    settleGrab();
    checkFocus(&inside, &lostInNowhere);
  }
  if (astray) x.targetHasKeys = false;
}

static bool hasKeys(Window w) {
  if (!live() || stopSignal || keyboardFailed()) return false;
  ErrorScope scope;
  if (w != x.target || x.targetGone) {
    followTarget(w);
    x.recheck = true;
  }
  readEvents(false);
  settleGrab();
  bool inside, lostInNowhere = false;
  if (x.recheck && live() && !checkFocus(&inside, &lostInNowhere) && lostInNowhere) waitForFocus();
  return live() && x.targetHasKeys && !x.targetGone && x.typing;
}

// ---- Typists on one display ----

// Two processes typing at once share one keyboard focus: the one that
// brings its target forward takes it from the other, whose keys then stop.
// A key the other already sent would reach the new target, since the other
// learns of the focus change only from an event. So a line that takes the
// focus first takes the typist's token, an X selection, and waits (bounded)
// until the last owner, told by SelectionClear, confirms with a message
// sent after its last key: the server handles its keys before that message,
// so all of them reach the old target. An owner that does not answer in
// time is pausing or idle, and reads the SelectionClear before its next key.
static void yieldToTypist() {
  if (!x.typing) return;
  Window next = XGetSelectionOwner(x.display, x.atoms[A_TYPIST]);
  if (next == x.typist) return; // from before we took it again
  x.typing = false;
  x.targetHasKeys = false; // the line stops: the focus is about to move
  if (!next) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = next;
  event.xclient.message_type = x.atoms[A_TYPIST];
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(x.typist);
  XSendEvent(x.display, next, False, NoEventMask, &event);
  XFlush(x.display);
}

static void takeTypistsToken() {
  readEvents(true); // whether another typist took it since our last line
  if (x.typing) return;
  if (!x.typist) {
    XSetWindowAttributes attributes{};
    x.typist = XCreateWindow(x.display, x.root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                             &attributes);
  }
  Window last = XGetSelectionOwner(x.display, x.atoms[A_TYPIST]);
  x.yielded = 0;
  XSetSelectionOwner(x.display, x.atoms[A_TYPIST], x.typist, CurrentTime);
  x.typing = XGetSelectionOwner(x.display, x.atoms[A_TYPIST]) == x.typist;
  if (!last || last == x.typist) return;
  for (uint64_t start = monotonicMs(); x.yielded != last && live() && !stopSignal &&
                                       monotonicMs() - start < uint64_t(YIELD_WAIT_MS);) {
    pauseMs(2);
    readEvents(true);
  }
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
  takeTypistsToken();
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
  // The line begins: what happened before it is read first, and the
  // windows not there yet may be its dialogs.
  XSync(x.display, False);
  readEvents(false);
  rememberToplevels();
  if (!waitViewable(w)) return;
  // Another typist may have taken the focus meanwhile: it keeps it.
  readEvents(true);
  if (!x.typing) return;
  XSetInputFocus(x.display, w, RevertToParent, CurrentTime);
  bool inside = false;
  for (uint64_t start = monotonicMs(); !stopSignal && live() && x.typing; pauseMs(5)) {
    readEvents(true);
    checkFocus(&inside);
    if (inside || x.targetGone || monotonicMs() - start >= uint64_t(FOCUS_WAIT_MS)) break;
  }
  if (!live() || x.targetGone || !x.typing || !x.programFocused) return;
  if (x.grabUnwatched || x.grab != GRAB_NONE) probeGrab();
  settleGrab();
  checkFocus(&inside);
}

static void x11ShellExecuteA(WindowHandle, const char *verb, const char *file,
                             const char *parameters, const char *directory, int) {
  launchProgram(verb, file, parameters, directory);
  if (!live()) return;
  ErrorScope scope;
  XFlush(x.display);
}

static void x11Sleep(uint32_t milliseconds) {
  if (live()) {
    ErrorScope scope;
    keyboardEndStep();                       // Shift as the script holds it; what we sent flushed
    x.keysUpTo = NextRequest(x.display) - 1; // the step's last key, at the latest
  }
  // No pause asked, none made: nanosleep(0) still sleeps for the timer
  // slack (50 us by default, much more on a busy machine), once per key.
  if (milliseconds == 0) return;
  pauseMs(uint64_t(milliseconds));
  if (live()) {
    // A layout or focus change during the pause counts for the next key. A
    // round trip, not just a read: the server has then handled everything
    // up to now, and its events are here, so the next key leaves with no
    // change unknown but for the last few microseconds (a server grabbed by
    // a window manager giving up its windows holds the round trip until it
    // is done). Worth it only where there is a pause to hide it.
    ErrorScope scope;
    XSync(x.display, False);
    readEvents(false);
  }
}

static bool x11TargetHasKeys(WindowHandle target) { return hasKeys(toWindow(target)); }

static void x11TypeCharacter(uint32_t character, UsKey) {
  if (!keysMayGo()) return;
  ErrorScope scope;
  keyboardCharacter(character);
}

// Every character can be typed: a spare keycode where the layout has none
// (a line that finds no spare fails at that character).
static bool x11BeginText(const char *text) {
  if (!live()) return true; // the core reports the lost display
  ErrorScope scope;
  keyboardBeginText(text, x.target);
  return true;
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
    .OutputDebugStringA = traceOutput,
    .wsprintfA = traceFormat,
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
