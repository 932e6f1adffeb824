// The GNOME desktop: the nine operations on GNOME Shell under Wayland, which
// offers none of the Wayland protocols the wlroots desktop uses. Keys go
// through Mutter's RemoteDesktop on the session bus; windows, the focus and
// text through Ombrix's own GNOME Shell extension (gnome/ombrix@ombrix.org),
// a D-Bus object inside the compositor. Both over one private connection to
// the session bus (libdbus-1), kept for the life of the process.
//
// Does:
// - Keys: one RemoteDesktop session per process (CreateSession, Start),
//   keys by input code (NotifyKeyboardKeycode). keybd_event: virtual-key
//   code -> the US key's input code (the key at that place, whatever the
//   layout). A character: the key and level of the shell's own layout that
//   type it (the layouts the extension reports, compiled with xkbcommon),
//   with the modifiers that level needs pressed, or a held Shift let up,
//   around it; a dead key and the key after it where only that gives it.
//   Paced as on the Wayland desktop. The seat has no keyboard until its
//   first key, which is swallowed: a lone Shift goes first, at open, and
//   once after activating a window that has not said whether it takes
//   input-method text.
// - Text: a step's character is committed through the shell's input method
//   when the focused window takes input-method text (GTK, foot, ...) and
//   no key but Shift is held; the extension commits only into the target
//   (or a window of its program), checked as the text goes, and answers
//   once the program took it. Text that could not be committed goes by
//   keys. With an input method in the way (IBus), keys around a modifier
//   change wait MODIFIER_PAUSE_MS, and text after keys waits until the
//   extension says they went through it, so that nothing overtakes.
// - EnumWindows: the extension's list (normal windows and dialogs, the most
//   recently used first). GetWindowTextA: the title, UTF-8.
// - Handles: values of our own, one per window for its lifetime, never
//   reused in the process, never zero nor a result code.
// - SetForegroundWindow: the extension leaves the overview, activates the
//   window and answers once it has the focus (or after a second). targetHasKeys: from the
//   extension's focus signal, read without a round trip: the target, a
//   dialog of it, or another window of its program has the focus.
// - ShellExecuteA: the shared POSIX launcher; Sleep: sends the step,
//   reads signals while it pauses and ends early on a stop request;
//   OutputDebugStringA: the trace channel.
// - A lost bus or shell: every operation does nothing from then on, the
//   target has no keys, displayLost says so.
// - beginText: a line with a character the layout lacks, into a window that
//   takes no input-method text, is refused (RC_CANNOT_TYPE) before a key.
// Leaves out: the mouse, GNOME on X11 (the X11 desktop serves it), several
// seats, show commands, calls from several threads.
//
// Divisions: module state; the bus (calls, signals); windows; the keymap;
// keys; text; the nine operations; opening; exit.
#include "platform/desktop.h"
#include "platform/evdev_keys.h"
#include "platform/interrupt.h"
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
#include <sys/stat.h>
#include <unistd.h>

#include <dbus/dbus.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

namespace ombrix {

// ---- Module state ----

constexpr const char *SHELL_NAME = "org.ombrix.Shell";
constexpr const char *SHELL_PATH = "/org/ombrix/Shell";
constexpr const char *SHELL_INTERFACE = "org.ombrix.Shell1";
constexpr const char *EXTENSION_UUID = "ombrix@ombrix.org";
constexpr const char *REMOTE_NAME = "org.gnome.Mutter.RemoteDesktop";
constexpr const char *REMOTE_PATH = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char *SESSION_INTERFACE = "org.gnome.Mutter.RemoteDesktop.Session";

constexpr int MAX_WINDOWS = 256;
constexpr int TITLE_SIZE = 512;
constexpr int CALL_MS = 2000;     // a shell slower than this counts as stuck
constexpr int ACTIVATE_MS = 3000; // the extension itself gives up after one second
constexpr int SETTLE_MS = 150;    // after the first key: clients fetch their keyboard
// Measured with GTK and IBus: key events that change a modifier less than
// this apart from the next or the last key lose the change (10 ms: 2 runs
// of 3 exact; 20 ms: every run).
constexpr int MODIFIER_PAUSE_MS = 20;
// Pacing of keys, in the bytes of events the receiving program gets for them
// (wl_keyboard.key, wl_keyboard.modifiers), as on the Wayland desktop:
// Mutter too disconnects a program that falls a socket buffer behind.
// PACE_BURST_BYTES go at full speed, then PACE_BYTES_PER_S.
constexpr int KEY_EVENT_BYTES = 24, MODIFIERS_EVENT_BYTES = 28;
constexpr uint64_t PACE_BURST_BYTES = 8 * 1024;
constexpr uint64_t PACE_BYTES_PER_S = 30000;
// After activation, a window that has not said whether it takes input-method
// text gets a lone Shift (a GTK window mapped while the overview was up
// says so only after a key) and so long to say it.
constexpr int TEXT_WAIT_MS = 200;
// A commit is one Wayland message to the program, which may not exceed
// 4 KB: a step's text goes in pieces of at most this.
constexpr int PIECE_BYTES = 1024;
// The extension's answers to Commit.
constexpr uint32_t COMMITTED = 0, NOT_TARGET = 1, NO_INPUT_METHOD = 2;
constexpr int STOP_CHECK_MS = 20; // a pause looks at stop requests so often
constexpr uint32_t FIRST_HANDLE = 1;

struct Window {
  uint64_t id; // the shell's window id; 0: a free slot
  uint32_t handle;
  uint32_t pid;
  bool nudged; // given a lone Shift after activation, to learn whether it takes text
  char title[TITLE_SIZE];
};

static struct {
  DBusConnection *bus;
  bool lost;
  pid_t owner;
  char shellOwner[64]; // the unique bus name of the shell's connection
  char session[128];   // the RemoteDesktop session's object path
  Window windows[MAX_WINDOWS];
  uint32_t nextHandle;

