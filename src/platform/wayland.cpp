// The Wayland desktop: the nine operations on a Wayland compositor that
// offers a virtual keyboard (zwp_virtual_keyboard_manager_v1) and the list
// of every client's toplevels (zwlr_foreign_toplevel_manager_v1), as the
// wlroots compositors do (sway, Hyprland, river, Wayfire, labwc, ...).
//
// Does:
// - keybd_event: virtual-key code -> the Linux input code of that key on a
//   US keyboard, pressed on a virtual keyboard of our own, created when the
//   desktop opens and kept for the life of the process. Its keymap is a US
//   keymap compiled with xkbcommon, so text arrives as written whatever
//   layout the user has, and no keymap of the user's changes. The modifier
//   state (which a virtual keyboard's client reports itself) follows every
//   key through an xkbcommon state; NumLock starts locked, so the keypad
//   types digits. Key times from the monotonic clock, in milliseconds.
// - Pacing: the keys of a typing step go out together at its pause, and
//   after a burst the steps go no faster than the receiving program can take
//   their events (PACE_BYTES_PER_S), whatever TYPEDELAY says: the compositor
//   disconnects a program that falls one socket buffer of events behind, and
//   a lost program is worse than a slow line.
// - EnumWindows: the foreign toplevels, the most recently activated first,
//   then in the order the compositor announced them (the protocol has no
//   stacking order). GetWindowTextA: the title, UTF-8.
// - Handles: values of our own, one per toplevel for its lifetime, never
//   reused in the process, never zero nor a result code. A closed
//   toplevel's handle is gone.
// - SetForegroundWindow: activate on the seat; SetFocus: waits (by round
//   trips, at most ACTIVATE_WAIT_MS) until the toplevel reports itself
//   activated. targetHasKeys: false once the target is gone, did not become
//   activated, or another program's toplevel has been activated (one whose
//   parent chain leads to the target is the same program's).
// - ShellExecuteA: the shared POSIX launcher; Sleep: flushes, reads events
//   while it pauses (FIND's pauses see new toplevels) and ends early on a
//   stop request (interrupt.h); OutputDebugStringA:
//   the trace channel.
// - A lost compositor: every operation does nothing from then on, and the
//   target has no keys (lines that type return RC_TARGET_LOST).
// Leaves out: the mouse, characters beyond the US keyboard's, several seats
// (the first one announced is used), show commands, minimised windows of
// compositors that do not restore them on activate, compositors that lack
// either protocol (GNOME, KDE: see the README), calls from several threads.
//
// Divisions: module state;
// the connection (flush, read, bounded round trip); toplevels (the
// listeners, handles, order); the keyboard (keymap, keys, modifiers,
// pacing); the nine operations; opening; the generated protocol code.
#include "platform/desktop.h"
#include "platform/evdev_keys.h"
#include "platform/interrupt.h"
#include "platform/linux.h"
#include "platform/posix_launcher.h"
#include "platform/tracechannel.h"
#include "platform/utf8.h"
#include "platform/vk.h"

#include <ombrix.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace ombrix {

// ---- Module state ----

constexpr int MAX_TOPLEVELS = 256;
constexpr int TITLE_SIZE = 512;
constexpr int APP_ID_SIZE = 128;
constexpr int ACTIVATE_WAIT_MS = 1000; // SetFocus waits so long for `activated`
constexpr int ROUND_TRIP_MS = 1000;    // a compositor slower than this counts as stuck
constexpr int OPEN_WAIT_MS = 5000;     // for the first answers at open
constexpr int SETTLE_MS = 150;         // after the keyboard appears: clients fetch theirs
constexpr int FLUSH_WAIT_MS = 2000;    // for room in a full socket
// Pacing, in the bytes of events the receiving program gets from the
// compositor for our requests (wl_keyboard.key, wl_keyboard.modifiers): a
// character is 48 bytes, 152 with Shift. PACE_BURST_BYTES go at full speed,
// then PACE_BYTES_PER_S. The compositor disconnects a program that falls a
// socket buffer behind, and that buffer fills with writes as much as with
// bytes: with one write per typing step, a program some 200 characters
// behind is lost. The rate is what mousepad (GTK) took with a margin while
// sharing one CPU with two busy loops (README, "Linux desktop (Wayland)").
constexpr int KEY_EVENT_BYTES = 24, MODIFIERS_EVENT_BYTES = 28;
constexpr uint64_t PACE_BURST_BYTES = 8 * 1024;
constexpr uint64_t PACE_BYTES_PER_S = 30000;
constexpr uint32_t FIRST_HANDLE = 1;

