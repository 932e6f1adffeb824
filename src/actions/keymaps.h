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

constexpr int KEY_NAME_COUNT = 75;
extern const NameSlot keyNameTable[KEY_NAME_COUNT + 1];
extern const uint8_t keyNameCodes[KEY_NAME_COUNT];

} // namespace ombrix
