// TYPE text for the tests of every desktop: typed characters written as
// TYPE text, the printable ASCII characters, random printable characters.
#pragma once

#include <cstddef>
#include <random>
#include <string>

// Typed characters as TYPE text: "<" written "<<".
inline std::string asTypeText(const std::string &typed) {
  std::string text;
  for (char c : typed)
    text += c == '<' ? std::string("<<") : std::string(1, c);
  return text;
}

// The printable ASCII characters, as typed.
inline std::string printableTyped() {
  std::string typed;
  for (char c = ' '; c <= '~'; ++c)
    typed += c;
  return typed;
}
inline std::string printableText() { return asTypeText(printableTyped()); }

// `count` random printable ASCII characters, the same for the same seed.
inline std::string randomPrintable(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> pick(' ', '~');
  std::string s;
  for (size_t i = 0; i < count; ++i)
    s += char(pick(generator));
  return s;
}