  uint64_t focus, focusRoot; // the focused window and the top of its dialogs' chain
  uint32_t focusPid;
  bool focusTakesText; // the focused window takes input-method text
  bool focusStale;     // a focus change came since we asked whether it does

  uint32_t target; // SetForegroundWindow's handle
  uint64_t targetId;
  uint32_t targetPid;
  bool focusLost; // the target is gone or did not get the focus
  bool dropping;  // the target lost the keys: the line's releases follow

  xkb_context *xkb;
  xkb_keymap *keymap;
  xkb_compose_table *compose; // how programs combine dead keys with the next
  xkb_layout_index_t group;
  bool keymapStale; // the shell changed its keymap or group
  char layouts[128], variants[128], options[256];
  uint16_t modifierKey[32]; // per modifier bit: an input code that sets it alone
  bool held[256];           // per virtual-key code: pressed by the script, not yet released
  uint8_t codeDown[256];    // per input code: how many presses of ours are down
  uint64_t lastEventUs;
  bool lastWasModifier;
  uint64_t paceUs;    // when the key events sent so far are paid for at the pace
  bool keysSinceText; // keys went out since the last text was committed

  char pending[PIECE_BYTES + 8]; // the step's text, not yet committed
  int pendingBytes;
} g;

static bool live() { return g.bus && !g.lost; }

static void copyText(char *to, size_t size, const char *from) {
  std::snprintf(to, size, "%s", from ? from : "");
}

// ---- The bus ----

static void checkBus() {
  if (g.bus && !dbus_connection_get_is_connected(g.bus)) g.lost = true;
}

// Handles the signals that came: the focus, the keymap, the shell going.
static DBusHandlerResult onMessage(DBusConnection *, DBusMessage *message, void *) {
  if (dbus_message_is_signal(message, SHELL_INTERFACE, "FocusChanged")) {
    dbus_uint64_t window = 0, root = 0;
    dbus_uint32_t pid = 0;
    if (dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT64, &window, DBUS_TYPE_UINT64, &root,
                              DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) {
      g.focus = window, g.focusRoot = root, g.focusPid = pid;
      g.focusStale = true;
    }
  } else if (dbus_message_is_signal(message, SHELL_INTERFACE, "KeyboardChanged")) {
    g.keymapStale = true;
  } else if (dbus_message_is_signal(message, SESSION_INTERFACE, "Closed")) {
    g.lost = true; // no keys from here on
  } else if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before,
                              DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID) &&
        !std::strcmp(name, g.shellOwner) && !after[0])
      g.lost = true; // the shell left the bus
  } else if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
    g.lost = true;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Reads what the bus sent, waiting up to `timeoutMs` for something.
static void readBus(int timeoutMs) {
  if (!live()) return;
  if (dbus_connection_get_dispatch_status(g.bus) != DBUS_DISPATCH_DATA_REMAINS)
    dbus_connection_read_write(g.bus, timeoutMs);
  while (dbus_connection_dispatch(g.bus) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  checkBus();
}

static DBusMessage *newCall(const char *destination, const char *path, const char *interface,
                            const char *method) {
  return dbus_message_new_method_call(destination, path, interface, method);
}

// Sends `call` (and frees it) and waits for its answer; null for an error
// or no answer, with the error's text in `why` if given.
static DBusMessage *callAndWait(DBusMessage *call, int timeoutMs, char *why = nullptr,
                                size_t size = 0) {
  if (!call) return nullptr;
  if (!live()) {
    dbus_message_unref(call);
    return nullptr;
  }
  DBusError error;
  dbus_error_init(&error);
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(g.bus, call, timeoutMs, &error);
  dbus_message_unref(call);
  if (!reply && why) copyText(why, size, error.message);
  dbus_error_free(&error);
  checkBus();
  return reply;
}

// A call to the extension without arguments.
static DBusMessage *askShell(const char *method) {
  return callAndWait(newCall(SHELL_NAME, SHELL_PATH, SHELL_INTERFACE, method), CALL_MS);
}

// Whether `name` has an owner on the bus; its unique name into `owner`.
static bool nameOwner(const char *name, char *owner, size_t size) {
  DBusMessage *call =
      newCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
  if (call) dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusMessage *reply = callAndWait(call, CALL_MS);
  const char *unique = nullptr;
  bool found =
      reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID);
  if (found && owner) copyText(owner, size, unique);
  if (reply) dbus_message_unref(reply);
  return found;
}

// ---- Windows ----

static Window *findWindow(uint32_t handle) {
  if (!handle) return nullptr;
  for (Window &w : g.windows)
    if (w.id && w.handle == handle) return &w;
  return nullptr;
}

// Handles count up, skipping zero and the result codes, and are never reused.
static uint32_t newHandle() {
  uint32_t h = g.nextHandle++;
  if (h == 0 || readsAsResultCode(h)) {
    g.nextHandle = h == 0 ? FIRST_HANDLE : LAST_RESULT_CODE + 1;
    return newHandle();
  }
  return h;
}
static_assert(FIRST_RESULT_CODE == RC_UNKNOWN_KEYWORD - 3 && LAST_RESULT_CODE == RC_CANNOT_TYPE);

