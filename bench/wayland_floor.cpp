// ombrix-bench-wlfloor: the Wayland typing floor. The same virtual-keyboard
// requests the library sends for TEXT (a US keymap of xkbcommon's, Shift
// pressed around shifted characters with a modifiers request at each
// change), in one loop with no pacing, into whatever has the focus of the
// compositor in WAYLAND_DISPLAY. libwayland holds only 4 KB of requests and
// treats a full socket as fatal, so the loop hands them on every 32
// characters, waiting while the socket is full; otherwise one flush at the end.
//   ombrix-bench-wlfloor TEXT-FILE
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {
wl_seat *seat;
zwp_virtual_keyboard_manager_v1 *manager;

void onGlobal(void *, wl_registry *registry, uint32_t name, const char *interface, uint32_t) {
  if (!std::strcmp(interface, wl_seat_interface.name) && !seat)
    seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (!std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name))
    manager = static_cast<zwp_virtual_keyboard_manager_v1 *>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void onGlobalRemove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

// Sends what libwayland holds, waiting while the compositor's socket is full.
bool flushAll(wl_display *display) {
  while (wl_display_flush(display) < 0) {
    if (errno != EAGAIN) return false;
    pollfd out = {wl_display_get_fd(display), POLLOUT, 0};
    poll(&out, 1, 1000);
  }
  return true;
}

uint32_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint32_t(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}
} // namespace

int main(int argc, char **argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: ombrix-bench-wlfloor TEXT-FILE\n"), 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  wl_display *display = wl_display_connect(nullptr);
  if (!display) return std::fprintf(stderr, "ombrix-bench-wlfloor: no compositor\n"), 2;
  wl_registry_add_listener(wl_display_get_registry(display), &registryListener, nullptr);
  wl_display_roundtrip(display);
  if (!seat || !manager)
    return std::fprintf(stderr, "ombrix-bench-wlfloor: no virtual keyboard\n"), 2;

  xkb_context *xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
  xkb_keymap *keymap = xkb_keymap_new_from_names(xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char *keymapText = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  size_t size = std::strlen(keymapText) + 1;
  int fd = memfd_create("floor-keymap", MFD_CLOEXEC);
  if (write(fd, keymapText, size) != ssize_t(size)) return 2;
  // Each printable character: its keycode, and whether Shift goes with it.
  uint32_t code[128] = {}, shifted[128] = {};
  for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap); ++k)
    for (int level = 1; level >= 0; --level) {
      const xkb_keysym_t *syms;
      if (xkb_keymap_key_get_syms_by_level(keymap, k, 0, level, &syms) != 1) continue;
      uint32_t c = xkb_keysym_to_utf32(syms[0]);
      if (c >= 32 && c < 127 && (!code[c] || level == 0)) code[c] = k - 8, shifted[c] = level;
    }
  uint32_t shiftMask = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  uint32_t numLock = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_NUM);
  constexpr uint32_t LEFTSHIFT = 42;

  zwp_virtual_keyboard_v1 *keyboard =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
  zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, numLock, 0);
  wl_display_roundtrip(display);
  usleep(150000); // as the library: programs fetch their keyboard first
  wl_display_roundtrip(display);

  size_t sent = 0;
  for (unsigned char c : text) {
    if (c < 32 || c >= 127 || !code[c]) continue;
    if (++sent % 32 == 0 && !flushAll(display))
      return std::fprintf(stderr, "ombrix-bench-wlfloor: connection lost\n"), 1;
    if (shifted[c]) {
      zwp_virtual_keyboard_v1_key(keyboard, nowMs(), LEFTSHIFT, 1);
      zwp_virtual_keyboard_v1_modifiers(keyboard, shiftMask, 0, numLock, 0);
    }
    zwp_virtual_keyboard_v1_key(keyboard, nowMs(), code[c], 1);
    zwp_virtual_keyboard_v1_key(keyboard, nowMs(), code[c], 0);
    if (shifted[c]) {
      zwp_virtual_keyboard_v1_key(keyboard, nowMs(), LEFTSHIFT, 0);
      zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, numLock, 0);
    }
  }
  if (!flushAll(display) || wl_display_roundtrip(display) < 0) // the compositor has it all
    return std::fprintf(stderr, "ombrix-bench-wlfloor: connection lost\n"), 1;
  wl_display_disconnect(display);
  return 0;
}
