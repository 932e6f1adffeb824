// The tokenizer: token kinds and contents, limits, quoting, symbol runs,
// numbers and the name lookup.
#include "harness.h"

#include "script/tokenizer.h"

using namespace ombrix;

namespace {

// One entry of a tokenizer result. `kind` holds a TK_ value or an RC_ error code, so a line that
// ends in an error fits the same expected list. The defaulted equality is what EXPECT_EQ uses on
// whole vectors.
struct Token {
  int32_t kind;
  std::string text;
  bool operator==(const Token &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Token &t) {
  return out << "{" << std::hex << t.kind << ", \"" << t.text << "\"}";
}

// Every token of `line` up to TK_END or the first error.
std::vector<Token> tokens(const std::string &line) {
  // `p.cursor` points into this copy, so it must stay unchanged while the loop below runs.
  static std::string keep;
  keep = line;
  ParserState p{};
  p.cursor = keep.c_str();
  std::vector<Token> all;
  // A tokenizer that stopped advancing would end here after 100 tokens and fail the comparison
  // instead of hanging the run.
  for (int guard = 0; guard < 100; ++guard) {
    int32_t kind = nextToken(p);
    if (kind == TK_END) break;
    // Built from `tokenLength`, not from the terminating zero, so a wrong length fails the case
    // even when the characters are right.
    all.push_back({kind, std::string(p.token, size_t(p.tokenLength))});
    // Error codes compare greater than TK_STRING. The error is recorded first with what was read,
    // then ends the line: 256 letters give the single entry {RC_WORD_TOO_LONG, 255 letters}.
    if (kind > TK_STRING) break;
  }
  // The cursor may rest on the terminating zero but never pass it.
  EXPECT_LE(p.cursor, keep.c_str() + keep.size());
  return all;
}

struct TokenCase {
  std::string line;
  std::vector<Token> expected;
};
void PrintTo(const TokenCase &c, std::ostream *out) { *out << ::testing::PrintToString(c.line); }

class Tokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokens, CutsAsExpected) { EXPECT_EQ(tokens(GetParam().line), GetParam().expected); }

// The longest word and the longest symbol run that the Limits cases accept; words come back in
// upper case, hence the second string.
const std::string s255(255, 'a'), S255(255, 'A'), eq30(30, '=');

// Doubling the closing delimiter puts it into the text: in `(a))b)` the `))` yields one `)` and
// the last bracket closes. The byte 0x1A ends the line between tokens but is ordinary content
// inside quotes. Symbol runs depend on order: `;=` is one token, `=;` is two.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Tokens,
    ::testing::Values(
        TokenCase{"abc123def", {{TK_WORD, "ABC123DEF"}}},
        TokenCase{"12ab", {{TK_NUMBER, "12"}, {TK_WORD, "AB"}}},
        TokenCase{"-5", {{TK_SYMBOLS, "-"}, {TK_NUMBER, "5"}}},
        TokenCase{"\"say \"\"hi\"\"\"", {{TK_STRING, "say \"hi\""}}},
        TokenCase{"(a))b)", {{TK_STRING, "a)b"}}}, TokenCase{"(a\"b\")", {{TK_STRING, "a\"b\""}}},
        TokenCase{"(a(b)", {{TK_STRING, "a(b"}}}, TokenCase{"\"a(b)\"", {{TK_STRING, "a(b)"}}},
        TokenCase{"\"a\x1a"
                  "b\"",
                  {{TK_STRING, "a\x1a"
                               "b"}}},
        TokenCase{",,", {{TK_SYMBOLS, ","}, {TK_SYMBOLS, ","}}},
        TokenCase{"+-*/", {{TK_SYMBOLS, "+-*/"}}},
        TokenCase{"=;", {{TK_SYMBOLS, "="}, {TK_SYMBOLS, ";"}}},
        TokenCase{";=x", {{TK_SYMBOLS, ";="}, {TK_WORD, "X"}}},
        TokenCase{"=)", {{TK_SYMBOLS, "="}, {TK_SYMBOLS, ")"}}},
        TokenCase{"a=(b)", {{TK_WORD, "A"}, {TK_SYMBOLS, "="}, {TK_STRING, "b"}}},
        TokenCase{"\t", {{TK_SYMBOLS, "\t"}}}, TokenCase{"\n", {{TK_SYMBOLS, "\n"}}},
        TokenCase{"\xc8\xc9 x", {{TK_SYMBOLS, "\xc8\xc9"}, {TK_WORD, "X"}}}, TokenCase{"   ", {}},
        TokenCase{"\x1a"
                  "abc",
                  {}},
        TokenCase{"ab\rcd", {{TK_WORD, "AB"}}}, TokenCase{"  x  ", {{TK_WORD, "X"}}}));