// Asks the extension for the windows; `order` gets their handles as listed.
// Windows no longer listed lose their slots (and handles).
static int listWindows(uint32_t (&order)[MAX_WINDOWS]) {
  DBusMessage *reply = askShell("ListWindows");
  if (!reply) return 0;
  bool seen[MAX_WINDOWS] = {};
  int count = 0;
  DBusMessageIter top, array, entry;
  dbus_message_iter_init(reply, &top);
  if (dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&top, &array);
    for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT && count < MAX_WINDOWS;
         dbus_message_iter_next(&array)) {
      dbus_message_iter_recurse(&array, &entry);
      dbus_uint64_t id = 0;
      const char *title = "";
      dbus_uint32_t pid = 0;
      if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_UINT64) continue;
      dbus_message_iter_get_basic(&entry, &id);
      dbus_message_iter_next(&entry);
      if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING)
        dbus_message_iter_get_basic(&entry, &title);
      dbus_message_iter_next(&entry);
      if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_UINT32)
        dbus_message_iter_get_basic(&entry, &pid);
      if (!id) continue;
      int slot = -1, free = -1;
      for (int i = 0; i < MAX_WINDOWS && slot < 0; ++i) {
        if (g.windows[i].id == id) slot = i;
        if (!g.windows[i].id && free < 0 && !seen[i]) free = i;
      }
      if (slot < 0) { // a new window: a new handle
        if (free < 0) continue;
        slot = free;
        g.windows[slot].id = id;
        g.windows[slot].handle = newHandle();
      }
      seen[slot] = true;
      g.windows[slot].pid = pid;
      copyText(g.windows[slot].title, TITLE_SIZE, title);
      order[count++] = g.windows[slot].handle;
    }
  }
  dbus_message_unref(reply);
  for (int i = 0; i < MAX_WINDOWS; ++i)
    if (!seen[i]) g.windows[i] = Window{};
  return count;
}

// Asks which window has the focus, and whether it takes text.
static void askFocus() {
  DBusMessage *reply = askShell("Focus");
  dbus_uint64_t window = 0, root = 0;
  dbus_uint32_t pid = 0;
  dbus_bool_t text = false;
  if (reply &&
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT64, &window, DBUS_TYPE_UINT64, &root,
                            DBUS_TYPE_UINT32, &pid, DBUS_TYPE_BOOLEAN, &text, DBUS_TYPE_INVALID)) {
    g.focus = window, g.focusRoot = root, g.focusPid = pid;
    g.focusTakesText = text;
    g.focusStale = false;
  }
  if (reply) dbus_message_unref(reply);
}

// Whether keys now reach the window `id` of program `pid`: it has the
// focus, or a dialog of it, or another window of its program.
static bool focusReaches(uint64_t id, uint32_t pid) {
  if (!g.focus) return false;
  return g.focus == id || g.focusRoot == id || (pid && g.focusPid == pid);
}

// ---- The keymap ----

// The shell's keymap, compiled here from the layouts the extension reports
// (the same rules Mutter compiles its own from), and the key that sets
// each modifier alone.
static bool loadKeymap() {
  g.keymapStale = false;
  DBusMessage *reply = askShell("Keyboard");
  const char *layouts = "us", *variants = "", *options = "";
  dbus_uint32_t group = 0;
  if (reply)
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &layouts, DBUS_TYPE_STRING, &variants,
                          DBUS_TYPE_STRING, &options, DBUS_TYPE_UINT32, &group, DBUS_TYPE_INVALID);
  bool same = g.keymap && !std::strcmp(layouts, g.layouts) && !std::strcmp(variants, g.variants) &&
              !std::strcmp(options, g.options);
  g.group = group;
  if (!same) {
    copyText(g.layouts, sizeof g.layouts, layouts);
    copyText(g.variants, sizeof g.variants, variants);
    copyText(g.options, sizeof g.options, options);
  }
  if (reply) dbus_message_unref(reply);
  if (same) return true;
  if (g.keymap) xkb_keymap_unref(g.keymap);
  xkb_rule_names names = {.rules = "evdev",
                          .model = "pc105",
                          .layout = g.layouts,
                          .variant = g.variants,
                          .options = g.options};
  g.keymap = xkb_keymap_new_from_names(g.xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!g.keymap) return false;
  std::memset(g.modifierKey, 0, sizeof g.modifierKey);
  xkb_state *state = xkb_state_new(g.keymap);
  if (!state) return false;
  // The usual keys first (left Shift, AltGr), then any other.
  const uint16_t preferred[] = {KEY_LEFTSHIFT, KEY_RIGHTALT, KEY_LEFTCTRL, KEY_LEFTALT};
  auto consider = [&](uint16_t code) {
    xkb_state_update_key(state, code + 8u, XKB_KEY_DOWN); // xkb = evdev + 8
    xkb_mod_mask_t mods = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
    xkb_state_update_key(state, code + 8u, XKB_KEY_UP);
    if (mods && !(mods & (mods - 1))) { // exactly one modifier
      int bit = __builtin_ctz(mods);
      if (!g.modifierKey[bit]) g.modifierKey[bit] = code;
    }
  };
  for (uint16_t code : preferred)
    consider(code);
  for (uint16_t code = 1; code < 256; ++code)
    consider(code);
  xkb_state_unref(state);
  return true;
}

