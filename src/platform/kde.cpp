// The KDE desktop: the nine operations on KDE Plasma's compositor, KWin,
// through the project's helper program ombrix-kde-helper, which KWin admits
// to org_kde_kwin_fake_input and org_kde_plasma_window_management because a
// .desktop file names it (KWin admits a client by its executable, and this
// library lives inside any host). The helper is started when the desktop
// opens and kept for the life of the process; the messages between the two
// are those of kde_protocol.h.
//
// Does:
// - Keys are keycodes of KWin's own keymap, the user's layout, which the
//   helper passes on from the seat's keyboard: a character is the key and
//   level of the first layout that give it (xkbcommon), with Shift and
//   AltGr pressed or let go around it as that level needs and the script's
//   held keys kept; keybd_event's named keys are the US keyboard's input
//   codes, its letters the layout's keys of those letters. KWin keeps the
//   modifier state; the library follows its own keys in an xkbcommon state.
// - Pacing as on the wlroots desktop: a step's keys go to the helper in one
//   message at its pause, and after a burst no faster than a receiving
//   program takes their events (PACE_BYTES_PER_S): KWin disconnects a
//   program that falls a socket buffer behind.
// - EnumWindows: KWin's windows, the most recently activated first, then in
//   the order they were announced. GetWindowTextA: the title, UTF-8.
//   Handles: the helper's window ids, never reused, never 0 nor a result
//   code.
// - SetForegroundWindow: activate (and unminimise); SetFocus waits (round
//   trips through the helper, at most ACTIVATE_WAIT_MS) until the window
//   reports itself active. targetHasKeys: false once the target is gone,
//   did not become active, or a window of another program is active (a
//   window of the target's process, or one whose parent chain leads to the
//   target, is its program's).
// - ShellExecuteA: the shared POSIX launcher; Sleep: reads the helper's
//   messages while it pauses and ends early on a stop request;
//   OutputDebugStringA: the trace channel.
// - The helper gone (KWin ended, or it was killed): every operation does
//   nothing from then on and displayLost says so. The helper releases the
//   keys it holds when this process ends, however it ends.
// Leaves out: characters that KWin's keymap lacks (fake input sends only
// keycodes of it: they are not typed), layouts but the first of the keymap,
// dead keys and compose, the mouse, calls from several threads.
//
// Divisions: module state; the helper's messages; windows; the keymap and
// keys; the nine operations; opening (the session, the helper).
#include "platform/desktop.h"
#include "platform/evdev_keys.h"
#include "platform/interrupt.h"
#include "platform/kde_protocol.h"
#include "platform/linux.h"
#include "platform/linux_services.h"
#include "platform/posix_launcher.h"
#include "platform/tracechannel.h"
#include "platform/typed_text.h"
#include "platform/utf8.h"

#include <ombrix.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xkbcommon/xkbcommon.h>

#ifndef OMBRIX_KDE_HELPER_PATH
#define OMBRIX_KDE_HELPER_PATH "/usr/local/libexec/ombrix-kde-helper"
#endif

namespace ombrix {

// ---- Module state ----

constexpr int MAX_WINDOWS = 256;
constexpr int ACTIVATE_WAIT_MS = 1000; // SetFocus waits so long for `active`
constexpr int ROUND_TRIP_MS = 1000;    // a helper slower than this counts as stuck
constexpr int OPEN_WAIT_MS = 5000;     // for the helper's first answer
constexpr int SETTLE_MS = 150;         // after the fake keyboard appears: clients fetch theirs
constexpr int SEND_WAIT_MS = 2000;     // for room in a full socket
// Pacing, in the bytes of events the receiving program gets from KWin
// (wl_keyboard.key, wl_keyboard.modifiers), as on the wlroots desktop.
constexpr int KEY_EVENT_BYTES = 24, MODIFIERS_EVENT_BYTES = 28;
constexpr uint64_t PACE_BURST_BYTES = 8 * 1024;
constexpr uint64_t PACE_BYTES_PER_S = 30000;

struct Window {
  uint32_t id; // 0: a free slot
  uint64_t announced, activatedAt;
  uint32_t state, pid, parent;
  char title[kde::TITLE_SIZE];
};

// A character's key: xkb keycode, level, the modifiers the level needs.
struct CharKey {
  xkb_keycode_t code; // 0: the keymap has none
  xkb_level_index_t level;
  xkb_mod_mask_t mods;
  bool dead; // a dead key, which gives the character before a space
};

static struct {
  int socket = -1; // to the helper; -1 before it started
  bool lost;
  bool hello;
  kde::Hello greeting;
  pid_t owner;