struct Toplevel {
  zwlr_foreign_toplevel_handle_v1 *proxy; // null: a free slot
  uint32_t handle;
  uint64_t announced;   // the compositor's order
  uint64_t activatedAt; // the activation count when it last became activated; 0 never
  bool complete;        // the first done came: listed from then on
  bool activated, minimized;
  uint32_t parent; // the parent's handle, 0 for none
  char title[TITLE_SIZE];
  char appId[APP_ID_SIZE];
  // What the events since the last done said.
  bool nextActivated, nextMinimized;
  uint32_t nextParent;
  char nextTitle[TITLE_SIZE];
  char nextAppId[APP_ID_SIZE];
};

static struct {
  wl_display *display;
  bool lost; // the connection broke: everything does nothing from then on
  pid_t owner;
  wl_registry *registry;
  wl_seat *seat;
  uint32_t seatName;
  zwp_virtual_keyboard_manager_v1 *keyboardManager;
  zwlr_foreign_toplevel_manager_v1 *toplevelManager;
  uint32_t toplevelVersion;

  Toplevel toplevels[MAX_TOPLEVELS];
  uint64_t announcements, activations;
  uint32_t nextHandle;
  int dropped; // toplevels beyond MAX_TOPLEVELS, not listed

  uint64_t syncsSent, syncsDone;

  zwp_virtual_keyboard_v1 *keyboard;
  xkb_context *xkb;
  xkb_keymap *keymap;
  xkb_state *keyState;
  uint32_t sentMods[4]; // depressed, latched, locked, group
  bool held[256];       // per virtual-key code: pressed by us, not yet released
  uint64_t paceUs;      // when the events sent so far are paid for at the pace

  uint32_t target;      // the handle SetForegroundWindow was given
  uint64_t targetSince; // the announcements counted then
  bool focusLost;       // the target is gone or did not become activated
  bool dropping;        // the target lost the keys: the line's releases follow
  char compositor[64];  // the compositor's program name, for messages
} w;

static bool live() { return w.display && !w.lost; }

static uint64_t nowUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000;
}

