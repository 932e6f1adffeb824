// The messages between the KDE desktop (kde.cpp, inside libombrix.so) and
// its helper program ombrix-kde-helper, which KWin admits to fake input and
// window management. One message per packet on a SOCK_SEQPACKET socket
// pair, each a plain record led by its type; the helper gets its end as
// file descriptor 3. The helper ends, releasing every key it holds, when
// its end of the pair closes.
#pragma once

#include <cstdint>

namespace ombrix::kde {

constexpr int HELPER_FD = 3;
constexpr int TITLE_SIZE = 512;
constexpr int APP_ID_SIZE = 128;
constexpr int TEXT_SIZE = 256;
constexpr int MAX_KEYS = 64;

enum Type : uint32_t {
  // helper -> library
  HELLO = 1,   // Hello: connected (or not, and why); the globals KWin offered
  KEYMAP,      // Keymap, with KWin's keymap as a file descriptor (SCM_RIGHTS)
  WINDOW,      // Window: a window announced or changed, complete
  WINDOW_GONE, // Window (id alone): the window is gone, its id with it
  SYNCED,      // Sync: everything KWin sent before the Sync was passed on
  // library -> helper
  KEYS = 16, // Keys: keycodes pressed and released, in order
  ACTIVATE,  // Activate: raise, unminimise and activate a window
  SYNC,      // Sync: answered by SYNCED after a round trip to KWin
};

// The state flags of org_kde_plasma_window that the library reads.
constexpr uint32_t STATE_ACTIVE = 1, STATE_MINIMIZED = 2;

struct Hello {
  Type type;
  uint32_t connected;   // the helper reached the compositor
  uint32_t fakeInput;   // org_kde_kwin_fake_input was offered and authenticated
  uint32_t windows;     // org_kde_plasma_window_management was offered
  uint32_t keyboard;    // the seat has a keyboard (KWin's keymap follows)
  char compositor[64];  // the compositor's program name
  char text[TEXT_SIZE]; // why not, when something is missing
};

struct Keymap {
  Type type;
  uint32_t size; // the keymap's bytes in the file descriptor
};

struct Window {
  Type type;
  uint32_t id; // the helper's, never 0 nor a result code, never reused
  uint32_t state;
  uint32_t pid;
  uint32_t parent; // the parent window's id, 0 for none
  char title[TITLE_SIZE];
  char appId[APP_ID_SIZE];
};

struct Key {
  uint16_t code; // Linux input code (xkb keycode - 8)
  uint16_t down;
};

struct Keys {
  Type type;
  uint32_t count;
  Key keys[MAX_KEYS];
};

struct Activate {
  Type type;
  uint32_t id;
};

struct Sync {
  Type type;
  uint32_t serial;
};

union Message {
  Type type;
  Hello hello;
  Keymap keymap;
  Window window;
  Keys keys;
  Activate activate;
  Sync sync;
};

} // namespace ombrix::kde