// A token over its limit returns the error code and keeps the part that fitted. Nine digits are
// the most a number may have, so 999999999 still fits an int32_t.
INSTANTIATE_TEST_SUITE_P(Limits, Tokens,
                         ::testing::Values(TokenCase{s255, {{TK_WORD, S255}}},
                                           TokenCase{s255 + "a", {{RC_WORD_TOO_LONG, s255}}},
                                           TokenCase{"123456789", {{TK_NUMBER, "123456789"}}},
                                           TokenCase{"1234567890",
                                                     {{RC_NUMBER_TOO_LONG, "123456789"}}},
                                           TokenCase{eq30, {{TK_SYMBOLS, eq30}}},
                                           TokenCase{eq30 + "=", {{RC_SYMBOLS_TOO_LONG, eq30}}},
                                           TokenCase{"\"" + s255 + "\"", {{TK_STRING, s255}}}));

// An unclosed text stops at the first byte of 13 or less, never beyond the
// line end, and keeps what it read.
INSTANTIATE_TEST_SUITE_P(
    Unclosed, Tokens,
    ::testing::Values(
        TokenCase{"\"abc", {{TK_STRING, "abc"}}}, TokenCase{"(abc", {{TK_STRING, "abc"}}},
        TokenCase{"(ab\tc)",
                  {{TK_STRING, "ab"}, {TK_SYMBOLS, "\t"}, {TK_WORD, "C"}, {TK_SYMBOLS, ")"}}},
        TokenCase{"(ab\rc)", {{TK_STRING, "ab"}}}, TokenCase{"\"", {{TK_STRING, ""}}}));

TEST(Tokenizer, OverlongTextKeepsTheBufferAndReportsMoreThanItHolds) {
  std::string line = "(" + std::string(300, 'x') + ") y";
  ParserState p{};
  p.cursor = line.c_str();
  EXPECT_EQ(nextToken(p), TK_STRING);
  // One more than the 255 characters stored. The kind is still TK_STRING, so this length is what
  // shows that the text was cut, and it must not be taken as the count of stored characters.
  EXPECT_EQ(p.tokenLength, 256);
  EXPECT_EQ(std::string(p.token), std::string(255, 'x'));
  EXPECT_EQ(nextToken(p), TK_WORD); // the scan went on to the closing bracket
  EXPECT_STREQ(p.token, "Y");
}

TEST(Tokenizer, EndLeavesTokenAndCursorAlone) {
  std::string line = "ab   ";
  ParserState p{};
  p.cursor = line.c_str();
  ASSERT_EQ(nextToken(p), TK_WORD);
  EXPECT_EQ(nextToken(p), TK_END);
  EXPECT_STREQ(p.token, "AB");
  EXPECT_EQ(p.tokenLength, 2);
  // The trailing blanks were skipped, so the cursor stands on the terminating zero.
  EXPECT_EQ(*p.cursor, 0);
}

TEST(Tokenizer, NumberTokenCarriesItsValue) {
  std::string line = "007";
  ParserState p{};
  p.cursor = line.c_str();
  ASSERT_EQ(nextToken(p), TK_NUMBER);
  EXPECT_EQ(p.number, 7);
}

// Blanks may precede the sign, but a tab may not, and the first digit must follow the sign
// directly. Larger values wrap modulo 2^32: 2147483648 becomes INT32_MIN, 4294967295 becomes -1
// and 4294967296 becomes 0.
TEST(ParseNumber, ReadsSignsDigitsAndWraps) {
  struct Case {
    const char *text;
    int32_t value;
  } cases[] = {
      {"  -42x", -42},
      {"+40", 40},
      {"250ms", 250},
      {"soon", 0},
      {"", 0},
      {"- 5", 0},
      {"--5", 0},
      {"\t250", 0},
      {"2147483647", 2147483647},
      {"2147483648", INT32_MIN},
      {"4294967295", -1},
      {"4294967296", 0},
      {"-2147483648", INT32_MIN},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parseNumber(c.text, PN_SIGN), c.value) << c.text;
  // Without PN_SIGN the minus is simply a character that is no digit, so nothing is read.
  EXPECT_EQ(parseNumber("-5", 0), 0);
}

TEST(CharClass, DigitsLettersAndEverythingElse) {
  for (int c = 0; c < 256; ++c) {
    uint8_t expected = (c >= '0' && c <= '9')                               ? CC_DIGIT
                       : ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ? CC_LETTER
                                                                            : CC_OTHER;
    EXPECT_EQ(charClass(uint8_t(c)), expected) << c;
  }
}

TEST(Tokenizer, LookupNameMatchesWholeNamesOnly) {
  // The empty name closes the table and is no entry: looking up "" gives 0. Positions count from
  // 1, which leaves 0 for no match.
  static constexpr NameSlot table[] = {"OPEN", "FIND", "TYPE", "KEY", "TYPEDELAY", ""};
  struct Case {
    const char *word;
    int position;
  } cases[] = {{"TYPE", 3}, {"TYPEDELAY", 5}, {"TYP", 0}, {"TYPEX", 0},
               {"OPEN", 1}, {"", 0},          {"type", 0}};
  ParserState p{};
  for (const auto &c : cases) {
    // The lookup takes its word from the token buffer, so the test fills that directly instead of
    // running `nextToken`.
    std::snprintf(p.token, sizeof p.token, "%s", c.word);
    EXPECT_EQ(lookupName(p, table, NAME_SLOT), c.position) << c.word;
  }
}

} // namespace
