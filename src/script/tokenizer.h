// The tokenizer and name lookup: a cursor over the current line and a token
// buffer (ParserState, owned by the caller and passed to every function), and
// tables of fixed 16-character name slots.
#pragma once

#include <cstdint>

namespace ombrix {

// What a call returns to the host: 0, a window handle or an error code.
using ResultCode = int32_t;

enum TokenKind : int32_t {
  TK_END = 0,
  TK_WORD = 1,
  TK_NUMBER = 2,
  TK_SYMBOLS = 3,
  TK_STRING = 4,
  // The tokenizer's own errors: they end a token and never reach the host;
  // the command that reads the token turns them into its own code.
  RC_WORD_TOO_LONG = 0x8000001,
  RC_NUMBER_TOO_LONG = 0x8000002,
  RC_SYMBOLS_TOO_LONG = 0x8000003,
};

constexpr int TOKEN_SIZE = 256;
constexpr int MAX_WORD = 255;
constexpr int MAX_DIGITS = 9;
constexpr int MAX_SYMBOLS = 30;

struct ParserState {
  const char *cursor;
  char token[TOKEN_SIZE];
  int32_t tokenLength;
  int32_t number;
};

// Character classes, as bits.
enum : uint8_t { CC_OTHER = 1, CC_DIGIT = 2, CC_LETTER = 4 };

// Flag of parseNumber: a leading "+" or "-" is read.
constexpr int PN_SIGN = 2;

// A name table: slots of NAME_SLOT characters, ended by an empty slot.
constexpr int NAME_SLOT = 16;
using NameSlot = char[NAME_SLOT];

uint8_t charClass(uint8_t c);
bool isLineEnd(char c);
// Moves the cursor over spaces; false if it then stands on a line end.
bool skipBlanks(ParserState &p);
// Reads the next token into p.token: its TokenKind, TK_END at the line end,
// or one of the RC_..._TOO_LONG codes above.
int32_t nextToken(ParserState &p);
int32_t parseNumber(const char *text, int flags);
// The position, counted from 1, of the slot that equals p.token; 0 if none.
int lookupName(const ParserState &p, const NameSlot *table, int slotSize);
void uppercase(char *text);

// How many names a table holds before its end slot, and whether every name
// fits `longest`: for compile-time checks next to the tables.
template <int N> constexpr int nameCount(const NameSlot (&table)[N]) {
  int count = 0;
  while (count < N && table[count][0] != 0)
    ++count;
  return count;
}
template <int N> constexpr bool namesFit(const NameSlot (&table)[N], int longest) {
  for (int i = 0; i < N; ++i) {
    int length = 0;
    while (length < NAME_SLOT && table[i][length] != 0)
      ++length;
    if (length > longest) return false;
  }
  return true;
}

} // namespace ombrix