struct KeyChoice {
  uint16_t code;       // 0: the layout has no key for it
  xkb_mod_mask_t mods; // the modifiers of its level
};

// The key and level of the current group that type `character`: the level
// with the fewest modifiers, each of which has a key; the main block's keys
// before the keypad's.
static KeyChoice keyForSym(xkb_keysym_t wanted) {
  KeyChoice best{0, 0};
  int bestCount = 99;
  if (!g.keymap || wanted == XKB_KEY_NoSymbol) return best;
  for (uint16_t code = 1; code < 248; ++code) {
    xkb_keycode_t key = code + 8u;
    xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(g.keymap, key);
    if (!layouts) continue;
    xkb_layout_index_t layout = g.group < layouts ? g.group : 0;
    xkb_level_index_t levels = xkb_keymap_num_levels_for_key(g.keymap, key, layout);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t *syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(g.keymap, key, layout, level, &syms) != 1 ||
          syms[0] != wanted)
        continue;
      xkb_mod_mask_t masks[8];
      size_t n = xkb_keymap_key_get_mods_for_level(g.keymap, key, layout, level, masks, 8);
      for (size_t i = 0; i < n; ++i) {
        bool reachable = true;
        for (int bit = 0; bit < 32; ++bit)
          if ((masks[i] >> bit & 1) && !g.modifierKey[bit]) reachable = false;
        int count = __builtin_popcount(masks[i]) + (code >= KEY_KP7 && code <= KEY_KPDOT ? 4 : 0);
        if (reachable && count < bestCount) best = {code, masks[i]}, bestCount = count;
      }
    }
  }
  return best;
}

static KeyChoice keyFor(uint32_t character) { return keyForSym(xkb_utf32_to_keysym(character)); }

// Where the layout has a dead key for it (^ and ` on a German keyboard):
// the dead key and the key after it that compose it, as programs combine
// them (the compose table of the C.UTF-8 locale, which is the common one).
// The dead keys' level-one keysyms and the plain keysyms a program may
// combine them with (space, letters) are tried; false where none gives it.
static bool composeFor(uint32_t character, KeyChoice &dead, KeyChoice &base) {
  if (!g.compose || !g.keymap) return false;
  xkb_compose_state *state = xkb_compose_state_new(g.compose, XKB_COMPOSE_STATE_NO_FLAGS);
  if (!state) return false;
  bool found = false;
  for (xkb_keysym_t d = XKB_KEY_dead_grave; d <= XKB_KEY_dead_greek && !found; ++d) {
    KeyChoice deadKey = keyForSym(d);
    if (!deadKey.code) continue;
    for (xkb_keysym_t b = XKB_KEY_space; b <= XKB_KEY_asciitilde && !found; ++b) {
      xkb_compose_state_reset(state);
      xkb_compose_state_feed(state, d);
      xkb_compose_state_feed(state, b);
      if (xkb_compose_state_get_status(state) != XKB_COMPOSE_COMPOSED) continue;
      char text[8];
      uint32_t got = 0;
      if (xkb_compose_state_get_utf8(state, text, sizeof text) <= 0 ||
          decodeUtf8(text, &got) <= 0 || got != character)
        continue;
      KeyChoice baseKey = keyForSym(b);
      if (baseKey.code) dead = deadKey, base = baseKey, found = true;
    }
  }
  xkb_compose_state_unref(state);
  return found;
}

// ---- Keys ----

static bool isModifierCode(uint16_t code) {
  for (uint16_t key : g.modifierKey)
    if (key == code) return true;
  return code == KEY_LEFTSHIFT || code == KEY_RIGHTSHIFT || code == KEY_LEFTCTRL ||
         code == KEY_RIGHTCTRL || code == KEY_LEFTALT || code == KEY_RIGHTALT ||
         code == KEY_LEFTMETA || code == KEY_RIGHTMETA;
}

// Keys pass through the input method (IBus) only while the focused window
// takes its text: only then do they wait around modifier changes.
static void keyPause(bool modifier) {
  if (!g.focusTakesText || !(modifier || g.lastWasModifier)) return;
  uint64_t due = g.lastEventUs + MODIFIER_PAUSE_MS * 1000ull, now = monotonicUs();
  if (due > now) pauseUs(due - now);
}

// Counts `bytes` of events against the pace; the step's pause (Sleep) waits
// until the pace allows what was sent.
static void pace(int bytes) {
  constexpr uint64_t burstUs = PACE_BURST_BYTES * 1000000 / PACE_BYTES_PER_S;
  uint64_t now = monotonicUs();
  if (g.paceUs + burstUs < now) g.paceUs = now - burstUs; // idle long enough: a whole burst
  g.paceUs += uint64_t(bytes) * 1000000 / PACE_BYTES_PER_S;
}

// One key event to the session (no answer is awaited; the bus keeps the
// order). Each press of ours is counted, so that exit lets up exactly ours.
static void sendCode(uint16_t code, bool down) {
  if (!live() || !g.session[0] || !code) return;
  if (!down && !g.codeDown[code]) return;
  bool modifier = isModifierCode(code);
  keyPause(modifier);
  DBusMessage *call = newCall(REMOTE_NAME, g.session, SESSION_INTERFACE, "NotifyKeyboardKeycode");
  if (!call) return;
  dbus_uint32_t keycode = code;
  dbus_bool_t state = down;
  dbus_message_append_args(call, DBUS_TYPE_UINT32, &keycode, DBUS_TYPE_BOOLEAN, &state,
                           DBUS_TYPE_INVALID);
  dbus_message_set_no_reply(call, true);
  dbus_connection_send(g.bus, call, nullptr);
  dbus_message_unref(call);
  g.codeDown[code] = uint8_t(g.codeDown[code] + (down ? 1 : -1));
  pace(KEY_EVENT_BYTES + (modifier ? MODIFIERS_EVENT_BYTES : 0));
  g.lastEventUs = monotonicUs();
  g.keysSinceText = true;
  g.lastWasModifier = modifier;
  checkBus();
}

