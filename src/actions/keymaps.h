// The key maps: each byte of TYPE text to a virtual key (with Shift or not),
// and the key names that may follow "<" to their virtual keys.
#pragma once

#include "platform/vk.h"
#include "script/tokenizer.h"

#include <cstdint>

namespace ombrix {

struct CharKeyMap {
  uint8_t vk[256];
  uint8_t shift[256];
};

extern const CharKeyMap charKeyMap;

// For each printable ASCII character, the one that its key types with Shift
// on a United States keyboard ("1" -> "!", "a" -> "A"); a character typed
// with Shift already, and the space, map to themselves.
struct ShiftedMap {
  uint8_t of[128];
};
extern const ShiftedMap usShifted;

// The key names after "<": lookupName on `names` gives a position from 1,
// and the key is codes[position - 1]. Built from one table of name and key
// pairs in keymaps.cpp.
constexpr int KEY_NAME_COUNT = 75;
struct KeyNameTable {
  NameSlot names[KEY_NAME_COUNT + 1];
  uint8_t codes[KEY_NAME_COUNT];
};

extern const KeyNameTable keyNameTable;

} // namespace ombrix
