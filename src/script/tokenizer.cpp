// The tokenizer: character classes, blanks, line ends, the five token kinds,
// decimal numbers and the name lookup, each on the parser state it is given.
#include "script/tokenizer.h"

namespace ombrix {

static constexpr struct CharClasses {
  uint8_t of[256];
  constexpr CharClasses() : of() {
    for (int c = 0; c < 256; ++c)
      of[c] = CC_OTHER;
    for (int c = '0'; c <= '9'; ++c)
      of[c] = CC_DIGIT;
    for (int c = 'A'; c <= 'Z'; ++c)
      of[c] = CC_LETTER;
    for (int c = 'a'; c <= 'z'; ++c)
      of[c] = CC_LETTER;
  }
} charClasses;

static_assert(sizeof charClasses.of == 256);

uint8_t charClass(uint8_t c) { return charClasses.of[c]; }

static bool isWordChar(char c) { return charClass(uint8_t(c)) & (CC_DIGIT | CC_LETTER); }

bool isLineEnd(char c) { return c == 0 || c == 13 || c == 26; }

void uppercase(char *text) {
  for (; *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = char(*text - 'a' + 'A');
}

bool skipBlanks(ParserState &p) {
  while (*p.cursor == ' ')
    ++p.cursor;
  return !isLineEnd(*p.cursor);
}

static void append(ParserState &p, char c) {
  p.token[p.tokenLength++] = c;
  p.token[p.tokenLength] = 0;
}

static int32_t readWord(ParserState &p) {
  while (isWordChar(*p.cursor)) {
    if (p.tokenLength == MAX_WORD) return RC_WORD_TOO_LONG;
    append(p, *p.cursor++);
  }
  uppercase(p.token);
  return TK_WORD;
}

static int32_t readNumber(ParserState &p) {
  while (charClass(uint8_t(*p.cursor)) == CC_DIGIT) {
    if (p.tokenLength == MAX_DIGITS) return RC_NUMBER_TOO_LONG;
    append(p, *p.cursor++);
  }
  p.number = parseNumber(p.token, PN_SIGN);
  return TK_NUMBER;
}

// A text between `close` characters' partners: a doubled closer stands for
// one. The scan stops at a byte of 13 or less, leaving the cursor on it, so
// an unclosed text never reads past the line end; it is taken as it stands.
// A text longer than the buffer keeps its first 255 characters and reports
// the length 256: every value limit is below that, so an overlong text fails
// its command (a value too long, no such keyword or key) instead of being
// taken, truncated, for the real one.
static int32_t readText(ParserState &p, char close) {
  ++p.cursor;
  for (;;) {
    char c = *p.cursor;
    if (uint8_t(c) <= 13) return TK_STRING;
    ++p.cursor;
    if (c == close) {
      if (*p.cursor != close) return TK_STRING;
      ++p.cursor;
    }
    if (p.tokenLength < MAX_WORD)
      append(p, c);
    else
      p.tokenLength = TOKEN_SIZE;
  }
}

static bool endsSymbols(char n) {
  return uint8_t(n) <= 32 || n == '(' || n == ')' || n == '"' || n == ',' || n == ';' ||
         isWordChar(n);
}

static int32_t readSymbols(ParserState &p) {
  for (;;) {
    if (p.tokenLength == MAX_SYMBOLS) return RC_SYMBOLS_TOO_LONG;
    char c = *p.cursor++;
    append(p, c);
    if (c == ')' || c == ',' || endsSymbols(*p.cursor)) return TK_SYMBOLS;
  }
}

int32_t nextToken(ParserState &p) {
  if (!skipBlanks(p)) return TK_END;
  p.tokenLength = 0;
  p.token[0] = 0;
  char c = *p.cursor;
  switch (charClass(uint8_t(c))) {
  case CC_LETTER: return readWord(p);
  case CC_DIGIT: return readNumber(p);
  default:
    if (c == '"') return readText(p, '"');
    if (c == '(') return readText(p, ')');
    return readSymbols(p);
  }
}

// Wraps like the platform's 32-bit arithmetic, computed unsigned so that it
// is defined behaviour.
int32_t parseNumber(const char *text, int flags) {
  while (*text == ' ')
    ++text;
  bool negative = false;
  if (flags & PN_SIGN) {
    if (*text == '+') {
      ++text;
    } else if (*text == '-') {
      negative = true;
      ++text;
    }
  }
  uint32_t value = 0;
  for (; charClass(uint8_t(*text)) == CC_DIGIT; ++text)
    value = value * 10 + uint32_t(*text - '0');
  if (negative) value = 0u - value;
  return int32_t(value);
}

int lookupName(const ParserState &p, const NameSlot *table, int slotSize) {
  const char *slot = table[0];
  for (int position = 1; slot[0] != 0; ++position, slot += slotSize) {
    int i = 0;
    while (slot[i] == p.token[i] && slot[i] != 0)
      ++i;
    if (slot[i] == p.token[i]) return position;
  }
  return 0;
}

} // namespace ombrix
