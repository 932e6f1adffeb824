// The characters a TYPE line will type, read ahead of its steps as the
// keystroke player reads them, for backends whose beginText prepares keys or
// refuses a line: key names after "<" and the ">" that release them are no
// characters, "<<" is one "<", control characters are keys, not characters.
// Characters are as written: a held Shift's United States meaning ("<SHIFT
// 1" types "!") is not applied here.
#pragma once

#include <cstdint>

namespace ombrix {

struct TypedText {
  const char *at; // the line's text, zero-terminated
  int held;       // key names read and not yet released
};

// The next printable character, or 0 at the end (or at text that does not
// decode, which the core refuses before beginText).
inline uint32_t nextTypedCharacter(TypedText &t, int (*decode)(const char *, uint32_t *)) {
  auto isWord = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  for (;;) {
    uint8_t c = uint8_t(*t.at);
    if (c == 0) return 0;
    if (c == '<' && t.at[1] == '<') return t.at += 2, '<';
    if (c == '<') {
      for (++t.at; *t.at == ' '; ++t.at) {
      }
      while (isWord(*t.at))
        ++t.at;
      while (*t.at == ' ')
        ++t.at;
      ++t.held;
    } else if (c == '>' && t.held > 0) {
      ++t.at, --t.held;
    } else if (c < 32 || c == 127) {
      ++t.at;
    } else if (c >= 0x80) {
      uint32_t character = 0;
      int length = decode(t.at, &character);
      if (length <= 0) return 0;
      return t.at += length, character;
    } else {
      return ++t.at, c;
    }
  }
}

} // namespace ombrix