static void sendPending();

// The modifiers our pressed keys hold now.
static xkb_mod_mask_t heldMods() {
  xkb_mod_mask_t mods = 0;
  for (int bit = 0; bit < 32; ++bit)
    if (g.modifierKey[bit] && g.codeDown[g.modifierKey[bit]]) mods |= 1u << bit;
  for (uint16_t code : {KEY_LEFTSHIFT, KEY_RIGHTSHIFT})
    if (g.codeDown[code]) mods |= 1u; // Shift is bit 0 in every keymap
  return mods;
}

// One key at its level: the level's modifiers that are not down go down
// around it, a Shift or AltGr that is down and not wanted goes up around
// it. Others (Control, Alt) stay as the script holds them: a hot key.
static void pressAtLevel(KeyChoice choice) {
  xkb_mod_mask_t held = heldMods();
  xkb_mod_mask_t levelMods = 1u; // Shift, and AltGr below: levels, not hot keys
  for (int bit = 0; bit < 32; ++bit)
    if (g.modifierKey[bit] == KEY_RIGHTALT) levelMods |= 1u << bit;
  uint16_t pressed[8], released[8];
  int pressedCount = 0, releasedCount = 0;
  for (int bit = 0; bit < 32; ++bit) {
    xkb_mod_mask_t m = 1u << bit;
    if ((choice.mods & m) && !(held & m) && pressedCount < 8) {
      pressed[pressedCount++] = g.modifierKey[bit];
      sendCode(g.modifierKey[bit], true);
    } else if (!(choice.mods & m) && (held & m) && (levelMods & m)) {
      for (uint16_t code = 1; code < 256; ++code) {
        bool sets = code == g.modifierKey[bit] ||
                    (bit == 0 && (code == KEY_LEFTSHIFT || code == KEY_RIGHTSHIFT));
        if (!sets || !g.codeDown[code] || releasedCount >= 8) continue;
        released[releasedCount++] = code;
        sendCode(code, false);
      }
    }
  }
  sendCode(choice.code, true);
  sendCode(choice.code, false);
  for (int i = pressedCount - 1; i >= 0; --i)
    sendCode(pressed[i], false);
  for (int i = 0; i < releasedCount; ++i)
    sendCode(released[i], true);
}

// `character` by the key and level that type it, or by a dead key and the
// key after it; false where the layout has neither.
static bool typeByKey(uint32_t character) {
  if (g.keymapStale) loadKeymap();
  KeyChoice choice = keyFor(character), base{0, 0};
  if (choice.code) {
    pressAtLevel(choice);
    return true;
  }
  if (!composeFor(character, choice, base)) return false;
  pressAtLevel(choice);
  pressAtLevel(base);
  return true;
}

// ---- Text ----

static int encodeUtf8(uint32_t c, char *out) {
  if (c < 0x80) return out[0] = char(c), 1;
  if (c < 0x800) return out[0] = char(0xC0 | c >> 6), out[1] = char(0x80 | (c & 0x3F)), 2;
  if (c < 0x10000)
    return out[0] = char(0xE0 | c >> 12), out[1] = char(0x80 | (c >> 6 & 0x3F)),
           out[2] = char(0x80 | (c & 0x3F)), 3;
  out[0] = char(0xF0 | c >> 18), out[1] = char(0x80 | (c >> 12 & 0x3F));
  out[2] = char(0x80 | (c >> 6 & 0x3F)), out[3] = char(0x80 | (c & 0x3F));
  return 4;
}

// Types the pending text by keys, character by character (the input method
// refused it).
static void typePendingByKeys(const char *text, int bytes) {
  for (int i = 0; i < bytes;) {
    uint32_t c = 0;
    int n = decodeUtf8(text + i, &c);
    if (n <= 0) break;
    typeByKey(c);
    i += n;
  }
}

// Commits the step's text into the target through the extension, which
// checks the focus as it commits. A refusal for the focus ends the line's
// keys; a window without an input method gets the text by keys.
static void sendPending() {
  if (!g.pendingBytes) return;
  char text[sizeof g.pending];
  int bytes = g.pendingBytes;
  std::memcpy(text, g.pending, size_t(bytes));
  text[bytes] = 0;
  g.pendingBytes = 0;
  if (!live()) return;
  // Keys go through the input method, text past it: the keys sent since
  // the last text arrive first.
  if (g.keysSinceText) {
    uint64_t due = g.lastEventUs + MODIFIER_PAUSE_MS * 1000ull, now = monotonicUs();
    if (due > now) pauseUs(due - now);
    DBusMessage *done =
        callAndWait(newCall(SHELL_NAME, SHELL_PATH, SHELL_INTERFACE, "KeysDone"), CALL_MS);
    if (done) dbus_message_unref(done);
    g.keysSinceText = false;
  }
  DBusMessage *call = newCall(SHELL_NAME, SHELL_PATH, SHELL_INTERFACE, "Commit");
  dbus_uint64_t id = g.target ? g.targetId : g.focus;
  const char *piece = text;
  if (call)
    dbus_message_append_args(call, DBUS_TYPE_UINT64, &id, DBUS_TYPE_STRING, &piece,
                             DBUS_TYPE_INVALID);
  DBusMessage *reply = callAndWait(call, CALL_MS);
  dbus_uint32_t result = NOT_TARGET;
  if (reply) dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &result, DBUS_TYPE_INVALID);
  if (reply) dbus_message_unref(reply);
  if (result == COMMITTED) return;
  if (result == NO_INPUT_METHOD) {
    g.focusTakesText = false;
    typePendingByKeys(text, bytes);
    return;
  }
  g.focusLost = true; // another window has the focus: the text went nowhere
}

