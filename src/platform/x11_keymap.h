// The X keyboard as data, apart from the server: for every keycode the
// keysyms it gives in each group and shift state, the search for the key and
// level that type a keysym with the fewest modifier changes, and the keysyms
// of a character. The X11 keyboard fills the tables from XKB; the unit tests
// fill them from keymaps compiled with xkbcommon.
#pragma once

#include <cstdint>

namespace ombrix {

using Keysym = uint32_t;

constexpr int KEY_CODES = 256, MAX_GROUPS = 4;
// The four shift states a key is looked up in: bit 0 Shift, bit 1 level 3.
constexpr int COMBOS = 4, SHIFT_BIT = 1, LEVEL3_BIT = 2;

// One keyboard as a client that translates its keys sees it, with the locks
// in force now (Caps Lock, Num Lock) and without them. A state outside the
// keymap's reach (level 3 without a level-three key) holds 0 (NoSymbol).
struct KeyTables {
  int minCode, maxCode;                       // at least 8, at most 255
  int groups;                                 // 1 to MAX_GROUPS
  int shiftCode, level3Code;                  // the keys that give Shift and level 3 (0: none)
  Keysym sym[KEY_CODES][MAX_GROUPS][COMBOS];  // with the locks
  Keysym bare[KEY_CODES][MAX_GROUPS][COMBOS]; // without them: hot keys
};

// A key and the shift keys it needs down, in `group`; code 0: none.
struct KeyChoice {
  int code, group;
  bool shift, level3;
};

// The character's keysyms: the one X names it with (Latin-1, or a named
// keysym such as Cyrillic_ya), and 0x01000000 + its code point; a layout may
// give either. Both are the same for a character X names no other way.
struct CharacterKeysyms {
  Keysym named, unicode;
};
CharacterKeysyms keysymsOf(uint32_t character);

// The key of `tables` that gives `wanted`: in `group` at the level needing
// the fewest changes from the script's Shift (`shiftHeld`), level 3 counting
// as one more; failing that, when `otherGroups`, at level 1 or 2 of another
// group. `hotKey` looks in the states without the locks, so that Caps Lock
// adds no Shift to <CTRL z>.
KeyChoice findKey(const KeyTables &tables, CharacterKeysyms wanted, int group, bool shiftHeld,
                  bool hotKey, bool otherGroups);

// The first key whose level 1 in `group` gives `keysym` without the locks
// (keys that type no character: Return, the arrows, the modifiers; a key of
// one group gives the same in every group); 0 when none does.
int plainKey(const KeyTables &tables, Keysym keysym, int group);

} // namespace ombrix
