// ombrix-kde-helper: the program KWin admits to fake input and window
// management on behalf of libombrix.so, which cannot be admitted itself
// (KWin admits a client by its executable, named in a .desktop file; the
// library lives inside any host). The library starts it with one end of a
// socket pair as file descriptor 3 and speaks the messages of
// src/platform/kde_protocol.h.
//
// Does: passes KWin's keymap (from the seat's wl_keyboard) and every
// window's title, application id, process id, parent and state to the
// library as they change; presses and releases the keycodes the library
// sends through org_kde_kwin_fake_input; activates windows; answers a sync
// once KWin has answered one. When the library's end closes (its host ended,
// however it ended) or a stop signal comes, it releases every key it holds
// and ends. Leaves out: the pointer, several seats (the first is used).
//
// Divisions: state; window management; the seat's keyboard; the registry;
// the library's messages; the main loop.
#include "platform/kde_protocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "plasma-window-management-client-protocol.h"

namespace {

using namespace ombrix::kde;

constexpr uint32_t FIRST_RESULT_CODE = 0x8000001, LAST_RESULT_CODE = 0x800000F;

struct Win {
  org_kde_plasma_window *proxy = nullptr;
  uint32_t id = 0;
  bool complete = false; // initial_state came: passed on from then on
  bool dirty = false;    // changed since last passed on
  uint32_t state = 0, pid = 0, parent = 0;
  char title[TITLE_SIZE] = "";
  char appId[APP_ID_SIZE] = "";
};

struct {
  wl_display *display = nullptr;
  wl_registry *registry = nullptr;
  wl_seat *seat = nullptr;
  wl_keyboard *keyboard = nullptr;
  org_kde_kwin_fake_input *fakeInput = nullptr;
  uint32_t fakeInputVersion = 0;
  org_kde_plasma_window_management *manager = nullptr;
  uint32_t managerVersion = 0;
  std::list<Win> windows;
  uint32_t nextId = 1;
  bool pressed[65536] = {};
  bool keymapSent = false;
  int library = HELPER_FD;
  // What waits for room in the library's socket, in this order: windows
  // gone, windows changed, syncs answered. A library that reads nothing for
  // a while (its host busy elsewhere) gets one message per changed window,
  // and the helper keeps reading KWin, which would otherwise disconnect it.
  std::vector<uint32_t> gone, synced;
  bool libraryGone = false;
} h;

volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

// Sends without waiting; false when the socket is full (or broken).
bool sendToLibrary(const void *message, size_t size, int fd = -1) {
  iovec part = {const_cast<void *>(message), size};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    ssize_t n = sendmsg(h.library, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return true;
    if (errno == EPIPE || errno == ECONNRESET) h.libraryGone = true;
    if (errno != EINTR) return false;
  }
}

// For the rare messages that must not wait for the main loop (the greeting,
// a keymap): retries while the socket is full, for at most two seconds.
bool sendSoon(const void *message, size_t size, int fd = -1) {
  for (int tries = 0; tries < 200 && !h.libraryGone; ++tries) {
    if (sendToLibrary(message, size, fd)) return true;
    pollfd out = {h.library, POLLOUT, 0};
    poll(&out, 1, 10);
  }
  return false;
}

void copyText(char *to, size_t size, const char *from) {
  std::snprintf(to, size, "%s", from ? from : "");
}

// ---- Window management ----

uint32_t newId() {
  uint32_t id = h.nextId++;
  if (id == 0 || (id >= FIRST_RESULT_CODE && id <= LAST_RESULT_CODE)) {
    h.nextId = id == 0 ? 1 : LAST_RESULT_CODE + 1;
    return newId();
  }
  return id;
}

bool sendWindow(const Win &w) {
  Window m{};
  m.type = WINDOW;
  m.id = w.id;
  m.state = w.state;
  m.pid = w.pid;
  m.parent = w.parent;
  copyText(m.title, sizeof m.title, w.title);
  copyText(m.appId, sizeof m.appId, w.appId);
  return sendToLibrary(&m, sizeof m);
}

// Passes on what waits, as far as the socket takes it.
void passOn() {
  size_t sent = 0;
  for (; sent < h.gone.size(); ++sent) {
    Window m{};
    m.type = WINDOW_GONE;
    m.id = h.gone[sent];
    if (!sendToLibrary(&m, sizeof m)) break;
  }
  h.gone.erase(h.gone.begin(), h.gone.begin() + long(sent));
  if (!h.gone.empty()) return;
  for (Win &w : h.windows) {
    if (!w.dirty) continue;
    if (!sendWindow(w)) return;
    w.dirty = false;
  }
  for (sent = 0; sent < h.synced.size(); ++sent) {
    Sync m{SYNCED, h.synced[sent]};
    if (!sendToLibrary(&m, sizeof m)) break;
  }
  h.synced.erase(h.synced.begin(), h.synced.begin() + long(sent));
}

bool waiting() {
  if (!h.gone.empty() || !h.synced.empty()) return true;
  for (const Win &w : h.windows)
    if (w.dirty) return true;
  return false;
}

void report(Win &w) {
  if (w.complete) w.dirty = true;
}

Win &win(void *data) { return *static_cast<Win *>(data); }

void onTitle(void *data, org_kde_plasma_window *, const char *title) {
  copyText(win(data).title, TITLE_SIZE, title);
  report(win(data));
}
void onAppId(void *data, org_kde_plasma_window *, const char *appId) {
  copyText(win(data).appId, APP_ID_SIZE, appId);
  report(win(data));
}
void onState(void *data, org_kde_plasma_window *, uint32_t flags) {
  if (win(data).state == flags) return;
  win(data).state = flags;
  report(win(data));
}
void onPid(void *data, org_kde_plasma_window *, uint32_t pid) {
  win(data).pid = pid;
  report(win(data));
}
void onParent(void *data, org_kde_plasma_window *, org_kde_plasma_window *parent) {
  void *parentData = parent ? org_kde_plasma_window_get_user_data(parent) : nullptr;
  win(data).parent = parentData ? win(parentData).id : 0;
  report(win(data));
}
void onInitialState(void *data, org_kde_plasma_window *) {
  Win &w = win(data);
  if (!w.proxy) return; // unmapped before it was complete
  w.complete = true;
  w.dirty = true;
}
void onUnmapped(void *data, org_kde_plasma_window *proxy) {
  Win &w = win(data);
  if (w.complete) h.gone.push_back(w.id);
  org_kde_plasma_window_destroy(proxy);
  for (auto i = h.windows.begin(); i != h.windows.end(); ++i)
    if (&*i == &w) {
      h.windows.erase(i);
      break;
    }
}
void onInt(void *, org_kde_plasma_window *, int32_t) {}
void onText(void *, org_kde_plasma_window *, const char *) {}
void onNothing(void *, org_kde_plasma_window *) {}
void onGeometry(void *, org_kde_plasma_window *, int32_t, int32_t, uint32_t, uint32_t) {}
void onMenu(void *, org_kde_plasma_window *, const char *, const char *) {}

const org_kde_plasma_window_listener windowListener = {
    .title_changed = onTitle,
    .app_id_changed = onAppId,
    .state_changed = onState,
    .virtual_desktop_changed = onInt,
    .themed_icon_name_changed = onText,
    .unmapped = onUnmapped,
    .initial_state = onInitialState,
    .parent_window = onParent,
    .geometry = onGeometry,
    .icon_changed = onNothing,
    .pid_changed = onPid,
    .virtual_desktop_entered = onText,
    .virtual_desktop_left = onText,
    .application_menu = onMenu,
    .activity_entered = onText,
    .activity_left = onText,
    .resource_name_changed = onText,
};

void track(org_kde_plasma_window *proxy) {
  Win &w = h.windows.emplace_back();
  w.proxy = proxy;
  w.id = newId();
  org_kde_plasma_window_add_listener(proxy, &windowListener, &w);
}

void onShowDesktop(void *, org_kde_plasma_window_management *, uint32_t) {}
void onWindow(void *, org_kde_plasma_window_management *manager, uint32_t id) {
  if (h.managerVersion >= ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION) return;
  track(org_kde_plasma_window_management_get_window(manager, id));
}
void onStacking(void *, org_kde_plasma_window_management *, wl_array *) {}
void onStackingUuid(void *, org_kde_plasma_window_management *, const char *) {}
void onWindowUuid(void *, org_kde_plasma_window_management *manager, uint32_t, const char *uuid) {
  track(org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
}

const org_kde_plasma_window_management_listener managerListener = {
    .show_desktop_changed = onShowDesktop,
    .window = onWindow,
    .stacking_order_changed = onStacking,
    .stacking_order_uuid_changed = onStackingUuid,
    .window_with_uuid = onWindowUuid,
};

// ---- The seat's keyboard ----

void onKeymap(void *, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size) {
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    Keymap m{KEYMAP, size};
    passOn(); // what came before it first
    h.keymapSent = sendSoon(&m, sizeof m, fd);
  }
  close(fd);
}
void onEnter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
void onLeave(void *, wl_keyboard *, uint32_t, wl_surface *) {}
void onKey(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onModifiers(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onRepeat(void *, wl_keyboard *, int32_t, int32_t) {}
const wl_keyboard_listener keyboardListener = {
    .keymap = onKeymap,
    .enter = onEnter,
    .leave = onLeave,
    .key = onKey,
    .modifiers = onModifiers,
    .repeat_info = onRepeat,
};

void onCapabilities(void *, wl_seat *seat, uint32_t capabilities) {
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !h.keyboard) {
    h.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(h.keyboard, &keyboardListener, nullptr);
  }
}
void onSeatName(void *, wl_seat *, const char *) {}
const wl_seat_listener seatListener = {.capabilities = onCapabilities, .name = onSeatName};

// ---- The registry ----

void onGlobal(void *, wl_registry *registry, uint32_t name, const char *interface,
              uint32_t version) {
  if (!std::strcmp(interface, wl_seat_interface.name) && !h.seat) {
    h.seat = static_cast<wl_seat *>(
        wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(h.seat, &seatListener, nullptr);
  } else if (!std::strcmp(interface, org_kde_kwin_fake_input_interface.name) && !h.fakeInput) {
    h.fakeInputVersion = version < 4 ? version : 4;
    h.fakeInput = static_cast<org_kde_kwin_fake_input *>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, h.fakeInputVersion));
  } else if (!std::strcmp(interface, org_kde_plasma_window_management_interface.name) &&
             !h.manager) {
    h.managerVersion = version < 16 ? version : 16;
    h.manager = static_cast<org_kde_plasma_window_management *>(wl_registry_bind(
        registry, name, &org_kde_plasma_window_management_interface, h.managerVersion));
    org_kde_plasma_window_management_add_listener(h.manager, &managerListener, nullptr);
  }
}
void onGlobalRemove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener registryListener = {.global = onGlobal, .global_remove = onGlobalRemove};

// ---- The library's messages ----

void syncDone(void *data, wl_callback *callback, uint32_t) {
  h.synced.push_back(uint32_t(reinterpret_cast<uintptr_t>(data)));
  wl_callback_destroy(callback);
}
const wl_callback_listener syncListener = {.done = syncDone};

void press(uint16_t code, bool down) {
  if (!h.fakeInput || h.fakeInputVersion < 4) return;
  if (!down && !h.pressed[code]) return;
  org_kde_kwin_fake_input_keyboard_key(
      h.fakeInput, code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  h.pressed[code] = down;
}

void handle(const Message &m, size_t size) {
  if (m.type == KEYS && size >= offsetof(Keys, keys)) {
    uint32_t count = m.keys.count < uint32_t(MAX_KEYS) ? m.keys.count : uint32_t(MAX_KEYS);
    for (uint32_t i = 0; i < count; ++i)
      press(m.keys.keys[i].code, m.keys.keys[i].down != 0);
  } else if (m.type == ACTIVATE && size >= sizeof(Activate)) {
    for (const Win &w : h.windows)
      if (w.id == m.activate.id && w.proxy)
        org_kde_plasma_window_set_state(w.proxy,
                                        ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE |
                                            ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED,
                                        ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE);
  } else if (m.type == SYNC && size >= sizeof(Sync)) {
    wl_callback *callback = wl_display_sync(h.display);
    wl_callback_add_listener(callback, &syncListener,
                             reinterpret_cast<void *>(uintptr_t(m.sync.serial)));
  }
}

// Reads every message waiting; false once the library's end has closed.
bool readLibrary() {
  for (;;) {
    Message m;
    ssize_t n = recv(h.library, &m, sizeof m, MSG_DONTWAIT);
    if (n > 0 && size_t(n) >= sizeof(Type)) {
      handle(m, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false; // 0: closed; or broken
  }
}

// A round trip bounded in time, for the last releases.
void settle(int timeoutMs) {
  wl_callback *callback = wl_display_sync(h.display);
  bool done = false;
  static const wl_callback_listener listener = {.done = [](void *data, wl_callback *c, uint32_t) {
    *static_cast<bool *>(data) = true;
    wl_callback_destroy(c);
  }};
  wl_callback_add_listener(callback, &listener, &done);
  wl_display_flush(h.display);
  for (int waited = 0; !done && waited < timeoutMs; waited += 20) {
    pollfd in = {wl_display_get_fd(h.display), POLLIN, 0};
    if (poll(&in, 1, 20) > 0 && wl_display_dispatch(h.display) < 0) return;
    wl_display_dispatch_pending(h.display);
  }
}

void releaseAll() {
  for (uint32_t code = 0; code < 65536; ++code)
    if (h.pressed[code]) press(uint16_t(code), false);
  settle(1000);
}

} // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP})
    sigaction(number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (fcntl(h.library, F_GETFD) < 0) {
    std::fprintf(stderr, "ombrix-kde-helper: started by libombrix.so only (no socket on fd 3)\n");
    return 2;
  }
  fcntl(h.library, F_SETFD, FD_CLOEXEC);

  Hello hello{};
  hello.type = HELLO;
  h.display = wl_display_connect(nullptr);
  if (!h.display) {
    std::snprintf(hello.text, sizeof hello.text, "cannot connect to the Wayland compositor");
    sendSoon(&hello, sizeof hello);
    return 1;
  }
  // The compositor's program name, from the socket's peer.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(wl_display_get_fd(h.display), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", int(peer.pid));
    if (FILE *f = std::fopen(path, "r")) {
      if (std::fgets(hello.compositor, sizeof hello.compositor, f))
        hello.compositor[std::strcspn(hello.compositor, "\n")] = 0;
      std::fclose(f);
    }
  }
  h.registry = wl_display_get_registry(h.display);
  wl_registry_add_listener(h.registry, &registryListener, nullptr);
  // The globals, then the seat's capabilities and the first windows, then
  // the keymap and the windows' first states.
  for (int i = 0; i < 3; ++i)
    if (wl_display_roundtrip(h.display) < 0) break;
  if (h.fakeInput && h.fakeInputVersion >= 4)
    org_kde_kwin_fake_input_authenticate(h.fakeInput, "Ombrix", "types the keys of a script");
  wl_display_roundtrip(h.display);
  hello.connected = wl_display_get_error(h.display) == 0;
  hello.fakeInput = h.fakeInput && h.fakeInputVersion >= 4;
  hello.windows = h.manager != nullptr;
  hello.keyboard = h.keymapSent;
  if (!hello.connected)
    std::snprintf(hello.text, sizeof hello.text, "the compositor broke the connection");
  passOn();
  sendSoon(&hello, sizeof hello);
  if (!hello.connected || !hello.fakeInput || !hello.windows) return 1;

  while (!stopRequested) {
    while (wl_display_prepare_read(h.display) != 0)
      wl_display_dispatch_pending(h.display);
    if (wl_display_flush(h.display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(h.display);
      return 1;
    }
    passOn();
    if (h.libraryGone) {
      wl_display_cancel_read(h.display);
      break;
    }
    short libraryEvents = POLLIN | (waiting() ? POLLOUT : 0);
    pollfd fds[2] = {{wl_display_get_fd(h.display), POLLIN, 0}, {h.library, libraryEvents, 0}};
    int ready = poll(fds, 2, -1);
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      if (wl_display_read_events(h.display) < 0) return 1; // KWin is gone: nothing to release
    } else {
      wl_display_cancel_read(h.display);
    }
    if (wl_display_dispatch_pending(h.display) < 0) return 1;
    if (ready > 0 && (fds[1].revents & ~POLLOUT)) {
      bool open = readLibrary();
      wl_display_flush(h.display); // a message's keys go out together
      if (!open) break;
    }
  }
  releaseAll();
  return 0;
}