static void sleepUs(uint64_t us) {
  timespec left = {time_t(us / 1000000), long(us % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// ---- The connection ----

static void checkConnection() {
  if (w.display && wl_display_get_error(w.display)) w.lost = true;
}

// Sends what is queued; waits (bounded) while the socket is full.
static void flush() {
  if (!live()) return;
  uint64_t deadline = nowUs() + FLUSH_WAIT_MS * 1000ull;
  while (wl_display_flush(w.display) < 0) {
    if (errno != EAGAIN || nowUs() >= deadline) {
      if (errno != EAGAIN) w.lost = true;
      break;
    }
    pollfd out = {wl_display_get_fd(w.display), POLLOUT, 0};
    poll(&out, 1, 100);
  }
  checkConnection();
}

// Flushes, then reads and handles what the compositor sent, waiting up to
// `timeoutUs` for something to arrive.
static void readEventsUs(uint64_t timeoutUs) {
  if (!live()) return;
  while (wl_display_prepare_read(w.display) != 0) {
    if (wl_display_dispatch_pending(w.display) < 0) {
      w.lost = true;
      return;
    }
  }
  flush();
  pollfd in = {wl_display_get_fd(w.display), POLLIN, 0};
  timespec timeout = {time_t(timeoutUs / 1000000), long(timeoutUs % 1000000) * 1000};
  if (live() && ppoll(&in, 1, &timeout, nullptr) > 0) {
    if (wl_display_read_events(w.display) < 0) w.lost = true;
  } else {
    wl_display_cancel_read(w.display);
  }
  if (live() && wl_display_dispatch_pending(w.display) < 0) w.lost = true;
  checkConnection();
}
static void readEvents(int timeoutMs) { readEventsUs(uint64_t(timeoutMs) * 1000); }

static void syncDone(void *data, wl_callback *callback, uint32_t) {
  uint64_t serial = uint64_t(reinterpret_cast<uintptr_t>(data));
  if (serial > w.syncsDone) w.syncsDone = serial;
  wl_callback_destroy(callback);
}
static const wl_callback_listener syncListener = {.done = syncDone};

// A round trip that gives up after `timeoutMs`: true when every event sent
// before it has been handled.
static bool roundTrip(int timeoutMs) {
  if (!live()) return false;
  wl_callback *callback = wl_display_sync(w.display);
  if (!callback) return false;
  uint64_t serial = ++w.syncsSent;
  wl_callback_add_listener(callback, &syncListener, reinterpret_cast<void *>(uintptr_t(serial)));
  uint64_t deadline = nowUs() + uint64_t(timeoutMs) * 1000;
  for (uint64_t now = nowUs(); live() && w.syncsDone < serial && now < deadline; now = nowUs())
    readEvents(int((deadline - now + 999) / 1000));
  return live() && w.syncsDone >= serial;
}

// ---- Toplevels ----

static Toplevel *findToplevel(uint32_t handle) {
  if (!handle) return nullptr;
  for (Toplevel &t : w.toplevels)
    if (t.proxy && t.handle == handle) return &t;
  return nullptr;
}

// Handles count up, skipping zero and the result codes, and are never reused.
static uint32_t newHandle() {
  uint32_t h = w.nextHandle++;
  if (h == 0 || readsAsResultCode(h)) {
    w.nextHandle = h == 0 ? FIRST_HANDLE : LAST_RESULT_CODE + 1;
    return newHandle();
  }
  return h;
}
static_assert(FIRST_RESULT_CODE == RC_UNKNOWN_KEYWORD - 3 && LAST_RESULT_CODE == RC_DISPLAY_LOST);

static void copyText(char *to, size_t size, const char *from) {
  size_t n = from ? std::strlen(from) : 0;
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(to, from, n);
  to[n] = 0;
}

static Toplevel *slotOf(void *data) { return static_cast<Toplevel *>(data); }

static void onTitle(void *data, zwlr_foreign_toplevel_handle_v1 *, const char *title) {
  copyText(slotOf(data)->nextTitle, TITLE_SIZE, title);
}
static void onAppId(void *data, zwlr_foreign_toplevel_handle_v1 *, const char *appId) {
  copyText(slotOf(data)->nextAppId, APP_ID_SIZE, appId);
}
static void onOutput(void *, zwlr_foreign_toplevel_handle_v1 *, wl_output *) {}

static void onState(void *data, zwlr_foreign_toplevel_handle_v1 *, wl_array *states) {
  Toplevel *t = slotOf(data);
  t->nextActivated = t->nextMinimized = false;
  const uint32_t *state = static_cast<const uint32_t *>(states->data);
  for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
    if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->nextActivated = true;
    if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) t->nextMinimized = true;
  }
}

static void onDone(void *data, zwlr_foreign_toplevel_handle_v1 *) {
  Toplevel *t = slotOf(data);
  std::memcpy(t->title, t->nextTitle, sizeof t->title);
  std::memcpy(t->appId, t->nextAppId, sizeof t->appId);
  if (t->nextActivated && !t->activated) t->activatedAt = ++w.activations;
  t->activated = t->nextActivated;
  t->minimized = t->nextMinimized;
  t->parent = t->nextParent;
  t->complete = true;
}

static void onClosed(void *data, zwlr_foreign_toplevel_handle_v1 *proxy) {
  zwlr_foreign_toplevel_handle_v1_destroy(proxy);
  *slotOf(data) = Toplevel{}; // its handle is gone with it
}

static void onParent(void *data, zwlr_foreign_toplevel_handle_v1 *,
                     zwlr_foreign_toplevel_handle_v1 *parent) {
  void *parentData = parent ? zwlr_foreign_toplevel_handle_v1_get_user_data(parent) : nullptr;
  slotOf(data)->nextParent = parentData ? slotOf(parentData)->handle : 0;
}

static const zwlr_foreign_toplevel_handle_v1_listener toplevelListener = {
    .title = onTitle,
    .app_id = onAppId,
    .output_enter = onOutput,
    .output_leave = onOutput,
    .state = onState,
    .done = onDone,
    .closed = onClosed,
    .parent = onParent,
};

static void onToplevel(void *, zwlr_foreign_toplevel_manager_v1 *,
                       zwlr_foreign_toplevel_handle_v1 *proxy) {
  for (Toplevel &t : w.toplevels) {
    if (t.proxy) continue;
    t = Toplevel{};
    t.proxy = proxy;
    t.handle = newHandle();
    t.announced = ++w.announcements;
    zwlr_foreign_toplevel_handle_v1_add_listener(proxy, &toplevelListener, &t);
    return;
  }
  ++w.dropped; // no room: not listed
  zwlr_foreign_toplevel_handle_v1_destroy(proxy);
}

static void onFinished(void *, zwlr_foreign_toplevel_manager_v1 *manager) {
  zwlr_foreign_toplevel_manager_v1_destroy(manager);
  w.toplevelManager = nullptr;
}

static const zwlr_foreign_toplevel_manager_v1_listener managerListener = {
    .toplevel = onToplevel,
    .finished = onFinished,
};

// Most recently activated first, then the never activated in the order
// they were announced.
static bool listedBefore(const Toplevel &a, const Toplevel &b) {
  if (a.activatedAt != b.activatedAt) return a.activatedAt > b.activatedAt;
  return a.announced < b.announced;
}

// Whether keys sent now reach the toplevel `handle` or one of its program's:
// it is activated, or the activated one has it as (grand)parent. Where the
// compositor reports no parents (sway 1.7 does not), a toplevel of the
// target's application id that opened since the target was brought forward
// counts as its dialog: the one the line's own keys opened.
static bool keysReach(uint32_t handle) {
  const Toplevel *target = findToplevel(handle);
  if (!target) return false;
  if (target->activated) return true;
  for (const Toplevel &t : w.toplevels) {
    if (!t.proxy || !t.activated) continue;
    if (!t.parent && handle == w.target && t.announced > w.targetSince && t.appId[0] &&
        !std::strcmp(t.appId, target->appId))
      return true;
    uint32_t up = t.parent;
    for (int depth = 0; up && depth < MAX_TOPLEVELS; ++depth) {
      if (up == handle) return true;
      const Toplevel *p = findToplevel(up);
      up = p ? p->parent : 0;
    }
    return false;
  }
  return false;
}

// ---- The keyboard ----

// Counts `bytes` of events against the pace; the step's pause (Sleep) waits
// until the pace allows what was sent, so that a step goes out whole.
static void pace(int bytes) {
  constexpr uint64_t burstUs = PACE_BURST_BYTES * 1000000 / PACE_BYTES_PER_S;
  uint64_t now = nowUs();
  if (w.paceUs + burstUs < now) w.paceUs = now - burstUs; // idle long enough: a whole burst
  w.paceUs += uint64_t(bytes) * 1000000 / PACE_BYTES_PER_S;
}

static void sendModifiers() {
  uint32_t mods[4] = {
      xkb_state_serialize_mods(w.keyState, XKB_STATE_MODS_DEPRESSED),
      xkb_state_serialize_mods(w.keyState, XKB_STATE_MODS_LATCHED),
      xkb_state_serialize_mods(w.keyState, XKB_STATE_MODS_LOCKED),
      xkb_state_serialize_layout(w.keyState, XKB_STATE_LAYOUT_EFFECTIVE),
  };
  if (!std::memcmp(mods, w.sentMods, sizeof mods)) return;
  pace(MODIFIERS_EVENT_BYTES);
  std::memcpy(w.sentMods, mods, sizeof mods);
  zwp_virtual_keyboard_v1_modifiers(w.keyboard, mods[0], mods[1], mods[2], mods[3]);
}

static void sendKey(uint16_t code, bool down) {
  pace(KEY_EVENT_BYTES);
  uint32_t ms = uint32_t(nowUs() / 1000);
  zwp_virtual_keyboard_v1_key(
      w.keyboard, ms, code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  xkb_state_update_key(w.keyState, code + 8u, down ? XKB_KEY_DOWN : XKB_KEY_UP); // xkb = evdev + 8
  sendModifiers();
}

// The library's own keymap: US, compiled here, uploaded in a memfd.
static bool uploadKeymap(char *why, size_t size) {
  w.xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_rule_names names = {
      .rules = "evdev", .model = "pc105", .layout = "us", .variant = "", .options = ""};
  if (w.xkb) w.keymap = xkb_keymap_new_from_names(w.xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (w.keymap) w.keyState = xkb_state_new(w.keymap);
  char *text = w.keyState ? xkb_keymap_get_as_string(w.keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  if (!text) {
    std::snprintf(why, size, "xkbcommon cannot compile a US keymap (Debian: xkb-data)");
    return false;
  }
  size_t length = std::strlen(text) + 1; // the compositor reads it zero-terminated
  int fd = memfd_create("ombrix-keymap", MFD_CLOEXEC);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < length;) {
    ssize_t n = write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += size_t(n);
  }
  std::free(text);
  if (!written) {
    if (fd >= 0) close(fd);
    std::snprintf(why, size, "cannot hand the keymap over: %s", std::strerror(errno));
    return false;
  }
  zwp_virtual_keyboard_v1_keymap(w.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 uint32_t(length));
  close(fd); // the request took a copy
  // NumLock on, as desktops start: the keypad types its digits.
  xkb_mod_index_t numLock = xkb_keymap_mod_get_index(w.keymap, XKB_MOD_NAME_NUM);
  if (numLock != XKB_MOD_INVALID) xkb_state_update_mask(w.keyState, 0, 0, 1u << numLock, 0, 0, 0);
  w.sentMods[0] = ~0u; // always sent once
  sendModifiers();
  return true;
}

// ---- The nine operations ----

static void waylandKeybdEvent(uint8_t vk, uint8_t, uint32_t flags, uintptr_t) {
  uint16_t code = evdevCodes.code[vk];
  if (!live() || !w.keyboard || !code) return;
  bool down = !(flags & KEYEVENTF_KEYUP);
  if (!down && !w.held[vk]) return;             // a stray release would cancel a key the user holds
  if (down && w.held[vk]) sendKey(code, false); // pressed again: a fresh press
  sendKey(code, down);
  w.held[vk] = down;
  // The step's pause (Sleep) sends the step's keys together: the compositor
  // passes each batch on to the receiving program as one socket write, and
  // the receiver's socket holds only so many writes. The releases of a
  // dropped line have no pause after them: they go at once.
  if (w.dropping) flush();
}

static void waylandEnumWindows(EnumCallback callback, intptr_t extra) {
  readEvents(0);
  if (!live()) return;
  uint32_t order[MAX_TOPLEVELS];
  const Toplevel *sorted[MAX_TOPLEVELS];
  int count = 0;
  for (const Toplevel &t : w.toplevels) {
    if (!t.proxy || !t.complete) continue;
    int i = count++;
    for (; i > 0 && listedBefore(t, *sorted[i - 1]); --i)
      sorted[i] = sorted[i - 1];
    sorted[i] = &t;
  }
  for (int i = 0; i < count; ++i) // the callback may read events: handles, not slots
    order[i] = sorted[i]->handle;
  for (int i = 0; i < count; ++i)
    if (findToplevel(order[i]) && !callback(handleFromValue(order[i]), extra)) break;
}

static int waylandGetWindowTextA(WindowHandle window, char *text, int maxCount) {
  if (maxCount <= 0) return 0;
  text[0] = 0;
  const Toplevel *t = findToplevel(handleValue(window));
  if (!t) return 0;
  int length = 0;
  while (length < maxCount - 1 && t->title[length])
    text[length] = t->title[length], ++length;
  text[length] = 0;
  return length;
}

static void waylandSetForegroundWindow(WindowHandle window) {
  w.target = handleValue(window);
  w.targetSince = w.announcements;
  w.focusLost = w.dropping = false;
  if (!w.target) return;
  readEvents(0);
  Toplevel *t = findToplevel(w.target);
  if (!live() || !t || !w.seat) {
    w.focusLost = true;
    return;
  }
  if (t->minimized) zwlr_foreign_toplevel_handle_v1_unset_minimized(t->proxy);
  if (!t->activated) zwlr_foreign_toplevel_handle_v1_activate(t->proxy, w.seat);
  flush();
}

static void waylandSetFocus(WindowHandle window) {
  uint32_t handle = handleValue(window);
  if (!handle || w.focusLost) return;
  if (handle != w.target) { // focus without foreground: activation all the same
    waylandSetForegroundWindow(window);
    if (w.focusLost) return;
  }
  uint64_t deadline = nowUs() + ACTIVATE_WAIT_MS * 1000ull;
  for (;;) {
    const Toplevel *t = findToplevel(handle);
    if (!live() || !t) break;
    if (t->activated) return;
    uint64_t now = nowUs();
    if (now >= deadline) break;
    roundTrip(int((deadline - now) / 1000) + 1);
    readEvents(5); // a compositor may answer after the round trip
  }
  w.focusLost = true;
}

static void waylandShellExecuteA(WindowHandle, const char *verb, const char *file,
                                 const char *parameters, const char *directory, int) {
  launchProgram(verb, file, parameters, directory);
  flush();
}

// The pause asked for, or the pace's, whichever ends later; none at all
// when neither asks (nanosleep(0) would still cost the timer slack per key).
static void waylandSleep(uint32_t milliseconds) {
  flush();
  uint64_t now = nowUs(), deadline = now + uint64_t(milliseconds) * 1000;
  if (live() && w.paceUs > deadline) deadline = w.paceUs;
  for (; now < deadline && !stopSignal; now = nowUs()) { // a stop request ends the pause
    if (live())
      readEventsUs(deadline - now);
    else
      sleepUs(deadline - now);
  }
}

static void waylandOutputDebugStringA(const char *text) {
  if (text) traceChannelSend(text);
}

static int waylandWsprintfA(char *buffer, int size, const char *format, unsigned value) {
  return std::snprintf(buffer, size_t(size), format, value);
}

// keysReach after reading what the compositor has sent since.
static bool keysReachNow(uint32_t handle) {
  readEvents(0); // a few system calls, no round trip
  if (keysReach(handle)) return true;
  // Between one toplevel losing `activated` and the next gaining it the
  // compositor may have sent half of the change: settle it.
  bool someActivated = false;
  for (const Toplevel &t : w.toplevels)
    someActivated = someActivated || (t.proxy && t.activated);
  if (!someActivated && findToplevel(handle)) roundTrip(ROUND_TRIP_MS);
  return live() && keysReach(handle);
}

static bool waylandTargetHasKeys(WindowHandle target) {
  w.dropping = !live() || w.focusLost || !keysReachNow(handleValue(target));
  return !w.dropping;
}

static void waylandTypeCharacter(uint32_t, UsKey us) {
  if (!us.vk) return;
  if (us.shift) waylandKeybdEvent(VK_SHIFT, 0, 0, 0);
  waylandKeybdEvent(us.vk, 0, 0, 0);
  waylandKeybdEvent(us.vk, 0, KEYEVENTF_KEYUP, 0);
  if (us.shift) waylandKeybdEvent(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0);
}

static const Desktop waylandDesktop = {
    .name = "wayland",
    .keybd_event = waylandKeybdEvent,
    .EnumWindows = waylandEnumWindows,
    .GetWindowTextA = waylandGetWindowTextA,
    .SetForegroundWindow = waylandSetForegroundWindow,
    .SetFocus = waylandSetFocus,
    .ShellExecuteA = waylandShellExecuteA,
    .Sleep = waylandSleep,
    .OutputDebugStringA = waylandOutputDebugStringA,
    .wsprintfA = waylandWsprintfA,
    .targetHasKeys = waylandTargetHasKeys,
    .typeCharacter = waylandTypeCharacter,
    .decodeCharacter = decodeUtf8,
    .beginText = noBeginText,
    .displayLost = [] { return w.lost; },
};

// ---- Opening ----

static void onGlobal(void *, wl_registry *registry, uint32_t name, const char *interface,
                     uint32_t version) {
  if (!std::strcmp(interface, wl_seat_interface.name) && !w.seat) {
    w.seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    w.seatName = name;
  } else if (!std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name)) {
    w.keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1 *>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (!std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name)) {
    w.toplevelVersion = version < 3 ? version : 3;
    w.toplevelManager = static_cast<zwlr_foreign_toplevel_manager_v1 *>(wl_registry_bind(
        registry, name, &zwlr_foreign_toplevel_manager_v1_interface, w.toplevelVersion));
  }
}

static void onGlobalRemove(void *, wl_registry *, uint32_t name) {
  if (w.seat && name == w.seatName) w.seat = nullptr; // keys and activation go nowhere
}

static const wl_registry_listener registryListener = {
    .global = onGlobal,
    .global_remove = onGlobalRemove,
};

// The compositor's program name, from the socket's peer.
static void nameCompositor() {
  std::snprintf(w.compositor, sizeof w.compositor, "unknown");
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(wl_display_get_fd(w.display), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", int(peer.pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, w.compositor, sizeof w.compositor - 1);
  close(fd);
  if (n <= 0) n = 0;
  w.compositor[n] = 0;
  if (n > 0 && w.compositor[n - 1] == '\n') w.compositor[n - 1] = 0;
}

static void closeConnection() {
  if (w.keyState) xkb_state_unref(w.keyState);
  if (w.keymap) xkb_keymap_unref(w.keymap);
  if (w.xkb) xkb_context_unref(w.xkb);
  if (w.display) wl_display_disconnect(w.display);
  w = {};
}

const Desktop *openWaylandDesktop(char *why, size_t size) {
  if (w.display) return &waylandDesktop;
  const char *name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !name[0]) {
    std::snprintf(why, size, "WAYLAND_DISPLAY is not set");
    return nullptr;
  }
  w.display = wl_display_connect(nullptr);
  if (!w.display) {
    std::snprintf(why, size, "cannot connect to the Wayland compositor \"%s\"", name);
    return nullptr;
  }
  w.owner = getpid();
  w.nextHandle = FIRST_HANDLE;
  nameCompositor();
  w.registry = wl_display_get_registry(w.display);
  wl_registry_add_listener(w.registry, &registryListener, nullptr);
  if (!roundTrip(OPEN_WAIT_MS)) {
    std::snprintf(why, size, "the Wayland compositor \"%s\" (%s) does not answer", name,
                  w.compositor);
    closeConnection();
    return nullptr;
  }
  const char *lacks = !w.keyboardManager   ? "zwp_virtual_keyboard_manager_v1"
                      : !w.toplevelManager ? "zwlr_foreign_toplevel_manager_v1"
                      : !w.seat            ? "a seat"
                                           : nullptr;
  if (lacks) {
    std::snprintf(why, size, "the Wayland compositor \"%s\" (%s) lacks %s", name, w.compositor,
                  lacks);
    closeConnection();
    return nullptr;
  }
  zwlr_foreign_toplevel_manager_v1_add_listener(w.toplevelManager, &managerListener, nullptr);
  w.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(w.keyboardManager, w.seat);
  if (!uploadKeymap(why, size)) {
    closeConnection();
    return nullptr;
  }
  // The keyboard exists: programs that had none fetch theirs now. Let them
  // before the first key, or they lose it.
  bool answered = roundTrip(OPEN_WAIT_MS);
  if (answered) {
    uint64_t settled = nowUs() + SETTLE_MS * 1000ull;
    for (uint64_t now = nowUs(); live() && now < settled; now = nowUs())
      readEvents(int((settled - now) / 1000) + 1);
    answered = roundTrip(OPEN_WAIT_MS);
  }
  if (!answered) {
    std::snprintf(why, size, "the Wayland compositor \"%s\" (%s) refused the virtual keyboard",
                  name, w.compositor);
    closeConnection();
    return nullptr;
  }
  std::snprintf(
      why, size,
      "the Wayland compositor \"%s\" (%s) offers a virtual keyboard and the toplevel list", name,
      w.compositor);
  return &waylandDesktop;
}

// At unload or exit: what we still hold goes up. A child the host forked
// shares the connection and must leave it alone.
__attribute__((destructor)) static void closeDesktop() {
  if (!live() || !w.keyboard || getpid() != w.owner) return;
  for (int vk = 0; vk < 256; ++vk)
    if (w.held[vk]) sendKey(evdevCodes.code[vk], false), w.held[vk] = false;
  roundTrip(ROUND_TRIP_MS);
}

} // namespace ombrix

// ---- The generated protocol code ----
// wayland-scanner's private code for our protocol files, compiled here as
// C++ (the interfaces were declared extern "C" by the headers above).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes" // its visibility attribute: declared before
extern "C" {
#include "virtual-keyboard-unstable-v1-protocol.c"
#include "wlr-foreign-toplevel-management-unstable-v1-protocol.c"
}
#pragma GCC diagnostic pop
