// The key maps, as on a United States English keyboard.
#include "actions/keymaps.h"

#include <iterator>

namespace ombrix {

struct ShiftedKey {
  char c;
  uint8_t vk;
  uint8_t shift;
};

// The printable characters that are neither letters, digits nor the space.
// A digit key's code is the digit's ASCII code: "!" is Shift and the 1 key.
static constexpr ShiftedKey punctuation[] = {
    {'!', '1', 1},          {';', VK_OEM_1, 0},      {'"', VK_OEM_7, 1},
    {'<', VK_OEM_COMMA, 1}, {'#', '3', 1},           {'=', VK_OEM_PLUS, 0},
    {'$', '4', 1},          {'>', VK_OEM_PERIOD, 1}, {'%', '5', 1},
    {'?', VK_OEM_2, 1},     {'&', '7', 1},           {'@', '2', 1},
    {'\'', VK_OEM_7, 0},    {'[', VK_OEM_4, 0},      {'(', '9', 1},
    {'\\', VK_OEM_5, 0},    {')', '0', 1},           {']', VK_OEM_6, 0},
    {'*', '8', 1},          {'^', '6', 1},           {'+', VK_OEM_PLUS, 1},
    {'_', VK_OEM_MINUS, 1}, {',', VK_OEM_COMMA, 0},  {'`', VK_OEM_3, 0},
    {'-', VK_OEM_MINUS, 0}, {'{', VK_OEM_4, 1},      {'.', VK_OEM_PERIOD, 0},
    {'|', VK_OEM_5, 1},     {'/', VK_OEM_2, 0},      {'}', VK_OEM_6, 1},
    {':', VK_OEM_1, 1},     {'~', VK_OEM_3, 1},
};
static_assert(std::size(punctuation) == 32);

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

static constexpr ShiftedMap buildShifted() {
  ShiftedMap table{};
  for (int c = 0; c < 128; ++c) {
    table.of[c] = uint8_t(c);
    if (c < 32 || c == 127 || charKeyMap.shift[c]) continue;
    for (int d = 33; d < 127; ++d)
      if (charKeyMap.shift[d] && charKeyMap.vk[d] == charKeyMap.vk[c]) table.of[c] = uint8_t(d);
  }
  return table;
}

constexpr ShiftedMap usShifted = buildShifted();
static constexpr char shiftedOf(char c) { return char(usShifted.of[uint8_t(c)]); }
static_assert(shiftedOf('1') == '!' && shiftedOf('a') == 'A' && shiftedOf('`') == '~' &&
                  shiftedOf('\'') == '"' && shiftedOf('A') == 'A' && shiftedOf(' ') == ' ',
              "every unshifted key has its shifted character");

struct KeyNamePair {
  const char *name;
  uint8_t vk;
};

// The key names that may follow "<", with their keys; ENTER, CTRL, ALT and
// CNTL are second names of keys named before them.
// clang-format off
static constexpr KeyNamePair keyNamePairs[] = {
  {"BACK", VK_BACK}, {"TAB", VK_TAB}, {"CLEAR", VK_CLEAR}, {"RETURN", VK_RETURN},
  {"SHIFT", VK_SHIFT}, {"CONTROL", VK_CONTROL}, {"MENU", VK_MENU}, {"PAUSE", VK_PAUSE},
  {"CAPITAL", VK_CAPITAL}, {"ESCAPE", VK_ESCAPE},
  {"SPACE", VK_SPACE}, {"PRIOR", VK_PRIOR}, {"NEXT", VK_NEXT}, {"END", VK_END}, {"HOME", VK_HOME},
  {"LEFT", VK_LEFT}, {"UP", VK_UP}, {"RIGHT", VK_RIGHT}, {"DOWN", VK_DOWN},
  {"SELECT", VK_SELECT}, {"PRINT", VK_PRINT}, {"EXECUTE", VK_EXECUTE}, {"SNAPSHOT", VK_SNAPSHOT},
  {"INSERT", VK_INSERT}, {"DELETE", VK_DELETE}, {"HELP", VK_HELP},
  {"LWIN", VK_LWIN}, {"RWIN", VK_RWIN}, {"APPS", VK_APPS},
  {"NUMPAD0", VK_NUMPAD0}, {"NUMPAD1", VK_NUMPAD0 + 1}, {"NUMPAD2", VK_NUMPAD0 + 2},
  {"NUMPAD3", VK_NUMPAD0 + 3}, {"NUMPAD4", VK_NUMPAD0 + 4}, {"NUMPAD5", VK_NUMPAD0 + 5},
  {"NUMPAD6", VK_NUMPAD0 + 6}, {"NUMPAD7", VK_NUMPAD0 + 7}, {"NUMPAD8", VK_NUMPAD0 + 8},
  {"NUMPAD9", VK_NUMPAD9},
  {"MULTIPLY", VK_MULTIPLY}, {"ADD", VK_ADD}, {"SEPARATOR", VK_SEPARATOR},
  {"SUBTRACT", VK_SUBTRACT}, {"DECIMAL", VK_DECIMAL}, {"DIVIDE", VK_DIVIDE},
  {"F1", VK_F1}, {"F2", VK_F1 + 1}, {"F3", VK_F1 + 2}, {"F4", VK_F1 + 3}, {"F5", VK_F1 + 4},
  {"F6", VK_F1 + 5}, {"F7", VK_F1 + 6}, {"F8", VK_F1 + 7}, {"F9", VK_F1 + 8}, {"F10", VK_F1 + 9},
  {"F11", VK_F1 + 10}, {"F12", VK_F12},
  {"F13", VK_F13}, {"F14", VK_F13 + 1}, {"F15", VK_F13 + 2}, {"F16", VK_F13 + 3},
  {"F17", VK_F13 + 4}, {"F18", VK_F13 + 5}, {"F19", VK_F13 + 6}, {"F20", VK_F13 + 7},
  {"F21", VK_F13 + 8}, {"F22", VK_F13 + 9}, {"F23", VK_F13 + 10}, {"F24", VK_F24},
  {"NUMLOCK", VK_NUMLOCK}, {"SCROLL", VK_SCROLL},
  {"ENTER", VK_RETURN}, {"CTRL", VK_CONTROL}, {"ALT", VK_MENU}, {"CNTL", VK_CONTROL},
};
// clang-format on
static_assert(std::size(keyNamePairs) == KEY_NAME_COUNT);

// The lookup's form of the pairs: name slots ended by an empty slot, and the
// codes by position.
static constexpr KeyNameTable buildKeyNameTable() {
  KeyNameTable table{};
  for (int i = 0; i < KEY_NAME_COUNT; ++i) {
    for (int c = 0; keyNamePairs[i].name[c] != 0; ++c)
      table.names[i][c] = keyNamePairs[i].name[c];
    table.codes[i] = keyNamePairs[i].vk;
  }
  return table;
}

// Every name is found: at most 9 characters of A-Z and 0-9 (what the
// tokenizer leaves of a word), and none twice (a second one would be
// shadowed by the first).
static constexpr bool keyNamesAreFindable() {
  for (int i = 0; i < KEY_NAME_COUNT; ++i) {
    const char *name = keyNamePairs[i].name;
    int length = 0;
    for (; name[length] != 0; ++length)
      if (!((name[length] >= 'A' && name[length] <= 'Z') ||
            (name[length] >= '0' && name[length] <= '9')))
        return false;
    if (length == 0 || length > 9) return false;
    for (int j = 0; j < i; ++j) {
      const char *other = keyNamePairs[j].name;
      int k = 0;
      while (name[k] != 0 && name[k] == other[k])
        ++k;
      if (name[k] == other[k]) return false;
    }
  }
  return true;
}
static_assert(keyNamesAreFindable());

constexpr KeyNameTable keyNameTable = buildKeyNameTable();

static_assert(nameCount(keyNameTable.names) == KEY_NAME_COUNT);
static_assert(keyNameTable.codes[0] == VK_BACK &&
              keyNameTable.codes[KEY_NAME_COUNT - 1] == VK_CONTROL);
static_assert(VK_NUMPAD0 + 9 == VK_NUMPAD9 && VK_F1 + 11 == VK_F12 && VK_F13 + 11 == VK_F24);

} // namespace ombrix
