// ombrix-wlclient: the Wayland tests' own receiving program. One xdg-shell
// toplevel titled TITLE, drawn from a shared-memory buffer so that it maps;
// its wl_keyboard, with xkbcommon and its compose table (dead keys), turns
// every key press into the characters it types, which go to standard
// output at once (Return as "\r", Control with a letter as the control
// character).
//   ombrix-wlclient [--close-after N] [--dialog] TITLE
// --close-after N: the toplevel closes (the program ends) after N
// characters. --dialog: Control+D opens a second toplevel, "TITLE dialog",
// with the first as its parent, and what it receives is printed too.
// A lost connection ends the program with status 3 and says so on stderr:
// the tests and benchmarks see a receiver that the compositor disconnected.
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include "xdg-shell-client-protocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// What belongs to one toplevel. A null `surface` means it was never opened, which `onKey` uses to
// open the dialog just once. Its address is handed to the listeners, so a Window must outlive its
// surface.
struct Window {
  wl_surface *surface = nullptr;
  xdg_surface *xdgSurface = nullptr;
  xdg_toplevel *toplevel = nullptr;
  wl_buffer *buffer = nullptr;
  bool configured = false;
};

// The state that all callbacks share through the global `c`. `onGlobal` fills in the compositor
// objects, `onSeatCapabilities` the keyboard and `onKeymap` the keymap with its state; until that
// last step `onKey` ignores every press.
struct Client {
  wl_display *display = nullptr;
  wl_compositor *compositor = nullptr;
  wl_shm *shm = nullptr;
  xdg_wm_base *wmBase = nullptr;
  wl_seat *seat = nullptr;
  wl_keyboard *keyboard = nullptr;
  xkb_context *xkb = nullptr;
  xkb_keymap *keymap = nullptr;
  xkb_state *state = nullptr;
  xkb_compose_state *compose = nullptr; // dead keys, as programs combine them
  Window main, dialog;
  std::string title;
  // Negative means no limit, and then `received` is not counted at all.
  long closeAfter = -1;
  bool dialogOnCtrlD = false;
  long received = 0;
  bool quit = false;
} c;

volatile sig_atomic_t stopRequested = 0;
// Only sets a flag. The main loop sees it when `poll` is interrupted, or at the latest after its
// 200 ms.
void onSignal(int) { stopRequested = 1; }

// Makes a one-colour buffer in memory shared with the compositor. For 320 by 200 the stride is 320
// * 4 = 1280 bytes and the size 256000. `c.shm` must be bound already.
wl_buffer *makeBuffer(int width, int height) {
  int stride = width * 4, size = stride * height;
  int fd = memfd_create("ombrix-wlclient", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) std::exit(2);
  void *pixels = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) std::exit(2);
  std::memset(pixels, 0xC0, size_t(size));
  // The pixels are never touched again, and the compositor maps the file for itself.
  munmap(pixels, size_t(size));
  wl_shm_pool *pool = wl_shm_create_pool(c.shm, fd, size);
  wl_buffer *buffer =
      wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive, and libwayland duplicates a descriptor when it
  // queues the request, so both can go now.
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

// ---- xdg-shell ----

