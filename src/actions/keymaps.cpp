// The key maps, as on a United States English keyboard.
#include "actions/keymaps.h"

namespace ombrix {

struct ShiftedKey {
  char c;
  uint8_t vk;
  uint8_t shift;
};

// The printable characters that are neither letters, digits nor the space.
static constexpr ShiftedKey punctuation[] = {
    {'!', 0x31, 1},  {';', 0xBA, 0}, {'"', 0xDE, 1},  {'<', 0xBC, 1}, {'#', 0x33, 1},
    {'=', 0xBB, 0},  {'$', 0x34, 1}, {'>', 0xBE, 1},  {'%', 0x35, 1}, {'?', 0xBF, 1},
    {'&', 0x37, 1},  {'@', 0x32, 1}, {'\'', 0xDE, 0}, {'[', 0xDB, 0}, {'(', 0x39, 1},
    {'\\', 0xDC, 0}, {')', 0x30, 1}, {']', 0xDD, 0},  {'*', 0x38, 1}, {'^', 0x36, 1},
    {'+', 0xBB, 1},  {'_', 0xBD, 1}, {',', 0xBC, 0},  {'`', 0xC0, 0}, {'-', 0xBD, 0},
    {'{', 0xDB, 1},  {'.', 0xBE, 0}, {'|', 0xDC, 1},  {'/', 0xBF, 0}, {'}', 0xDD, 1},
    {':', 0xBA, 1},  {'~', 0xC0, 1},
};
static_assert(sizeof punctuation / sizeof punctuation[0] == 32);

static constexpr CharKeyMap buildCharKeyMap() {
  CharKeyMap map{};
  for (int c = 0; c < 256; ++c)
    map.vk[c] = uint8_t(c); // controls, space, digits, 127 up
  for (int c = 'a'; c <= 'z'; ++c)
    map.vk[c] = uint8_t(c - 'a' + 'A');
  for (int c = 'A'; c <= 'Z'; ++c)
    map.shift[c] = 1;
  for (const ShiftedKey &k : punctuation) {
    map.vk[uint8_t(k.c)] = k.vk;
    map.shift[uint8_t(k.c)] = k.shift;
  }
  return map;
}

constexpr CharKeyMap charKeyMap = buildCharKeyMap();

// clang-format off
constexpr NameSlot keyNameTable[KEY_NAME_COUNT + 1] = {
  "BACK", "TAB", "CLEAR", "RETURN", "SHIFT", "CONTROL", "MENU", "PAUSE", "CAPITAL", "ESCAPE",
  "SPACE", "PRIOR", "NEXT", "END", "HOME", "LEFT", "UP", "RIGHT", "DOWN",
  "SELECT", "PRINT", "EXECUTE", "SNAPSHOT", "INSERT", "DELETE", "HELP",
  "LWIN", "RWIN", "APPS",
  "NUMPAD0", "NUMPAD1", "NUMPAD2", "NUMPAD3", "NUMPAD4",
  "NUMPAD5", "NUMPAD6", "NUMPAD7", "NUMPAD8", "NUMPAD9",
  "MULTIPLY", "ADD", "SEPARATOR", "SUBTRACT", "DECIMAL", "DIVIDE",
  "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
  "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
  "NUMLOCK", "SCROLL",
  "ENTER", "CTRL", "ALT", "CNTL",
  "",
};

constexpr uint8_t keyNameCodes[KEY_NAME_COUNT] = {
  0x08, 0x09, 0x0C, 0x0D, 0x10, 0x11, 0x12, 0x13, 0x14, 0x1B,
  0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
  0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
  0x5B, 0x5C, 0x5D,
  0x60, 0x61, 0x62, 0x63, 0x64,
  0x65, 0x66, 0x67, 0x68, 0x69,
  0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
  0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B,
  0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
  0x90, 0x91,
  0x0D, 0x11, 0x12, 0x11,
};
// clang-format on

static_assert(nameCount(keyNameTable) == KEY_NAME_COUNT);
static_assert(namesFit(keyNameTable, 9));

} // namespace ombrix