// The seat has no keyboard until the first key, and that key is
// swallowed: a lone Shift goes first, and the programs get their keyboard
// before the script's first key.
static void primeSeat() {
  sendCode(KEY_LEFTSHIFT, true);
  sendCode(KEY_LEFTSHIFT, false);
  dbus_connection_flush(g.bus);
  uint64_t settled = monotonicUs() + SETTLE_MS * 1000ull;
  for (uint64_t now = monotonicUs(); live() && now < settled; now = monotonicUs())
    readBus(int((settled - now) / 1000) + 1);
  g.lastEventUs = 0;
}

// ---- The nine operations ----

static void gnomeKeybdEvent(uint8_t vk, uint8_t, uint32_t flags, uintptr_t) {
  uint16_t code = evdev::codes.code[vk];
  if (!live() || !code) return;
  sendPending();
  bool down = !(flags & KEYEVENTF_KEYUP);
  if (!down && !g.held[vk]) return; // a stray release would cancel a key the user holds
  if (down && g.held[vk]) sendCode(code, false); // pressed again: a fresh press
  sendCode(code, down);
  g.held[vk] = down;
  if (g.dropping) dbus_connection_flush(g.bus); // a dropped line's releases go at once
}

static void gnomeEnumWindows(EnumCallback callback, intptr_t extra) {
  readBus(0);
  if (!live()) return;
  uint32_t order[MAX_WINDOWS];
  int count = listWindows(order);
  for (int i = 0; i < count; ++i)
    if (findWindow(order[i]) && !callback(handleFromValue(order[i]), extra)) break;
}

static int gnomeGetWindowTextA(WindowHandle window, char *text, int maxCount) {
  const Window *w = findWindow(handleValue(window));
  return copyWindowText(w ? w->title : nullptr, text, maxCount);
}

static void gnomeSetForegroundWindow(WindowHandle window) {
  sendPending();
  g.target = handleValue(window);
  g.focusLost = g.dropping = false;
  g.targetId = 0, g.targetPid = 0;
  if (!g.target) return;
  readBus(0);
  const Window *w = findWindow(g.target);
  if (!live() || !w) {
    g.focusLost = true;
    return;
  }
  g.targetId = w->id, g.targetPid = w->pid;
  DBusMessage *call = newCall(SHELL_NAME, SHELL_PATH, SHELL_INTERFACE, "Activate");
  dbus_uint64_t id = w->id;
  if (call) dbus_message_append_args(call, DBUS_TYPE_UINT64, &id, DBUS_TYPE_INVALID);
  DBusMessage *reply = callAndWait(call, ACTIVATE_MS);
  dbus_bool_t focused = false;
  if (reply) dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &focused, DBUS_TYPE_INVALID);
  if (reply) dbus_message_unref(reply);
  readBus(0); // the focus signal that came with it
  askFocus();
  if (!focused || !focusReaches(g.targetId, g.targetPid)) {
    g.focusLost = true;
    return;
  }
  Window *activated = findWindow(g.target);
  if (g.focusTakesText || !activated || activated->nudged || g.codeDown[KEY_LEFTSHIFT]) return;
  activated->nudged = true;
  sendCode(KEY_LEFTSHIFT, true);
  sendCode(KEY_LEFTSHIFT, false);
  dbus_connection_flush(g.bus);
  for (uint64_t end = monotonicUs() + TEXT_WAIT_MS * 1000ull; live() && monotonicUs() < end;) {
    readBus(20);
    askFocus();
    if (g.focusTakesText) break;
  }
  g.lastEventUs = monotonicUs();
}

static void gnomeSetFocus(WindowHandle window) {
  uint32_t handle = handleValue(window);
  if (!handle || g.focusLost) return;
  if (handle != g.target) gnomeSetForegroundWindow(window); // focus without foreground
}

static void gnomeShellExecuteA(WindowHandle, const char *verb, const char *file,
                               const char *parameters, const char *directory, int) {
  sendPending();
  launchProgram(verb, file, parameters, directory);
}

// Sends the step, then pauses for as long as asked, reading signals;
// none at all for 0 (nanosleep(0) would still cost the timer slack per key).
static void gnomeSleep(uint32_t milliseconds) {
  sendPending();
  if (live()) dbus_connection_flush(g.bus);
  uint64_t now = monotonicUs(), deadline = now + uint64_t(milliseconds) * 1000;
  if (live() && g.paceUs > deadline) deadline = g.paceUs;
  // A stop request ends the pause; libdbus waits on through signals, so
  // the pause reads the bus in slices of STOP_CHECK_MS.
  for (; now < deadline && !stopSignal; now = monotonicUs()) {
    int left = int((deadline - now + 999) / 1000);
    if (live())
      readBus(left < STOP_CHECK_MS ? left : STOP_CHECK_MS);
    else
      pauseUs(deadline - now);
  }
}