void onPing(void *, xdg_wm_base *base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener wmBaseListener = {.ping = onPing};

// Completes the handshake that maps the window. xdg-shell forbids attaching a buffer before the
// first configure, so the buffer is made here, once, and attached again on later ones. The
// acknowledgement has to precede the commit it belongs to.
void onSurfaceConfigure(void *data, xdg_surface *surface, uint32_t serial) {
  auto *w = static_cast<Window *>(data);
  xdg_surface_ack_configure(surface, serial);
  if (!w->buffer) w->buffer = makeBuffer(320, 200);
  wl_surface_attach(w->surface, w->buffer, 0, 0);
  wl_surface_damage(w->surface, 0, 0, 320, 200);
  wl_surface_commit(w->surface);
  w->configured = true;
}
const xdg_surface_listener surfaceListener = {.configure = onSurfaceConfigure};

void onToplevelConfigure(void *, xdg_toplevel *, int32_t, int32_t, wl_array *) {}
// Takes no notice of which toplevel it was: closing the dialog ends the program too.
void onToplevelClose(void *, xdg_toplevel *) { c.quit = true; }
void onConfigureBounds(void *, xdg_toplevel *, int32_t, int32_t) {}
void onCapabilities(void *, xdg_toplevel *, wl_array *) {}
const xdg_toplevel_listener toplevelListener = {
    .configure = onToplevelConfigure,
    .close = onToplevelClose,
    .configure_bounds = onConfigureBounds,
    .wm_capabilities = onCapabilities,
};

// Creates the surface, gives it the toplevel role and asks for its first configure; the window
// appears only once `onSurfaceConfigure` has run. The listeners are added before anything is
// dispatched, so no event is missed.
void openWindow(Window &w, const std::string &title, xdg_toplevel *parent) {
  w.surface = wl_compositor_create_surface(c.compositor);
  w.xdgSurface = xdg_wm_base_get_xdg_surface(c.wmBase, w.surface);
  xdg_surface_add_listener(w.xdgSurface, &surfaceListener, &w);
  w.toplevel = xdg_surface_get_toplevel(w.xdgSurface);
  xdg_toplevel_add_listener(w.toplevel, &toplevelListener, &w);
  xdg_toplevel_set_title(w.toplevel, title.c_str());
  xdg_toplevel_set_app_id(w.toplevel, "ombrix-wlclient");
  if (parent) xdg_toplevel_set_parent(w.toplevel, parent);
  // This commit carries no buffer on purpose: it makes the compositor send the first configure.
  wl_surface_commit(w.surface);
}

// ---- The keyboard ----

void onKeymap(void *, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size) {
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) return (void)close(fd);
  void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (text == MAP_FAILED) return;
  xkb_keymap *keymap =
      xkb_keymap_new_from_string(c.xkb, static_cast<const char *>(text), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(text, size);
  if (!keymap) return;
  if (c.state) xkb_state_unref(c.state);
  if (c.keymap) xkb_keymap_unref(c.keymap);
  c.keymap = keymap;
  // A new state starts with no modifiers; the next `onModifiers` sets them.
  c.state = xkb_state_new(keymap);
}

void onEnter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
void onLeave(void *, wl_keyboard *, uint32_t, wl_surface *) {}

// Turns one key press into bytes on standard output. Compose gets the first say, and a key that it
// leaves alone is translated by the keymap state.
void onKey(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t key, uint32_t pressed) {
  if (!c.state || pressed != WL_KEYBOARD_KEY_STATE_PRESSED) return;
  // XKB keycodes lie 8 above the evdev codes that Wayland sends: key 30 is keycode 38.
  xkb_keycode_t code = key + 8;
  xkb_keysym_t sym = xkb_state_key_get_one_sym(c.state, code);
  if (c.dialogOnCtrlD && (sym == XKB_KEY_d || sym == XKB_KEY_D) &&
      xkb_state_mod_name_is_active(c.state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0 &&
      !c.dialog.surface) {
    // The return below keeps this Control+D out of the output.
    openWindow(c.dialog, c.title + " dialog", c.main.toplevel);
    return;
  }
  char text[64];
  int n = 0;
  if (c.compose && xkb_compose_state_feed(c.compose, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
    xkb_compose_status status = xkb_compose_state_get_status(c.compose);
    // In the middle of a sequence nothing is printed; the character follows with the key that
    // completes it.
    if (status == XKB_COMPOSE_COMPOSING) return;
    // A broken sequence prints nothing, neither the dead key nor the key that broke it.
    if (status == XKB_COMPOSE_CANCELLED) return xkb_compose_state_reset(c.compose);
    if (status == XKB_COMPOSE_COMPOSED) {
      n = xkb_compose_state_get_utf8(c.compose, text, sizeof text);
      xkb_compose_state_reset(c.compose);
    }
  }
  // Reached when compose gave no text. libxkbcommon applies Control here, so Control with a yields
  // byte 0x01.
  if (n <= 0) n = xkb_state_key_get_utf8(c.state, code, text, sizeof text);
  // Keys without text, such as Shift, end here.
  if (n <= 0) return;
  // Written directly, past stdio's buffer, so a reader sees each character at once.
  if (write(STDOUT_FILENO, text, size_t(n)) < 0) std::exit(2);
  // Counts key presses that gave text, not bytes, so a two-byte character counts once.
  if (c.closeAfter >= 0 && ++c.received >= c.closeAfter) c.quit = true;
}

void onModifiers(void *, wl_keyboard *, uint32_t, uint32_t depressed, uint32_t latched,
                 uint32_t locked, uint32_t group) {
  // The compositor's masks are the only source of modifiers; key events do not update the state
  // here.
  if (c.state) xkb_state_update_mask(c.state, depressed, latched, locked, 0, 0, group);
}
// Repeat is left to the client in Wayland, so ignoring this means that a held key prints once.
void onRepeatInfo(void *, wl_keyboard *, int32_t, int32_t) {}

const wl_keyboard_listener keyboardListener = {
    .keymap = onKeymap,
    .enter = onEnter,
    .leave = onLeave,
    .key = onKey,
    .modifiers = onModifiers,
    .repeat_info = onRepeatInfo,
};

// Capabilities can change while the program runs, so the keyboard is taken when it appears and
// released when it goes, never twice.
void onSeatCapabilities(void *, wl_seat *seat, uint32_t capabilities) {
  bool hasKeyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
  if (hasKeyboard && !c.keyboard) {
    c.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(c.keyboard, &keyboardListener, nullptr);
  } else if (!hasKeyboard && c.keyboard) {
    wl_keyboard_release(c.keyboard);
    c.keyboard = nullptr;
  }
}
void onSeatName(void *, wl_seat *, const char *) {}
const wl_seat_listener seatListener = {.capabilities = onSeatCapabilities, .name = onSeatName};

void onGlobal(void *, wl_registry *registry, uint32_t name, const char *interface,
              uint32_t version) {
  // Binding a higher version than the one offered is a protocol error, so the lower of the two is
  // taken: a seat offered at 9 is bound at 5, one offered at 3 at 3.
  auto bind = [&](const wl_interface *type, uint32_t most) {
    return wl_registry_bind(registry, name, type, version < most ? version : most);
  };
  if (!std::strcmp(interface, wl_compositor_interface.name))
    c.compositor = static_cast<wl_compositor *>(bind(&wl_compositor_interface, 4));
  else if (!std::strcmp(interface, wl_shm_interface.name))
    c.shm = static_cast<wl_shm *>(bind(&wl_shm_interface, 1));
  else if (!std::strcmp(interface, xdg_wm_base_interface.name)) {
    c.wmBase = static_cast<xdg_wm_base *>(bind(&xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(c.wmBase, &wmBaseListener, nullptr);
  } else if (!std::strcmp(interface, wl_seat_interface.name) && !c.seat) {
    c.seat = static_cast<wl_seat *>(bind(&wl_seat_interface, 5));
    wl_seat_add_listener(c.seat, &seatListener, nullptr);
  }
}
void onGlobalRemove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener registryListener = {.global = onGlobal, .global_remove = onGlobalRemove};

} // namespace

int main(int argc, char **argv) {
  int i = 1;
  // Stops short of the last argument, so a title is never read as an option. With `--close-after`
  // as the only word before the title, no number is left for it, the loop breaks and the usage
  // text follows.
  for (; i < argc - 1; ++i) {
    if (!std::strcmp(argv[i], "--close-after") && i + 2 < argc)
      c.closeAfter = std::strtol(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--dialog"))
      c.dialogOnCtrlD = true;
    else
      break;
  }
  if (i != argc - 1) {
    std::fprintf(stderr, "usage: ombrix-wlclient [--close-after N] [--dialog] TITLE\n");
    return 2;
  }
  c.title = argv[i];
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    std::fprintf(stderr, "ombrix-wlclient: cannot connect to the compositor\n");
    return 2;
  }
  c.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  // Without a table `c.compose` stays null and `onKey` does without dead keys.
  if (xkb_compose_table *table =
          xkb_compose_table_new_from_locale(c.xkb, "C.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS)) {
    c.compose = xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS);
    xkb_compose_table_unref(table);
  }
  wl_registry_add_listener(wl_display_get_registry(c.display), &registryListener, nullptr);
  // Waits until the compositor has announced its globals, so the pointers checked next are set if
  // it offers them.
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.wmBase || !c.seat) {
    std::fprintf(stderr, "ombrix-wlclient: the compositor lacks xdg-shell, wl_shm or a seat\n");
    return 2;
  }
  openWindow(c.main, c.title, nullptr);
  while (!c.quit && !stopRequested) {
    // Fails as long as events are queued, so these are dispatched first; otherwise `poll` could
    // sleep on events already read.
    while (wl_display_prepare_read(c.display) != 0)
      wl_display_dispatch_pending(c.display);
    // Sends what the callbacks queued, such as acknowledgements and pongs, before waiting.
    wl_display_flush(c.display);
    pollfd in = {wl_display_get_fd(c.display), POLLIN, 0};
    if (poll(&in, 1, 200) > 0) {
      if (wl_display_read_events(c.display) < 0) break;
    } else {
      // A successful prepare must be followed by a read or a cancel. This branch also covers the
      // timeout and a signal.
      wl_display_cancel_read(c.display);
    }
    if (wl_display_dispatch_pending(c.display) < 0) break;
  }
  // Checked however the loop ended, so a connection error gives status 3 even when `quit` was set.
  if (int error = wl_display_get_error(c.display)) {
    std::fprintf(stderr, "ombrix-wlclient: connection lost: %s\n", std::strerror(error));
    return 3;
  }
  wl_display_disconnect(c.display);
  return 0;
}
