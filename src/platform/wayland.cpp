// The Wayland desktop: the desktop operations on a Wayland compositor that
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
// - typeCharacter: printable ASCII as the US key the script names; a
//   character beyond ASCII on a spare key (an input code up to 247 that the
//   US keys leave free, so that X programs under Xwayland take it too), its
//   first level or its second with Shift. beginText uploads, before a line
//   whose characters the keymap lacks, one keymap with them (US keys as
//   they are, the line's characters on the spare keys, those already there
//   kept, the least recently typed given up first), then a round trip; a
//   line with more different characters than the spare keys hold gets a
//   keymap again where it needs one.
// - Pacing: the keys of a typing step go out together at its pause, and a
//   round trip follows before the next step's keys. Where the kernel
//   reports the backlog of the compositor's connections (sock_diag), no step
//   goes out while a program is too far behind in reading what the
//   compositor wrote it (the compositor disconnects a program that falls a
//   socket buffer behind); elsewhere the steps go no faster than a fixed
//   rate after a burst (PACE_BYTES_PER_S), whatever TYPEDELAY says.
// - EnumWindows: the foreign toplevels, the most recently activated first,
//   then in the order the compositor announced them (the protocol has no
//   stacking order). GetWindowTextA: the title, UTF-8.
// - Handles: values of our own, one per toplevel for its lifetime, never
//   reused in the process, never zero nor a result code. A closed
//   toplevel's handle is gone.
// - SetForegroundWindow: activate on the seat; SetFocus: waits (by round
//   trips, at most ACTIVATE_WAIT_MS) until the toplevel reports itself
//   activated. targetHasKeys: false once the target is gone, did not become
//   activated, or another toplevel has been activated that the compositor
//   does not name a child of the target (a second instance of the same
//   application is another program).
// - ShellExecuteA: the shared POSIX launcher; Sleep: flushes, reads events
//   while it pauses (FIND's pauses see new toplevels) and ends early on a
//   stop request (interrupt.h), the compositor lost or not; OutputDebugStringA:
//   the trace channel.
// - A lost compositor: every operation does nothing from then on, the
//   target has no keys, and displayLost says so (RC_DISPLAY_LOST).
// Leaves out: the mouse, input-method text, several seats (the first one
// announced is used), show commands, minimised windows of compositors that
// do not restore them on activate, compositors that lack either protocol
// (GNOME, KDE: see the README), dialogs that the compositor gives no parent
// (the protocol names no client or process), calls from several threads.
//
// Divisions: module state;
// the connection (flush, read, bounded round trip); toplevels (the
// listeners, handles, order, which toplevel has the keys); the keyboard
// (keymaps, keys, modifiers, pacing); the backlog; characters beyond ASCII;
// the desktop operations; opening; the generated protocol code.
#include "platform/desktop.h"
#include "platform/evdev_keys.h"
#include "platform/interrupt.h"
#include "platform/linux.h"
#include "platform/linux_services.h"
#include "platform/posix_launcher.h"
#include "platform/tracechannel.h"
#include "platform/utf8.h"
#include "platform/vk.h"

#include <ombrix.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <linux/input-event-codes.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
// Pacing by the backlog, where the kernel reports it (sock_diag): the
// bytes the compositor has written to a program and the program has not
// read yet, counted as the kernel charges them (a small write costs some
// 700 bytes; the compositor disconnects the program at about 208 KB, the
// socket's send buffer, and makes one write per batch of our requests). No
// step goes out while a program is more than BACKLOG_AHEAD_BYTES behind
// (beyond the least seen on its connection: a program stuck before the
// line is not ours to wait for), until it is back under
// BACKLOG_RESUME_BYTES; a target that reads nothing for BACKLOG_STALL_MS
// loses the line. The backlog is looked at again after BACKLOG_CHECK_BYTES
// of our events or BACKLOG_CHECK_US.
constexpr uint64_t BACKLOG_AHEAD_BYTES = 48 * 1024, BACKLOG_RESUME_BYTES = 16 * 1024;
constexpr int BACKLOG_STALL_MS = 30000;
constexpr uint64_t BACKLOG_CHECK_BYTES = 512, BACKLOG_CHECK_US = 2000;
// The fixed pace where the kernel does not report it, in the bytes of
// events the receiving program gets for our requests (wl_keyboard.key,
// wl_keyboard.modifiers): a character is 48 bytes, 152 with Shift.
// PACE_BURST_BYTES go at full speed, then PACE_BYTES_PER_S: what mousepad
// (GTK) took with a margin while sharing one CPU with two busy loops, in
// lines of 100 characters (README, "Linux desktop (Wayland)").
constexpr int KEY_EVENT_BYTES = 24, MODIFIERS_EVENT_BYTES = 28;
constexpr uint64_t PACE_BURST_BYTES = 8 * 1024;
constexpr uint64_t PACE_BYTES_PER_S = 30000;
constexpr int MAX_PEERS = 128; // the compositor's connections looked after
constexpr uint32_t FIRST_HANDLE = 1;
// The spare keys: at most so many, each with the xkb name of its code.
constexpr int MAX_SPARE_KEYS = 160, XKB_NAME_SIZE = 16;
// X programs (under Xwayland) take keycodes up to 255: xkb's are input codes + 8.
constexpr int LAST_SPARE_CODE = 255 - 8;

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