static bool gnomeTargetHasKeys(WindowHandle target) {
  readBus(0); // the focus signals so far: a few system calls, no round trip
  uint32_t handle = handleValue(target);
  bool reaches = handle == g.target ? focusReaches(g.targetId, g.targetPid) : false;
  if (handle != g.target) {
    const Window *w = findWindow(handle);
    reaches = w && focusReaches(w->id, w->pid);
  }
  g.dropping = !live() || g.focusLost || !reaches;
  if (g.dropping) g.pendingBytes = 0;
  return !g.dropping;
}

// Whether a key other than Shift is held: the character is then a hot key.
static bool hotKeyHeld() {
  for (int vk = 0; vk < 256; ++vk)
    if (g.held[vk] && vk != VK_SHIFT) return true;
  return false;
}

static void gnomeTypeCharacter(uint32_t character, UsKey) {
  if (!live()) return;
  if (g.focusTakesText && !hotKeyHeld()) {
    if (g.pendingBytes > PIECE_BYTES) sendPending();
    g.pendingBytes += encodeUtf8(character, g.pending + g.pendingBytes);
    return;
  }
  sendPending();
  typeByKey(character); // one the layout lacks was refused with the line (gnomeBeginText)
}

// A line's text: whether the focused window takes text is asked again after
// the focus moved, and the keymap after the shell changed it.
// Every character goes: as input-method text where the window takes it,
// else as a key of the layout. Into a window that takes no text, a line
// with a character the layout has no key for types nothing and fails.
static bool gnomeBeginText(const char *text) {
  readBus(0);
  if (g.focusStale) askFocus();
  if (g.keymapStale) loadKeymap();
  if (!live() || g.focusTakesText || !g.keymap) return true;
  TypedText walk{text, 0};
  while (uint32_t character = nextTypedCharacter(walk, decodeUtf8)) {
    KeyChoice dead{0, 0}, base{0, 0};
    if (!keyFor(character).code && !composeFor(character, dead, base)) return false;
  }
  return true;
}

static const Desktop gnomeDesktop = {
    .name = "gnome",
    .keybd_event = gnomeKeybdEvent,
    .EnumWindows = gnomeEnumWindows,
    .GetWindowTextA = gnomeGetWindowTextA,
    .SetForegroundWindow = gnomeSetForegroundWindow,
    .SetFocus = gnomeSetFocus,
    .ShellExecuteA = gnomeShellExecuteA,
    .Sleep = gnomeSleep,
    .OutputDebugStringA = traceOutput,
    .wsprintfA = traceFormat,
    .targetHasKeys = gnomeTargetHasKeys,
    .typeCharacter = gnomeTypeCharacter,
    .decodeCharacter = decodeUtf8,
    .beginText = gnomeBeginText,
    .displayLost = [] { return g.lost; },
};

// ---- Opening ----

static void closeBus() {
  if (g.compose) xkb_compose_table_unref(g.compose);
  if (g.keymap) xkb_keymap_unref(g.keymap);
  if (g.xkb) xkb_context_unref(g.xkb);
  if (g.bus) {
    dbus_connection_close(g.bus);
    dbus_connection_unref(g.bus);
  }
  g = {};
}

// Where the extension stands, for the message when it does not answer:
// the shell's own record of it (org.gnome.Shell.Extensions).
static void extensionProblem(char *why, size_t size) {
  DBusMessage *call = newCall("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                              "GetExtensionInfo");
  const char *uuid = EXTENSION_UUID;
  if (call) dbus_message_append_args(call, DBUS_TYPE_STRING, &uuid, DBUS_TYPE_INVALID);
  DBusMessage *reply = callAndWait(call, CALL_MS);
  double state = -1; // the shell's ExtensionState: 1 enabled, 2 disabled, 3 error, 4 out of date
  DBusMessageIter top, dict, entry, value;
  if (reply && dbus_message_iter_init(reply, &top) &&
      dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&top, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
      dbus_message_iter_recurse(&dict, &entry);
      const char *key = "";
      dbus_message_iter_get_basic(&entry, &key);
      dbus_message_iter_next(&entry);
      dbus_message_iter_recurse(&entry, &value);
      if (!std::strcmp(key, "state") && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_DOUBLE)
        dbus_message_iter_get_basic(&value, &state);
    }
  }
  if (reply) dbus_message_unref(reply);
  const char *install = "run \"ombrix-run --install-gnome-extension\", then log out and in again";
  if (state < 0)
    std::snprintf(why, size, "GNOME Shell does not know Ombrix's extension %s: %s", EXTENSION_UUID,
                  install);
  else if (state == 2 || state == 6)
    std::snprintf(why, size,
                  "Ombrix's GNOME Shell extension is installed but not enabled: run "
                  "\"gnome-extensions enable %s\" (or \"ombrix-run --install-gnome-extension\" and "
                  "log in again)",
                  EXTENSION_UUID);
  else
    std::snprintf(why, size,
                  "Ombrix's GNOME Shell extension did not start (state %g; see \"gnome-extensions "
                  "info %s\"): %s",
                  state, EXTENSION_UUID, install);
}

