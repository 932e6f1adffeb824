// UTF-8: one character read from text, strictly (the decoding of TYPE text
// on every desktop but a Windows one with another code page).
#pragma once

#include <cstdint>

namespace ombrix {

// The character at `text` into *character; the bytes it takes, or 0 for a
// byte that begins no character, a sequence cut short, an overlong form, a
// surrogate or a value beyond U+10FFFF.
constexpr int decodeUtf8(const char *text, uint32_t *character) {
  auto byte = [text](int i) { return uint32_t(uint8_t(text[i])); };
  uint32_t first = byte(0);
  if (first < 0x80) return *character = first, 1;
  int length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
  if (length == 0 || first > 0xF4) return 0; // a continuation byte, or F5 to FF
  uint32_t value = first & (0x7Fu >> length);
  for (int i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0; // cut short (a 0 byte ends it here too)
    value = value << 6 | (byte(i) & 0x3F);
  }
  constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return *character = value, length;
}

constexpr int decodeUtf8Checked(const char *text, uint32_t expected) {
  uint32_t c = 0;
  int n = decodeUtf8(text, &c);
  return c == expected ? n : -1;
}
static_assert(decodeUtf8Checked("a", 'a') == 1 && decodeUtf8Checked("\xC3\xA9", 0xE9) == 2 &&
              decodeUtf8Checked("\xE2\x82\xAC", 0x20AC) == 3 &&
              decodeUtf8Checked("\xF0\x9F\x98\x80", 0x1F600) == 4);

} // namespace ombrix