// The compositor's side of a program's connection, and the least backlog
// seen on it.
struct Peer {
  uint32_t inode;
  uint32_t lowest;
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
  bool keysSinceSync;   // keys went out since the last round trip

  // The backlog: the compositor's side of every program's connection.
  int diag;             // a sock_diag socket; -1 where there is none (the fixed pace then)
  char socketPath[108]; // the compositor's socket: its connections carry the name
  int socketPathLength;
  uint32_t ownPeer; // our socket's inode: the compositor's side of it is ours
  Peer peers[MAX_PEERS];
  int peerCount;
  uint64_t sinceCheckBytes, checkedAt;
  uint64_t backlog; // the most a program is behind, beyond its lowest, at the last check

  // The characters beyond ASCII: the spare keys (input codes the US keymap
  // leaves to keys we never press), two levels each, and what the keymap
  // uploaded last puts on them.
  uint16_t spareCodes[MAX_SPARE_KEYS];
  char spareNames[MAX_SPARE_KEYS][XKB_NAME_SIZE];
  int spareCount;
  uint32_t slotCharacter[MAX_SPARE_KEYS * 2]; // 0: free
  uint64_t slotUsed[MAX_SPARE_KEYS * 2];      // the use count when last typed
  uint64_t uses;
  bool keymapFailed; // the line's characters could not be given keys: it has no keys
  xkb_mod_mask_t shiftMask, capsMask;
  const char *textAt; // where the TYPE line's next character beyond ASCII is read

  uint32_t target;      // the handle SetForegroundWindow was given
  uint64_t targetSince; // the announcements counted then
  bool focusLost;       // the target is gone or did not become activated
  bool dropping;        // the target lost the keys: the line's releases follow
  char compositor[64];  // the compositor's program name, for messages
} w;

static bool live() { return w.display && !w.lost; }

// ---- The connection ----

static void checkConnection() {
  if (w.display && wl_display_get_error(w.display)) w.lost = true;
}