  Window windows[MAX_WINDOWS];
  uint64_t announcements, activations;
  uint32_t syncsSent, syncsDone;

  xkb_context *xkb;
  xkb_keymap *keymap;
  xkb_state *keyState;
  xkb_mod_mask_t shiftMask, level3Mask;
  xkb_keycode_t shiftCode, level3Code; // the keys that give them
  CharKey ascii[128];                  // printable ASCII, looked up once per keymap
  bool keyDown[256];                   // per xkb keycode: pressed by us
  xkb_keycode_t held[256];             // per virtual-key code: the key we pressed for it, or 0
  kde::Keys pending;                   // the step's keys, sent at its pause
  uint64_t paceUs;

  uint32_t target;
  uint64_t targetSince;
  bool focusLost, dropping;
  char helper[256];
} k;

static bool live() { return k.socket >= 0 && !k.lost; }

// ---- The helper's messages ----

static void takeKeymap(int fd, uint32_t size);
static void takeWindow(const kde::Window &m);
static void dropWindow(uint32_t id);

static void handleMessage(const kde::Message &m, size_t size, int fd) {
  if (m.type == kde::HELLO && size >= sizeof(kde::Hello)) {
    k.greeting = m.hello;
    k.hello = true;
  } else if (m.type == kde::KEYMAP && size >= sizeof(kde::Keymap) && fd >= 0) {
    takeKeymap(fd, m.keymap.size);
  } else if (m.type == kde::WINDOW && size >= sizeof(kde::Window)) {
    takeWindow(m.window);
  } else if (m.type == kde::WINDOW_GONE && size >= offsetof(kde::Window, state)) {
    dropWindow(m.window.id);
  } else if (m.type == kde::SYNCED && size >= sizeof(kde::Sync)) {
    if (m.sync.serial > k.syncsDone) k.syncsDone = m.sync.serial;
  }
  if (fd >= 0) close(fd);
}

// Handles every message waiting, after waiting up to `timeoutUs` for one.
static void readMessagesUs(uint64_t timeoutUs) {
  if (!live()) return;
  pollfd in = {k.socket, POLLIN, 0};
  timespec timeout = {time_t(timeoutUs / 1000000), long(timeoutUs % 1000000) * 1000};
  if (ppoll(&in, 1, &timeout, nullptr) <= 0) return;
  for (;;) {
    kde::Message m;
    iovec part = {&m, sizeof m};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(k.socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) { // the helper ended: KWin is gone, or it was killed
      k.lost = true;
      return;
    }
    int fd = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    if (size_t(n) >= sizeof(kde::Type))
      handleMessage(m, size_t(n), fd);
    else if (fd >= 0)
      close(fd);
  }
}
static void readMessages(int timeoutMs) { readMessagesUs(uint64_t(timeoutMs) * 1000); }

// Sends one message; while the socket is full, reads the helper's (it may
// be waiting for room of its own), for at most SEND_WAIT_MS.
static void sendMessage(const void *message, size_t size) {
  uint64_t deadline = monotonicUs() + SEND_WAIT_MS * 1000ull;
  while (live()) {
    ssize_t n = send(k.socket, message, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || monotonicUs() >= deadline) {
      k.lost = true;
      return;
    }
    readMessages(0);
    pollfd out = {k.socket, POLLOUT, 0};
    poll(&out, 1, 10);
  }
}

static void sendKeys() {
  if (!k.pending.count) return;
  sendMessage(&k.pending, offsetof(kde::Keys, keys) + k.pending.count * sizeof(kde::Key));
  k.pending.count = 0;
}

// A round trip through the helper to KWin and back, bounded in time: true
// when everything KWin sent before it has been handled.
static bool roundTrip(int timeoutMs) {
  if (!live()) return false;
  sendKeys();
  kde::Sync sync{kde::SYNC, ++k.syncsSent};
  sendMessage(&sync, sizeof sync);
  uint64_t deadline = monotonicUs() + uint64_t(timeoutMs) * 1000;
  for (uint64_t now = monotonicUs(); live() && k.syncsDone < sync.serial && now < deadline;
       now = monotonicUs())
    readMessagesUs(deadline - now);
  return live() && k.syncsDone >= sync.serial;
}

// ---- Windows ----

static Window *findWindow(uint32_t id) {
  if (!id) return nullptr;
  for (Window &w : k.windows)
    if (w.id == id) return &w;
  return nullptr;
}

static void takeWindow(const kde::Window &m) {
  if (!m.id || readsAsResultCode(m.id)) return;
  Window *w = findWindow(m.id);
  if (!w) {
    for (Window &free : k.windows)
      if (!free.id) {
        w = &free;
        *w = Window{};
        w->id = m.id;
        w->announced = ++k.announcements;
        break;
      }
    if (!w) return; // no room: not listed
  }
  bool active = m.state & kde::STATE_ACTIVE;
  if (active && !(w->state & kde::STATE_ACTIVE)) w->activatedAt = ++k.activations;
  w->state = m.state;
  w->pid = m.pid;
  w->parent = m.parent;
  std::memcpy(w->title, m.title, sizeof w->title);
  w->title[sizeof w->title - 1] = 0;
}

static void dropWindow(uint32_t id) {
  if (Window *w = findWindow(id)) *w = Window{}; // its handle is gone with it
}

// Most recently activated first, then the never activated in the order
// they were announced.
static bool listedBefore(const Window &a, const Window &b) {
  if (a.activatedAt != b.activatedAt) return a.activatedAt > b.activatedAt;
  return a.announced < b.announced;
}

// Whether keys sent now reach the window `id` or one of its program's.
static bool keysReach(uint32_t id) {
  const Window *target = findWindow(id);
  if (!target) return false;
  if (target->state & kde::STATE_ACTIVE) return true;
  for (const Window &w : k.windows) {
    if (!w.id || !(w.state & kde::STATE_ACTIVE)) continue;
    if (target->pid && w.pid == target->pid) return true;
    uint32_t up = w.parent;
    for (int depth = 0; up && depth < MAX_WINDOWS; ++depth) {
      if (up == id) return true;
      const Window *p = findWindow(up);
      up = p ? p->parent : 0;
    }
    return false;
  }
  return false;
}

// ---- The keymap and keys ----

// The key of the first layout that gives `sym` at the lowest level.
static CharKey findKey(xkb_keysym_t sym) {
  CharKey best{};
  if (!k.keymap || sym == XKB_KEY_NoSymbol) return best;
  xkb_keycode_t last = xkb_keymap_max_keycode(k.keymap);
  for (xkb_keycode_t code = xkb_keymap_min_keycode(k.keymap); code <= last && code < 256; ++code) {
    xkb_level_index_t levels = xkb_keymap_num_levels_for_key(k.keymap, code, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t *syms;
      if (xkb_keymap_key_get_syms_by_level(k.keymap, code, 0, level, &syms) != 1 || syms[0] != sym)
        continue;
      xkb_mod_mask_t masks[4];
      size_t count = xkb_keymap_key_get_mods_for_level(k.keymap, code, 0, level, masks, 4);
      // The level must be reachable with the modifiers we can press.
      xkb_mod_mask_t mask = ~0u;
      for (size_t i = 0; i < count; ++i)
        if (!(masks[i] & ~(k.shiftMask | k.level3Mask)) &&
            (mask == ~0u || __builtin_popcount(masks[i]) < __builtin_popcount(mask)))
          mask = masks[i];
      if (mask == ~0u) continue;
      if (!best.code || level < best.level) best = {code, level, mask, false};
      break;
    }
  }
  return best;
}

// The character's key; where the layout has it only as a dead key (^ and
// ` on a German keyboard), the dead key, which programs that compose (all
// real ones do) turn into the character before a space.
static CharKey lookUp(uint32_t character) {
  CharKey key = findKey(xkb_utf32_to_keysym(character));
  if (key.code) return key;
  xkb_keysym_t dead = character == '^'   ? XKB_KEY_dead_circumflex
                      : character == '`' ? XKB_KEY_dead_grave
                      : character == '~' ? XKB_KEY_dead_tilde
                                         : XKB_KEY_NoSymbol;
  key = findKey(dead);
  key.dead = key.code != 0;
  return key;
}

static CharKey keyOfCharacter(uint32_t character) {
  if (character < 128 && k.keymap) return k.ascii[character];
  return lookUp(character);
}

// The first key whose first level is `sym` (a modifier, a letter).
static xkb_keycode_t keyGiving(xkb_keysym_t sym) {
  if (!k.keymap) return 0;
  xkb_keycode_t last = xkb_keymap_max_keycode(k.keymap);
  for (xkb_keycode_t code = xkb_keymap_min_keycode(k.keymap); code <= last && code < 256; ++code) {
    const xkb_keysym_t *syms;
    if (xkb_keymap_key_get_syms_by_level(k.keymap, code, 0, 0, &syms) >= 1 && syms[0] == sym)
      return code;
  }
  return 0;
}

static void takeKeymap(int fd, uint32_t size) {
  void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (text == MAP_FAILED) return;
  xkb_keymap *keymap = xkb_keymap_new_from_buffer(
      k.xkb, static_cast<const char *>(text), strnlen(static_cast<const char *>(text), size),
      XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(text, size);
  xkb_state *state = keymap ? xkb_state_new(keymap) : nullptr;
  if (!state) {
    if (keymap) xkb_keymap_unref(keymap);
    return;
  }
  if (k.keyState) xkb_state_unref(k.keyState);
  if (k.keymap) xkb_keymap_unref(k.keymap);
  k.keymap = keymap;
  k.keyState = state;
  for (int code = 0; code < 256; ++code) // our keys still down, in the new keymap
    if (k.keyDown[code]) xkb_state_update_key(state, xkb_keycode_t(code), XKB_KEY_DOWN);
  xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  xkb_mod_index_t level3 = xkb_keymap_mod_get_index(keymap, "Mod5");
  k.shiftMask = shift == XKB_MOD_INVALID ? 0 : 1u << shift;
  k.shiftCode = keyGiving(XKB_KEY_Shift_L);
  k.level3Code = keyGiving(XKB_KEY_ISO_Level3_Shift);
  k.level3Mask = level3 == XKB_MOD_INVALID || !k.level3Code ? 0 : 1u << level3;
  for (uint32_t c = 0; c < 128; ++c)
    k.ascii[c] = c >= 32 && c < 127 ? lookUp(c) : CharKey{};
}

// Counts `bytes` of events against the pace; the step's pause waits until
// the pace allows what was sent.
static void pace(int bytes) {
  constexpr uint64_t burstUs = PACE_BURST_BYTES * 1000000 / PACE_BYTES_PER_S;
  uint64_t now = monotonicUs();
  if (k.paceUs + burstUs < now) k.paceUs = now - burstUs; // idle long enough: a whole burst
  k.paceUs += uint64_t(bytes) * 1000000 / PACE_BYTES_PER_S;
}

// One key, xkb keycode, into the step's message.
static void sendKey(xkb_keycode_t code, bool down) {
  if (!live() || code < 8 || code >= 256) return;
  if (k.pending.count == kde::MAX_KEYS) sendKeys();
  k.pending.type = kde::KEYS;
  k.pending.keys[k.pending.count++] = {uint16_t(code - 8), uint16_t(down)};
  k.keyDown[code] = down;
  xkb_mod_mask_t before =
      k.keyState ? xkb_state_serialize_mods(k.keyState, XKB_STATE_MODS_EFFECTIVE) : 0;
  if (k.keyState) xkb_state_update_key(k.keyState, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  xkb_mod_mask_t after =
      k.keyState ? xkb_state_serialize_mods(k.keyState, XKB_STATE_MODS_EFFECTIVE) : 0;
  pace(KEY_EVENT_BYTES + (before != after ? MODIFIERS_EVENT_BYTES : 0));
}

// Whether the key `code` of ours gives one of the modifiers in `mask`.
static bool givesModifier(xkb_keycode_t code, xkb_mod_mask_t mask) {
  const xkb_keysym_t *syms;
  if (xkb_keymap_key_get_syms_by_level(k.keymap, code, 0, 0, &syms) < 1) return false;
  if (mask & k.shiftMask && (syms[0] == XKB_KEY_Shift_L || syms[0] == XKB_KEY_Shift_R)) return true;
  return mask & k.level3Mask && syms[0] == XKB_KEY_ISO_Level3_Shift;
}

// The key of a virtual-key code: a letter is the layout's key of that
// letter, everything else the US keyboard's key at its place.
static xkb_keycode_t keyOfVk(uint8_t vk) {
  if (vk >= VK_A && vk <= VK_Z)
    if (xkb_keycode_t code = keyGiving(XKB_KEY_a + (vk - VK_A))) return code;
  uint16_t input = evdev::codes.code[vk];
  return input ? xkb_keycode_t(input + 8) : 0;
}

// ---- The nine operations ----

static void kdeKeybdEvent(uint8_t vk, uint8_t, uint32_t flags, uintptr_t) {
  bool down = !(flags & KEYEVENTF_KEYUP);
  xkb_keycode_t code = down ? keyOfVk(vk) : k.held[vk];
  if (!live() || !code) return; // a stray release would cancel a key the user holds
  if (down && k.held[vk]) sendKey(k.held[vk], false); // pressed again: a fresh press
  sendKey(code, down);
  k.held[vk] = down ? code : 0;
  if (k.dropping) sendKeys(); // a dropped line's releases have no pause after them
}

// The key and level of the character, with Shift and AltGr pressed or let
// go around it as the level needs; held keys that are let go come back.
static void typeKey(CharKey key) {
  xkb_mod_mask_t controlled = k.shiftMask | k.level3Mask;
  xkb_mod_mask_t now = xkb_state_serialize_mods(k.keyState, XKB_STATE_MODS_DEPRESSED) & controlled;
  xkb_mod_mask_t add = key.mods & ~now, remove = now & ~key.mods;
  xkb_keycode_t lifted[8];
  int liftedCount = 0;
  if (remove)
    for (xkb_keycode_t code = 8; code < 256 && liftedCount < 8; ++code)
      if (k.keyDown[code] && givesModifier(code, remove)) {
        sendKey(code, false);
        lifted[liftedCount++] = code;
      }
  bool shift = add & k.shiftMask, level3 = add & k.level3Mask;
  if (shift) sendKey(k.shiftCode, true);
  if (level3) sendKey(k.level3Code, true);
  bool down = k.keyDown[key.code];
  if (down) sendKey(key.code, false); // held as a key name: a fresh press
  sendKey(key.code, true);
  sendKey(key.code, false);
  if (down) sendKey(key.code, true);
  if (level3) sendKey(k.level3Code, false);
  if (shift) sendKey(k.shiftCode, false);
  for (int i = 0; i < liftedCount; ++i)
    sendKey(lifted[i], true);
}

static void kdeTypeCharacter(uint32_t character, UsKey) {
  if (!live() || !k.keyState) return;
  CharKey key = keyOfCharacter(character);
  if (!key.code) return; // not on KWin's keymap: fake input cannot type it
  typeKey(key);
  if (key.dead) typeKey(keyOfCharacter(' '));
}

// Fake input has only the keys of KWin's keymap: a line with a character
// that no key of it gives is refused whole, before any key.
static bool kdeBeginText(const char *text) {
  if (!live() || !k.keyState) return true; // nothing is typed anyway: the line fails on its keys
  TypedText walk{text, 0};
  while (uint32_t character = nextTypedCharacter(walk, decodeUtf8))
    if (!keyOfCharacter(character).code) return false;
  return true;
}

static void kdeEnumWindows(EnumCallback callback, intptr_t extra) {
  readMessages(0);
  if (!live()) return;
  uint32_t order[MAX_WINDOWS];
  const Window *sorted[MAX_WINDOWS];
  int count = 0;
  for (const Window &w : k.windows) {
    if (!w.id) continue;
    int i = count++;
    for (; i > 0 && listedBefore(w, *sorted[i - 1]); --i)
      sorted[i] = sorted[i - 1];
    sorted[i] = &w;
  }
  for (int i = 0; i < count; ++i) // the callback may read messages: ids, not slots
    order[i] = sorted[i]->id;
  for (int i = 0; i < count; ++i)
    if (findWindow(order[i]) && !callback(handleFromValue(order[i]), extra)) break;
}

static int kdeGetWindowTextA(WindowHandle window, char *text, int maxCount) {
  const Window *w = findWindow(handleValue(window));
  return copyWindowText(w ? w->title : nullptr, text, maxCount);
}

static void kdeSetForegroundWindow(WindowHandle window) {
  k.target = handleValue(window);
  k.targetSince = k.announcements;
  k.focusLost = k.dropping = false;
  if (!k.target) return;
  readMessages(0);
  const Window *w = findWindow(k.target);
  if (!live() || !w) {
    k.focusLost = true;
    return;
  }
  if (!(w->state & kde::STATE_ACTIVE) || (w->state & kde::STATE_MINIMIZED)) {
    sendKeys();
    kde::Activate activate{kde::ACTIVATE, k.target};
    sendMessage(&activate, sizeof activate);
  }
}

static void kdeSetFocus(WindowHandle window) {
  uint32_t id = handleValue(window);
  if (!id || k.focusLost) return;
  if (id != k.target) { // focus without foreground: activation all the same
    kdeSetForegroundWindow(window);
    if (k.focusLost) return;
  }
  uint64_t deadline = monotonicUs() + ACTIVATE_WAIT_MS * 1000ull;
  for (;;) {
    const Window *w = findWindow(id);
    if (!live() || !w) break;
    if (w->state & kde::STATE_ACTIVE) return;
    uint64_t now = monotonicUs();
    if (now >= deadline) break;
    roundTrip(int((deadline - now) / 1000) + 1);
    readMessages(5); // KWin may report the state after the round trip
  }
  k.focusLost = true;
}

static void kdeShellExecuteA(WindowHandle, const char *verb, const char *file,
                             const char *parameters, const char *directory, int) {
  sendKeys();
  launchProgram(verb, file, parameters, directory);
}

// The pause asked for, or the pace's, whichever ends later.
static void kdeSleep(uint32_t milliseconds) {
  sendKeys();
  uint64_t now = monotonicUs(), deadline = now + uint64_t(milliseconds) * 1000;
  if (live() && k.paceUs > deadline) deadline = k.paceUs;
  for (; now < deadline && !stopSignal; now = monotonicUs()) { // a stop request ends the pause
    if (live()) {
      readMessagesUs(deadline - now);
    } else {
      timespec left = {time_t((deadline - now) / 1000000), long((deadline - now) % 1000000) * 1000};
      nanosleep(&left, nullptr);
    }
  }
}

static bool kdeTargetHasKeys(WindowHandle target) {
  uint32_t id = handleValue(target);
  bool reach = false;
  if (live() && !k.focusLost) {
    readMessages(0); // a few system calls, no round trip
    reach = keysReach(id);
    // Between one window losing `active` and the next gaining it KWin may
    // have sent half of the change: settle it.
    if (!reach && findWindow(id)) {
      bool someActive = false;
      for (const Window &w : k.windows)
        someActive = someActive || (w.id && (w.state & kde::STATE_ACTIVE));
      if (!someActive && roundTrip(ROUND_TRIP_MS)) reach = keysReach(id);
    }
  }
  k.dropping = !reach;
  return reach;
}

static const Desktop kdeDesktop = {
    .name = "kde",
    .keybd_event = kdeKeybdEvent,
    .EnumWindows = kdeEnumWindows,
    .GetWindowTextA = kdeGetWindowTextA,
    .SetForegroundWindow = kdeSetForegroundWindow,
    .SetFocus = kdeSetFocus,
    .ShellExecuteA = kdeShellExecuteA,
    .Sleep = kdeSleep,
    .OutputDebugStringA = traceOutput,
    .wsprintfA = traceFormat,
    .targetHasKeys = kdeTargetHasKeys,
    .typeCharacter = kdeTypeCharacter,
    .decodeCharacter = decodeUtf8,
    .beginText = kdeBeginText,
    .displayLost = [] { return k.lost; },
};

// ---- Opening ----

// The program behind the Wayland socket WAYLAND_DISPLAY names ("" if none
// answers), from the socket's peer.
static void compositorName(const char *display, char *name, size_t size) {
  name[0] = 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  int n = display[0] == '/'
              ? std::snprintf(address.sun_path, sizeof address.sun_path, "%s", display)
              : std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s",
                              runtime ? runtime : "", display);
  if (n < 0 || size_t(n) >= sizeof address.sun_path) return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", int(peer.pid));
    int comm = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t got = comm >= 0 ? read(comm, name, size - 1) : 0;
    if (comm >= 0) close(comm);
    got = got > 0 ? got : 0;
    name[got] = 0;
    if (got > 0 && name[got - 1] == '\n') name[got - 1] = 0;
    if (!name[0]) std::snprintf(name, size, "unknown");
  }
  close(fd);
}

static bool desktopSaysKde() {
  const char *current = std::getenv("XDG_CURRENT_DESKTOP"); // "KDE", or a list "X:KDE"
  for (const char *p = current; p && *p;) {
    size_t n = std::strcspn(p, ":");
    if (n == 3 && !std::strncmp(p, "KDE", 3)) return true;
    p += n + (p[n] == ':');
  }
  return false;
}

// Starts the helper with its end of a new socket pair as descriptor 3, in
// a session of its own (a terminal's Ctrl+C is for the host), as a child of
// init (the host never waits for it). Only async-signal-safe calls after
// the fork.
static bool startHelper(const char *path) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    if (fork() != 0) _exit(0);
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    dup2(pair[1], kde::HELPER_FD); // dup2 clears close-on-exec
    closefrom(kde::HELPER_FD + 1);
    execl(path, "ombrix-kde-helper", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(pair[1]);
  if (child < 0) {
    close(pair[0]);
    return false;
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  k.socket = pair[0];
  return true;
}

static void closeHelper() {
  if (k.keyState) xkb_state_unref(k.keyState);
  if (k.keymap) xkb_keymap_unref(k.keymap);
  if (k.xkb) xkb_context_unref(k.xkb);
  if (k.socket >= 0) close(k.socket); // the helper ends
  k = {};
}

const Desktop *openKdeDesktop(char *why, size_t size, bool *kdeSession) {
  *kdeSession = desktopSaysKde();
  if (k.socket >= 0) return &kdeDesktop;
  const char *display = std::getenv("WAYLAND_DISPLAY");
  if (!display || !display[0]) {
    std::snprintf(why, size, "WAYLAND_DISPLAY is not set");
    return nullptr;
  }
  char compositor[64];
  compositorName(display, compositor, sizeof compositor);
  if (!compositor[0]) {
    std::snprintf(why, size, "cannot connect to the Wayland compositor \"%s\"", display);
    return nullptr;
  }
  // KWin by its program name, or by the session's word where the name
  // cannot be read (a sandbox hides the compositor's /proc).
  *kdeSession = *kdeSession || !std::strcmp(compositor, "kwin_wayland");
  if (!*kdeSession) {
    std::snprintf(why, size, "the Wayland compositor \"%s\" (%s) is not KWin", display, compositor);
    return nullptr;
  }
  const char *helper = std::getenv("OMBRIX_KDE_HELPER");
  std::snprintf(k.helper, sizeof k.helper, "%s",
                helper && helper[0] ? helper : OMBRIX_KDE_HELPER_PATH);
  if (access(k.helper, X_OK) != 0) {
    std::snprintf(why, size,
                  "KWin (\"%s\") needs the helper program %s, which is not there (install "
                  "Ombrix, or name it in OMBRIX_KDE_HELPER)",
                  display, k.helper);
    return nullptr;
  }
  k.xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!k.xkb || !startHelper(k.helper)) {
    std::snprintf(why, size, "cannot start the helper program %s: %s", k.helper,
                  std::strerror(errno));
    closeHelper();
    return nullptr;
  }
  k.owner = getpid();
  uint64_t deadline = monotonicUs() + OPEN_WAIT_MS * 1000ull;
  for (uint64_t now = monotonicUs(); live() && !k.hello && now < deadline; now = monotonicUs())
    readMessagesUs(deadline - now);
  const kde::Hello &g = k.greeting;
  const char *problem = nullptr;
  char text[768];
  if (!k.hello)
    problem = "did not answer";
  else if (!g.connected)
    std::snprintf(text, sizeof text, "could not use KWin: %s", g.text), problem = text;
  else if (!g.fakeInput || !g.windows)
    std::snprintf(text, sizeof text,
                  "is not admitted to %s: KWin admits only programs that a .desktop file names "
                  "(Exec=%s, X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,"
                  "org_kde_plasma_window_management) in ~/.local/share/applications or "
                  "/usr/share/applications: ombrix-run --install-kde-desktop-file writes it",
                  !g.fakeInput ? "org_kde_kwin_fake_input" : "org_kde_plasma_window_management",
                  k.helper),
        problem = text;
  else if (!g.keyboard || !k.keymap)
    problem = "got no keymap from KWin (the seat has no keyboard)";
  if (problem) {
    std::snprintf(why, size, "KWin (\"%s\"): the helper %s %s", display, k.helper, problem);
    closeHelper();
    return nullptr;
  }
  // The fake keyboard exists: programs that had none fetch theirs now. Let
  // them before the first key, or they lose it.
  roundTrip(ROUND_TRIP_MS);
  uint64_t settled = monotonicUs() + SETTLE_MS * 1000ull;
  for (uint64_t now = monotonicUs(); live() && now < settled; now = monotonicUs())
    readMessagesUs(settled - now);
  if (!roundTrip(OPEN_WAIT_MS)) {
    std::snprintf(why, size, "KWin (\"%s\"): the helper %s stopped answering", display, k.helper);
    closeHelper();
    return nullptr;
  }
  std::snprintf(why, size, "KWin (\"%s\") admits the helper %s to fake input and window management",
                display, k.helper);
  return &kdeDesktop;
}

// The .desktop file by which KWin admits the helper, written for this user.
bool writeKdeDesktopFile(char *report, size_t size) {
  const char *helper = std::getenv("OMBRIX_KDE_HELPER");
  if (!helper || !helper[0]) helper = OMBRIX_KDE_HELPER_PATH;
  const char *home = std::getenv("HOME"), *data = std::getenv("XDG_DATA_HOME");
  char dir[512];
  if (data && data[0])
    std::snprintf(dir, sizeof dir, "%s/applications", data);
  else if (home && home[0])
    std::snprintf(dir, sizeof dir, "%s/.local/share/applications", home);
  else {
    std::snprintf(report, size, "neither XDG_DATA_HOME nor HOME is set");
    return false;
  }
  // mkdir -p, one level at a time
  for (char *p = dir + 1; *p; ++p)
    if (*p == '/') {
      *p = 0;
      mkdir(dir, 0755);
      *p = '/';
    }
  mkdir(dir, 0755);
  char path[600];
  std::snprintf(path, sizeof path, "%s/ombrix-kde-helper.desktop", dir);
  FILE *f = std::fopen(path, "w");
  if (!f) {
    std::snprintf(report, size, "cannot write %s: %s", path, std::strerror(errno));
    return false;
  }
  std::fprintf(
      f,
      "[Desktop Entry]\nType=Application\nName=Ombrix KDE helper\n"
      "Comment=Types the keys of Ombrix scripts on KDE Plasma\nExec=%s\n"
      "NoDisplay=true\n"
      "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management\n",
      helper);
  bool ok = std::fclose(f) == 0;
  std::snprintf(report, size, ok ? "%s names %s" : "cannot write %s", path, helper);
  return ok;
}

// At unload or exit: what we still hold goes up (the helper would release
// it too, when our end closes). A child the host forked leaves it alone.
__attribute__((destructor)) static void closeDesktop() {
  if (!live() || getpid() != k.owner) return;
  for (int vk = 0; vk < 256; ++vk)
    if (k.held[vk]) sendKey(k.held[vk], false), k.held[vk] = 0;
  roundTrip(ROUND_TRIP_MS);
}

} // namespace ombrix