// The session bus, never started on demand: $DBUS_SESSION_BUS_ADDRESS, else
// the user's bus in $XDG_RUNTIME_DIR.
static bool haveSessionBus() {
  const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && address[0]) return true;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  char path[256];
  struct stat info;
  if (!runtime || !runtime[0]) return false;
  std::snprintf(path, sizeof path, "%s/bus", runtime);
  return stat(path, &info) == 0 && S_ISSOCK(info.st_mode);
}

static bool startKeys(char *why, size_t size) {
  char error[200] = "";
  DBusMessage *reply = callAndWait(
      newCall(REMOTE_NAME, REMOTE_PATH, "org.gnome.Mutter.RemoteDesktop", "CreateSession"), CALL_MS,
      error, sizeof error);
  const char *path = nullptr;
  if (reply &&
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID))
    copyText(g.session, sizeof g.session, path);
  if (reply) dbus_message_unref(reply);
  if (!g.session[0]) {
    std::snprintf(why, size, "Mutter refused a RemoteDesktop session: %s", error);
    return false;
  }
  char rule[300];
  std::snprintf(rule, sizeof rule, "type='signal',interface='%s',member='Closed',path='%s'",
                SESSION_INTERFACE, g.session);
  dbus_bus_add_match(g.bus, rule, nullptr);
  reply = callAndWait(newCall(REMOTE_NAME, g.session, SESSION_INTERFACE, "Start"), CALL_MS, error,
                      sizeof error);
  if (!reply) {
    std::snprintf(why, size, "Mutter's RemoteDesktop session did not start: %s", error);
    g.session[0] = 0;
    return false;
  }
  dbus_message_unref(reply);
  primeSeat();
  return live();
}

static bool absent; // the last open found no sign of a GNOME session

bool gnomeWasAbsent() { return absent; }

const Desktop *openGnomeDesktop(char *why, size_t size) {
  if (g.bus) return &gnomeDesktop;
  const char *current = std::getenv("XDG_CURRENT_DESKTOP");
  bool saysGnome = current && std::strstr(current, "GNOME");
  const char *wayland = std::getenv("WAYLAND_DISPLAY");
  absent = !saysGnome;
  if (!wayland || !wayland[0]) {
    absent = true;
    std::snprintf(why, size,
                  "WAYLAND_DISPLAY is not set (GNOME on X11: the x11 desktop serves it)");
    return nullptr;
  }
  if (!haveSessionBus()) {
    std::snprintf(why, size, "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    return nullptr;
  }
  DBusError error;
  dbus_error_init(&error);
  g.bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (!g.bus) {
    std::snprintf(why, size, "cannot reach the session bus: %s", error.message);
    dbus_error_free(&error);
    return nullptr;
  }
  dbus_error_free(&error);
  dbus_connection_set_exit_on_disconnect(g.bus, false); // the host decides, not libdbus
  g.owner = getpid();
  g.nextHandle = FIRST_HANDLE;
  if (!nameOwner(REMOTE_NAME, g.shellOwner, sizeof g.shellOwner)) {
    std::snprintf(why, size, "%s, but no GNOME Shell on the session bus (no %s)",
                  saysGnome ? "XDG_CURRENT_DESKTOP names GNOME" : "not a GNOME session",
                  REMOTE_NAME);
    closeBus();
    return nullptr;
  }
  absent = false; // GNOME Shell is there: from here on, what it lacks is worth saying
  char extensionOwner[64] = "";
  if (!nameOwner(SHELL_NAME, extensionOwner, sizeof extensionOwner)) {
    extensionProblem(why, size);
    closeBus();
    return nullptr;
  }
  dbus_connection_add_filter(g.bus, onMessage, nullptr, nullptr);
  char rule[300];
  std::snprintf(rule, sizeof rule, "type='signal',sender='%s',interface='%s'", SHELL_NAME,
                SHELL_INTERFACE);
  dbus_bus_add_match(g.bus, rule, nullptr);
  std::snprintf(rule, sizeof rule,
                "type='signal',sender='%s',interface='%s',member='NameOwnerChanged',arg0='%s'",
                DBUS_SERVICE_DBUS, DBUS_INTERFACE_DBUS, g.shellOwner);
  dbus_bus_add_match(g.bus, rule, nullptr);
  g.xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (g.xkb)
    g.compose = xkb_compose_table_new_from_locale(g.xkb, "C.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (!g.xkb || !loadKeymap()) {
    std::snprintf(why, size, "xkbcommon cannot compile GNOME's keymap \"%s\" (Debian: xkb-data)",
                  g.layouts);
    closeBus();
    return nullptr;
  }
  if (!startKeys(why, size)) {
    closeBus();
    return nullptr;
  }
  askFocus();
  std::snprintf(why, size,
                "GNOME Shell on \"%s\": keys through Mutter's RemoteDesktop, windows and text "
                "through Ombrix's extension (layout %s)",
                wayland, g.layouts);
  return &gnomeDesktop;
}

// ---- Exit ----

// At unload or exit: what we still hold goes up, and the session ends (the
// shell would end it with our connection anyway). A child the host forked
// shares the connection and must leave it alone.
__attribute__((destructor)) static void closeDesktop() {
  if (!live() || getpid() != g.owner) return;
  sendPending();
  for (uint16_t code = 1; code < 256; ++code)
    while (g.codeDown[code])
      sendCode(code, false);
  if (g.session[0]) {
    DBusMessage *reply =
        callAndWait(newCall(REMOTE_NAME, g.session, SESSION_INTERFACE, "Stop"), CALL_MS);
    if (reply) dbus_message_unref(reply);
  }
  dbus_connection_flush(g.bus);
}

} // namespace ombrix