// Sends what is queued; waits (bounded) while the socket is full.
static void flush() {
  if (!live()) return;
  uint64_t deadline = monotonicUs() + FLUSH_WAIT_MS * 1000ull;
  while (wl_display_flush(w.display) < 0) {
    if (errno != EAGAIN || monotonicUs() >= deadline) {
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
  uint64_t deadline = monotonicUs() + uint64_t(timeoutMs) * 1000;
  for (uint64_t now = monotonicUs(); live() && w.syncsDone < serial && now < deadline;
       now = monotonicUs())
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
static_assert(FIRST_RESULT_CODE == RC_UNKNOWN_KEYWORD - 3 && LAST_RESULT_CODE == RC_CANNOT_TYPE);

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

// Whether keys sent now reach the toplevel `handle` or a dialog of it: it
// is activated, or the activated one has it as (grand)parent, as the
// compositor says (parent events). Nothing else counts as the target's: the
// protocol names no client or process, so another toplevel of the same
// program that the compositor gives no parent (sway 1.7 gives none), like a
// second instance of the same application, is another program's.
static bool keysReach(uint32_t handle) {
  const Toplevel *target = findToplevel(handle);
  if (!target) return false;
  if (target->activated) return true;
  for (const Toplevel &t : w.toplevels) {
    if (!t.proxy || !t.activated) continue;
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

// Counts `bytes` of events: the backlog is looked at again after so many,
// a round trip follows them; under the fixed pace the step's pause (Sleep)
// waits until the pace allows what was sent, so that a step goes out whole.
static void pace(int bytes) {
  w.sinceCheckBytes += uint64_t(bytes);
  w.keysSinceSync = true;
  if (w.diag >= 0) return; // the backlog paces
  constexpr uint64_t burstUs = PACE_BURST_BYTES * 1000000 / PACE_BYTES_PER_S;
  uint64_t now = monotonicUs();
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
  uint32_t ms = uint32_t(monotonicUs() / 1000);
  zwp_virtual_keyboard_v1_key(
      w.keyboard, ms, code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  xkb_state_update_key(w.keyState, code + 8u, down ? XKB_KEY_DOWN : XKB_KEY_UP); // xkb = evdev + 8
  sendModifiers();
}

// Hands a keymap's text to the compositor in a memfd (zero-terminated, as
// it reads it); false where that cannot be done.
static bool sendKeymap(const char *text) {
  size_t length = std::strlen(text) + 1;
  int fd = memfd_create("ombrix-keymap", MFD_CLOEXEC);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < length;) {
    ssize_t n = write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += size_t(n);
  }
  if (written)
    zwp_virtual_keyboard_v1_keymap(w.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   uint32_t(length));
  if (fd >= 0) close(fd); // the request took a copy
  return written;
}

// A modifier keysym: a key that carries one is never a spare.
static bool isModifierSym(xkb_keysym_t sym) {
  return (sym >= XKB_KEY_Shift_L && sym <= XKB_KEY_Hyper_R) ||
         (sym >= XKB_KEY_ISO_Lock && sym <= XKB_KEY_ISO_Last_Group_Lock) ||
         sym == XKB_KEY_Mode_switch || sym == XKB_KEY_Num_Lock || sym == XKB_KEY_Scroll_Lock;
}

// The spare keys of the US keymap: codes up to LAST_SPARE_CODE that the
// virtual-key table never presses, with a name, and no modifier on them
// (media and launch keys, unnamed extras): the keymaps for characters beyond
// ASCII put theirs there and leave every other key as it is.
static void findSpareKeys() {
  bool used[LAST_SPARE_CODE + 1] = {};
  for (const evdev::VkCode &k : evdev::usCodes)
    if (k.code <= LAST_SPARE_CODE) used[k.code] = true;
  for (int code = 1; code <= LAST_SPARE_CODE && w.spareCount < MAX_SPARE_KEYS; ++code) {
    const char *name = xkb_keymap_key_get_name(w.keymap, xkb_keycode_t(code + 8));
    if (used[code] || !name || std::strlen(name) >= XKB_NAME_SIZE) continue;
    bool modifier = false;
    for (xkb_layout_index_t g = 0; g < xkb_keymap_num_layouts_for_key(w.keymap, code + 8); ++g)
      for (xkb_level_index_t l = 0; l < xkb_keymap_num_levels_for_key(w.keymap, code + 8, g); ++l) {
        const xkb_keysym_t *syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(w.keymap, code + 8, g, l, &syms);
        for (int i = 0; i < n; ++i)
          modifier = modifier || isModifierSym(syms[i]);
      }
    if (modifier) continue;
    w.spareCodes[w.spareCount] = uint16_t(code);
    copyText(w.spareNames[w.spareCount], XKB_NAME_SIZE, name);
    ++w.spareCount;
  }
}

// The keysym that types `character`: the named one where X has one, else
// 0x01000000 + the code point.
static xkb_keysym_t keysymOf(uint32_t character) {
  xkb_keysym_t sym = xkb_utf32_to_keysym(character);
  return sym ? sym : 0x01000000 + character;
}

// The US keymap with the characters of slotCharacter on the spare keys
// (TWO_LEVEL: Shift alone picks the second, Caps Lock none), compiled here
// and uploaded whole: the compositor and the programs get a keymap that
// needs no files of theirs.
static bool uploadCharacterKeymap() {
  static char source[MAX_SPARE_KEYS * 224 + 512];
  int at = std::snprintf(source, sizeof source,
                         "xkb_keymap {\n"
                         "xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
                         "xkb_types { include \"complete\" };\n"
                         "xkb_compat { include \"complete\" };\n"
                         "xkb_symbols { include \"pc+us+inet(evdev)\"\n");
  for (int key = 0; key < w.spareCount; ++key) {
    uint32_t first = w.slotCharacter[2 * key], second = w.slotCharacter[2 * key + 1];
    if (!first && !second) continue;
    char names[2][64] = {"NoSymbol", "NoSymbol"};
    if (first) xkb_keysym_get_name(keysymOf(first), names[0], sizeof names[0]);
    if (second) xkb_keysym_get_name(keysymOf(second), names[1], sizeof names[1]);
    at += std::snprintf(source + at, sizeof source - size_t(at),
                        "replace key <%s> { type = \"TWO_LEVEL\", "
                        "symbols[Group1] = [ %s, %s ] };\n",
                        w.spareNames[key], names[0], names[1]);
    if (at >= int(sizeof source)) return false; // cannot be: a key takes less than 224
  }
  std::snprintf(source + at, sizeof source - size_t(at), "};\n};\n");
  xkb_keymap *keymap = xkb_keymap_new_from_string(w.xkb, source, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  char *text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  if (keymap) xkb_keymap_unref(keymap);
  bool sent = text && sendKeymap(text);
  std::free(text);
  if (!sent) return false;
  // A new keymap starts the compositor's state afresh: the modifiers go again.
  w.sentMods[0] = ~0u;
  sendModifiers();
  return true;
}

// The library's own keymap: US, compiled here, uploaded in a memfd. Its
// xkbcommon state follows the modifiers; the keymaps with characters beyond
// ASCII only add keys that carry none, so the same state serves them.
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
  bool sent = sendKeymap(text);
  std::free(text);
  if (!sent) {
    std::snprintf(why, size, "cannot hand the keymap over: %s", std::strerror(errno));
    return false;
  }
  findSpareKeys();
  w.shiftMask = 1u << xkb_keymap_mod_get_index(w.keymap, XKB_MOD_NAME_SHIFT);
  w.capsMask = 1u << xkb_keymap_mod_get_index(w.keymap, XKB_MOD_NAME_CAPS);
  // NumLock on, as desktops start: the keypad types its digits.
  xkb_mod_index_t numLock = xkb_keymap_mod_get_index(w.keymap, XKB_MOD_NAME_NUM);
  if (numLock != XKB_MOD_INVALID) xkb_state_update_mask(w.keyState, 0, 0, 1u << numLock, 0, 0, 0);
  w.sentMods[0] = ~0u; // always sent once
  sendModifiers();
  return true;
}

// ---- The backlog ----

// Where the kernel tells a socket's backlog: a sock_diag socket, the name
// of the compositor's socket (its side of each connection carries it) and
// our own socket's inode. Without it (another kernel, a socket not on a
// path we can read) the fixed pace holds.
static void openBacklog() {
  w.diag = -1;
  int fd = wl_display_get_fd(w.display);
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  struct stat own {};
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
      length <= offsetof(sockaddr_un, sun_path) || fstat(fd, &own) != 0)
    return;
  w.socketPathLength = int(length - offsetof(sockaddr_un, sun_path));
  if (w.socketPathLength > int(sizeof w.socketPath)) return;
  std::memcpy(w.socketPath, peer.sun_path, size_t(w.socketPathLength));
  while (w.socketPathLength > 0 && w.socketPath[w.socketPathLength - 1] == 0)
    --w.socketPathLength; // a path's terminating zero is not part of its name
  w.ownPeer = uint32_t(own.st_ino);
  w.diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

// The most a program is behind now, beyond the least it was during the
// line; false where the kernel does not say (the fixed pace from then on).
static bool measureBacklog(uint64_t &behind) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = 1u << 1; // TCP_ESTABLISHED: connections
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(w.diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      ssize_t(sizeof ask))
    return false;
  behind = 0;
  bool found = false;
  bool seen[MAX_PEERS] = {};
  auto forget = [&] { // connections gone since the last look
    int kept = 0;
    for (int i = 0; i < w.peerCount; ++i)
      if (seen[i]) w.peers[kept++] = w.peers[i];
    w.peerCount = kept;
  };
  static char buffer[32 * 1024] __attribute__((aligned(NLMSG_ALIGNTO)));
  for (;;) {
    ssize_t n = recv(w.diag, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, size_t(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return forget(), found;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      auto *msg = static_cast<unix_diag_msg *>(NLMSG_DATA(h));
      uint32_t peer = 0;
      const unix_diag_rqlen *queues = nullptr;
      bool ours = false; // a connection of the compositor's socket
      int left = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto *a = reinterpret_cast<rtattr *>(msg + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        int size = int(RTA_PAYLOAD(a));
        if (a->rta_type == UNIX_DIAG_NAME)
          ours = size >= w.socketPathLength && size <= w.socketPathLength + 1 &&
                 !std::memcmp(RTA_DATA(a), w.socketPath, size_t(w.socketPathLength));
        else if (a->rta_type == UNIX_DIAG_PEER && size >= 4)
          std::memcpy(&peer, RTA_DATA(a), 4);
        else if (a->rta_type == UNIX_DIAG_RQLEN && size >= int(sizeof *queues))
          queues = static_cast<const unix_diag_rqlen *>(RTA_DATA(a));
      }
      if (!ours || !queues) continue;
      found = true; // the compositor's connections are there to see (ours at least)
      if (peer == w.ownPeer) continue;
      uint32_t unread = queues->udiag_wqueue; // written by the compositor, not yet read
      int i = 0;
      while (i < w.peerCount && w.peers[i].inode != msg->udiag_ino)
        ++i;
      if (i == w.peerCount) {
        if (i == MAX_PEERS) continue;
        w.peers[w.peerCount++] = Peer{msg->udiag_ino, unread};
      }
      seen[i] = true;
      Peer *p = &w.peers[i];
      if (unread < p->lowest) p->lowest = unread;
      if (unread - p->lowest > behind) behind = unread - p->lowest;
    }
  }
}

// Before a step: waits while a program is too far behind (the step's keys
// would add to it), reading events meanwhile. False when the target lost
// the keys meanwhile, a stop was requested, or the program took nothing
// for BACKLOG_STALL_MS.
static bool roomForKeys(uint32_t target) {
  if (w.diag < 0 || w.sinceCheckBytes == 0) return true;
  uint64_t now = monotonicUs();
  if (w.sinceCheckBytes < BACKLOG_CHECK_BYTES && now - w.checkedAt < BACKLOG_CHECK_US &&
      w.backlog < BACKLOG_RESUME_BYTES)
    return true;
  flush();
  uint64_t limit = BACKLOG_AHEAD_BYTES, stalledAt = now + BACKLOG_STALL_MS * 1000ull;
  for (uint64_t before = ~0ull;; before = w.backlog) {
    if (!measureBacklog(w.backlog)) {
      close(w.diag);
      w.diag = -1; // the kernel stopped telling: the fixed pace from now on
      w.paceUs = monotonicUs();
      return true;
    }
    w.sinceCheckBytes = 0;
    w.checkedAt = now = monotonicUs();
    if (w.backlog <= limit) return true;
    limit = BACKLOG_RESUME_BYTES; // once waiting, until well under
    if (w.backlog < before) stalledAt = now + BACKLOG_STALL_MS * 1000ull; // it reads
    if (stopSignal || now >= stalledAt) return false;
    readEvents(2);
    if (!live() || !keysReach(target)) return false;
  }
}

// ---- Characters beyond ASCII ----

static int slotOfCharacter(uint32_t character) {
  for (int slot = 0; slot < 2 * w.spareCount; ++slot)
    if (w.slotCharacter[slot] == character) return slot;
  return -1;
}

// The next character beyond ASCII in `text` from `at` on (0 at its end),
// and where it ends.
static uint32_t nextBeyondAscii(const char *&at) {
  while (*at && uint8_t(*at) < 0x80)
    ++at;
  uint32_t character = 0;
  int length = *at ? decodeUtf8(at, &character) : 0;
  if (length <= 0) return 0;
  at += length;
  return character;
}

// Makes the keymap hold the characters beyond ASCII that the text from `at`
// needs next, as many as there are spare slots, with one upload where some
// are missing. Characters already on a key keep it; the new ones take the
// slots least recently typed (a program still reading an earlier key finds
// the character it was typed for), and `character` is among them whatever
// the text says. Then a round trip: the compositor has handed the keymap to
// the programs before the keys that need it.
static void prepareCharacters(const char *at, uint32_t character) {
  int slots = 2 * w.spareCount;
  if (!live() || !w.keyboard || slots == 0) return;
  bool needed[MAX_SPARE_KEYS * 2] = {};
  uint32_t missing[MAX_SPARE_KEYS * 2];
  int wanted = 0, missingCount = 0;
  auto want = [&](uint32_t c) {
    int slot = slotOfCharacter(c);
    if (slot >= 0) {
      if (!needed[slot]) needed[slot] = true, ++wanted;
      return;
    }
    for (int i = 0; i < missingCount; ++i)
      if (missing[i] == c) return;
    missing[missingCount++] = c, ++wanted;
  };
  if (character) want(character);
  while (at && wanted < slots) {
    uint32_t c = nextBeyondAscii(at);
    if (!c) break;
    want(c);
  }
  if (missingCount == 0) return;
  uint32_t before[MAX_SPARE_KEYS * 2];
  std::memcpy(before, w.slotCharacter, sizeof before);
  for (int i = 0; i < missingCount; ++i) {
    int oldest = -1;
    for (int slot = 0; slot < slots; ++slot)
      if (!needed[slot] && (oldest < 0 || w.slotUsed[slot] < w.slotUsed[oldest])) oldest = slot;
    if (oldest < 0) break;
    needed[oldest] = true;
    w.slotCharacter[oldest] = missing[i];
    w.slotUsed[oldest] = 0;
  }
  if (!uploadCharacterKeymap()) { // the keys keep what the compositor has
    std::memcpy(w.slotCharacter, before, sizeof before);
    w.keymapFailed = true;
    return;
  }
  roundTrip(ROUND_TRIP_MS);
}

static bool waylandBeginText(const char *text) {
  w.textAt = text;
  w.keymapFailed = false;
  prepareCharacters(text, 0);
  return true; // a keymap that could not go up ends the line at its character
}

// Presses and releases a spare key on its level: the modifiers say Shift
// for the second level and neither Shift nor Caps Lock for the first,
// whatever the script holds (the character comes out as it is written;
// Control and Alt stay), and are as the held keys make them again after.
static void typeOnSpareKey(int slot) {
  uint32_t mods[4];
  std::memcpy(mods, w.sentMods, sizeof mods);
  mods[0] = (mods[0] & ~(w.shiftMask | w.capsMask)) | (slot % 2 ? w.shiftMask : 0);
  mods[2] &= ~w.capsMask;
  if (std::memcmp(mods, w.sentMods, sizeof mods)) {
    pace(MODIFIERS_EVENT_BYTES);
    std::memcpy(w.sentMods, mods, sizeof mods);
    zwp_virtual_keyboard_v1_modifiers(w.keyboard, mods[0], mods[1], mods[2], mods[3]);
  }
  uint16_t code = w.spareCodes[slot / 2];
  for (bool down : {true, false}) {
    pace(KEY_EVENT_BYTES);
    zwp_virtual_keyboard_v1_key(w.keyboard, uint32_t(monotonicUs() / 1000), code,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                     : WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  sendModifiers();
}

// ---- The desktop operations ----

static void waylandKeybdEvent(uint8_t vk, uint8_t, uint32_t flags, uintptr_t) {
  uint16_t code = evdev::codes.code[vk];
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
  const Toplevel *t = findToplevel(handleValue(window));
  return copyWindowText(t ? t->title : nullptr, text, maxCount);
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
  uint64_t deadline = monotonicUs() + ACTIVATE_WAIT_MS * 1000ull;
  for (;;) {
    const Toplevel *t = findToplevel(handle);
    if (!live() || !t) break;
    if (t->activated) return;
    uint64_t now = monotonicUs();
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
  uint64_t now = monotonicUs(), deadline = now + uint64_t(milliseconds) * 1000;
  if (live() && w.paceUs > deadline) deadline = w.paceUs;
  for (; now < deadline && !stopSignal; now = monotonicUs()) { // a stop request ends the pause
    // In slices: a stop that comes just before one waits for its end only.
    uint64_t slice = deadline - now < 50000 ? deadline - now : 50000;
    if (live())
      readEventsUs(slice);
    else
      pauseUs(slice);
  }
}

// keysReach after reading what the compositor has sent since.
static bool keysReachNow(uint32_t handle) {
  // After keys went out, a round trip: every change of focus that the
  // compositor made before it handled them is known before the next key
  // (wlroots sends the toplevels' new states in the same write as the
  // answer). Only a change between the answer and the next key can still
  // take that key.
  if (w.keysSinceSync) {
    w.keysSinceSync = false;
    roundTrip(ROUND_TRIP_MS);
  } else {
    readEvents(0); // a few system calls
  }
  // A toplevel announced but not yet described (a window that just mapped
  // takes the focus as it appears), or none activated (between one losing
  // `activated` and the next gaining it): the compositor has sent half of a
  // change; settle it before a key goes out.
  bool someActivated = false, someNew = false;
  for (const Toplevel &t : w.toplevels) {
    someActivated = someActivated || (t.proxy && t.activated);
    someNew = someNew || (t.proxy && !t.complete);
  }
  if ((someNew || !someActivated) && findToplevel(handle)) roundTrip(ROUND_TRIP_MS);
  return live() && keysReach(handle);
}

static bool waylandTargetHasKeys(WindowHandle target) {
  uint32_t handle = handleValue(target);
  w.dropping =
      !live() || w.focusLost || w.keymapFailed || !keysReachNow(handle) || !roomForKeys(handle);
  return !w.dropping;
}

// Printable ASCII is the US key the script language names (with the Shift
// it asks for); a character beyond it is a spare key's level of the
// keymap that beginText prepared, or of one uploaded now where the line
// needs more characters than the spare keys hold.
static void waylandTypeCharacter(uint32_t character, UsKey us) {
  if (!live() || !w.keyboard) return;
  if (character < 0x80) {
    if (!us.vk) return;
    if (us.shift) waylandKeybdEvent(VK_SHIFT, 0, 0, 0);
    waylandKeybdEvent(us.vk, 0, 0, 0);
    waylandKeybdEvent(us.vk, 0, KEYEVENTF_KEYUP, 0);
    if (us.shift) waylandKeybdEvent(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0);
    return;
  }
  // The line's characters beyond ASCII come here in their order: follow the text.
  const char *after = w.textAt;
  bool inStep = after && nextBeyondAscii(after) == character;
  if (inStep) w.textAt = after;
  int slot = slotOfCharacter(character);
  if (slot < 0) {
    prepareCharacters(inStep ? w.textAt : nullptr, character);
    slot = slotOfCharacter(character);
    if (slot < 0) return;
  }
  w.slotUsed[slot] = ++w.uses;
  typeOnSpareKey(slot);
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
    .OutputDebugStringA = traceOutput,
    .wsprintfA = traceFormat,
    .targetHasKeys = waylandTargetHasKeys,
    .typeCharacter = waylandTypeCharacter,
    .decodeCharacter = decodeUtf8,
    .beginText = waylandBeginText,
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

// Every proxy goes before the connection it lives on, then the connection.
// A compositor that lacks a protocol (KWin, tried before the KDE desktop)
// leaves us its proxies: libwayland frees them only when asked.
static void closeConnection() {
  if (w.diag > 0) close(w.diag);
  for (Toplevel &t : w.toplevels)
    if (t.proxy) zwlr_foreign_toplevel_handle_v1_destroy(t.proxy);
  if (w.keyboard) zwp_virtual_keyboard_v1_destroy(w.keyboard);
  if (w.keyboardManager) zwp_virtual_keyboard_manager_v1_destroy(w.keyboardManager);
  if (w.toplevelManager) zwlr_foreign_toplevel_manager_v1_destroy(w.toplevelManager);
  if (w.seat) wl_seat_destroy(w.seat);
  if (w.registry) wl_registry_destroy(w.registry);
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
  openBacklog();
  w.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(w.keyboardManager, w.seat);
  if (!uploadKeymap(why, size)) {
    closeConnection();
    return nullptr;
  }
  // The keyboard exists: programs that had none fetch theirs now. Let them
  // before the first key, or they lose it.
  bool answered = roundTrip(OPEN_WAIT_MS);
  if (answered) {
    uint64_t settled = monotonicUs() + SETTLE_MS * 1000ull;
    for (uint64_t now = monotonicUs(); live() && now < settled; now = monotonicUs())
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
    if (w.held[vk]) sendKey(evdev::codes.code[vk], false), w.held[vk] = false;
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
