// The parameter parser: keyword and positional passes against descriptor
// tables, with every error code.
#include "harness.h"

#include "script/params.h"

#include <cstring>

using namespace ombrix;

namespace {

// Runs parseParams on small descriptor tables and checks its return code, the text and number it
// stores and the PF_GIVEN bit. Table owns the buffers its descriptors point to and starts each of
// its parses with a zeroed ParserState. The keyword suites share one test body over FIND-like and
// OPEN-like tables, while the positional suite puts two positional entries ahead of a keyword.
// Single tests cover what is left behind after an error, stale flags, an empty table and bare
// keywords.
class ParamsLine : public Desk {};

// FIND's and OPEN's shapes, with buffers of their own.
struct Table {
  // Zeroed, so a value that was never stored compares equal to "". A row has room for the longest
  // limit used here, 128, plus the terminator.
  char values[4][260] = {};
  // One more than the rows of values: the last descriptor stays zeroed and ends the table, so a
  // Table takes at most four entries.
  ParamDescriptor d[5] = {};

  Table(std::initializer_list<ParamDescriptor> entries) {
    int i = 0;
    for (auto e : entries) {
      // Points into this very object. A copied Table would still write to the source's rows, so
      // the factories return a braced list, which builds the result in place.
      e.text = values[i];
      d[i++] = e;
    }
  }
  int32_t parse(const std::string &text) {
    // The member keeps the line's bytes alive after the call, until the next parse.
    keep = text;
    ombrix::ParserState p{};
    return parseParams(p, keep.c_str(), d);
  }
  bool given(int i) const { return d[i].flags & PF_GIVEN; }
  std::string keep;
};

Table findTable() {
  return {{PT_TEXT, PK_KEYWORD, 0, "TITLE", 128, nullptr, 0},
          {PT_TEXT, PK_KEYWORD, 0, "CLASS", 64, nullptr, 0}};
}
Table openTable() {
  return {{PT_TEXT, PK_KEYWORD, 0, "PROGRAM", 128, nullptr, 0},
          {PT_TEXT, PK_KEYWORD, 0, "PARAM", 128, nullptr, 0},
          {PT_TEXT, PK_KEYWORD, 0, "DIRECTORY", 128, nullptr, 0}};
}

struct KeywordCase {
  bool open;
  std::string text;
  int32_t result;
  std::vector<std::string> values; // "" where not given
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KeywordCase. It shows a case by its line alone.
void PrintTo(const KeywordCase &c, std::ostream *out) { *out << ::testing::PrintToString(c.text); }

class Keywords : public Desk, public ::testing::WithParamInterface<KeywordCase> {};

TEST_P(Keywords, StoresOrFails) {
  const auto &c = GetParam();
  Table t = c.open ? openTable() : findTable();
  EXPECT_EQ(t.parse(c.text), c.result) << c.text;
  // After an error the buffers are not compared, since values stored before the failure stay in
  // place.
  if (c.result != 0) return;
  for (size_t i = 0; i < c.values.size(); ++i) {
    EXPECT_EQ(t.values[i], c.values[i]) << i;
    // An expected "" covers both an absent keyword and an empty value such as TITLE(), so the
    // given bit is checked only for text.
    if (!c.values[i].empty()) {
      EXPECT_TRUE(t.given(int(i))) << i;
    }
  }
}

// Each pair is one value exactly at the limit of TITLE (128) or CLASS (64) and one a single
// character over it.
const std::string t128(128, 't'), t129(129, 't'), c64(64, 'c'), c65(65, 'c');

// A doubled closing bracket inside a value stands for one, so TITLE(a))b) yields a)b, and the end
// of the line closes an open value. Keywords may be shortened, quoted or bracketed.
INSTANTIATE_TEST_SUITE_P(
    Find, Keywords,
    ::testing::Values(
        KeywordCase{false, " TITLE(Untitled) CLASS(Editor)", 0, {"Untitled", "Editor"}},
        KeywordCase{false, " CLASS(Editor) TITLE(Untitled)", 0, {"Untitled", "Editor"}},
        KeywordCase{false, " T(Untitled)", 0, {"Untitled", ""}},
        KeywordCase{false, " title(Mixed Case)", 0, {"Mixed Case", ""}},
        KeywordCase{false, " TITLE (spaced)", 0, {"spaced", ""}},
        KeywordCase{false, " TITLE(a)CLASS(b)", 0, {"a", "b"}},
        KeywordCase{false, " TITLE()", 0, {"", ""}}, KeywordCase{false, "", 0, {"", ""}},
        KeywordCase{false, "   ", 0, {"", ""}},
        KeywordCase{false, " \"TITLE\"(quoted)", 0, {"quoted", ""}},
        KeywordCase{false, " (TI)(bracketed)", 0, {"bracketed", ""}},
        KeywordCase{false, " TITLE(" + t128 + ")", 0, {t128, ""}},
        KeywordCase{false, " CLASS(" + c64 + ")", 0, {"", c64}},
        KeywordCase{false, " TITLE(a))b)", 0, {"a)b", ""}},
        KeywordCase{false, " TITLE(open", 0, {"open", ""}}));

// Duplicates are judged after a short form is resolved, so TITLE(a) T(b) counts as two TITLEs.
// Quoted text keeps its case, which is why "title" does not match although plain title does.
INSTANTIATE_TEST_SUITE_P(
    FindErrors, Keywords,
    ::testing::Values(KeywordCase{false, " TITLE Untitled", RC_KEYWORD_WITHOUT_VALUE, {}},
                      KeywordCase{false, " TITLE", RC_KEYWORD_WITHOUT_VALUE, {}},
                      KeywordCase{false, " TITLE(a) TITLE(b)", RC_DUPLICATE_PARAMETER, {}},
                      KeywordCase{false, " TITLE(a) T(b)", RC_DUPLICATE_PARAMETER, {}},
                      KeywordCase{false, " TITLEBAR(x)", RC_UNKNOWN_KEYWORD, {}},
                      KeywordCase{false, " \"\"", RC_AMBIGUOUS_KEYWORD, {}},
                      KeywordCase{false, " ,", RC_UNKNOWN_KEYWORD, {}},
                      KeywordCase{false, " 12", RC_UNKNOWN_KEYWORD, {}},
                      KeywordCase{false, " \"title\"(x)", RC_UNKNOWN_KEYWORD, {}},
                      KeywordCase{false, " TITLE(" + t129 + ")", RC_VALUE_TOO_LONG, {}},
                      KeywordCase{false, " CLASS(" + c65 + ")", RC_VALUE_TOO_LONG, {}},
                      KeywordCase{
                          false, " TITLE(" + std::string(400, 'x') + ")", RC_VALUE_TOO_LONG, {}},
                      KeywordCase{false, " " + std::string(256, 'T'), RC_UNKNOWN_KEYWORD, {}},
                      KeywordCase{false, " 1234567890", RC_UNKNOWN_KEYWORD, {}},
                      KeywordCase{false, " " + std::string(31, '='), RC_UNKNOWN_KEYWORD, {}},
                      KeywordCase{false, " TITLE(a) ==", RC_UNKNOWN_KEYWORD, {}}));

// P fits both PROGRAM and PARAM and is ambiguous; the second letter settles it, while D already
// fits DIRECTORY alone.
INSTANTIATE_TEST_SUITE_P(Open, Keywords,
                         ::testing::Values(KeywordCase{true, " P(x)", RC_AMBIGUOUS_KEYWORD, {}},
                                           KeywordCase{true, " PR(x)", 0, {"x", "", ""}},
                                           KeywordCase{true, " PA(x)", 0, {"", "x", ""}},
                                           KeywordCase{true, " D(x)", 0, {"", "", "x"}},
                                           KeywordCase{true,
                                                       " pr(editor.exe) pa(notes.txt) d(D:\\work)",
                                                       0,
                                                       {"editor.exe", "notes.txt", "D:\\work"}},
                                           KeywordCase{
                                               true, " PROGRAMS(x)", RC_UNKNOWN_KEYWORD, {}}));

// A failed parse does not roll back, so the return code has to be checked before any value is
// used.
TEST_F(ParamsLine, ValuesStoredBeforeAnErrorStay) {
  Table t = findTable();
  EXPECT_EQ(t.parse(" TITLE(kept) NOPE(x)"), RC_UNKNOWN_KEYWORD);
  EXPECT_STREQ(t.values[0], "kept");
}

TEST_F(ParamsLine, GivenBitsAreClearedAtTheStart) {
  Table t = findTable();
  // A bit left from an earlier parse would make the single TITLE look like a repeat; the result 0
  // shows that it was dropped first.
  t.d[0].flags = PF_GIVEN;
  EXPECT_EQ(t.parse(" TITLE(x)"), 0);
}

TEST_F(ParamsLine, EmptyTableAcceptsOnlyAnEmptyLine) {
  // A single zeroed descriptor is a table with no entries.
  ParamDescriptor end[1] = {};
  ParserState p{};
  EXPECT_EQ(parseParams(p, "", end), 0);
  EXPECT_EQ(parseParams(p, " X(1)", end), RC_UNKNOWN_KEYWORD);
}

TEST_F(ParamsLine, BareKeywordsTakeNoValueAndMayRepeat) {
  Table t = {{PT_TEXT, PK_BARE, 0, "QUIET", 0, nullptr, 0},
             {PT_TEXT, PK_KEYWORD, 0, "NAME", 20, nullptr, 0}};
  // Q is short for QUIET, so the bare keyword occurs twice without a duplicate error. It does not
  // set PF_GIVEN either, as the next check shows.
  EXPECT_EQ(t.parse(" QUIET NAME(x) Q"), 0);
  EXPECT_FALSE(t.given(0));
  EXPECT_STREQ(t.values[1], "x");
}

// The positional pass: plain values in table order before any keyword.
struct PositionalCase {
  // The fields first and second are compared only when result is 0; error cases fill them with
  // placeholders.
  std::string text;
  int32_t result;
  std::string first;
  int32_t second;
};
void PrintTo(const PositionalCase &c, std::ostream *out) {
  *out << ::testing::PrintToString(c.text);
}

class Positional : public Desk, public ::testing::WithParamInterface<PositionalCase> {};

TEST_P(Positional, ReadsInTableOrder) {
  const auto &c = GetParam();
  // Table order decides what each plain value means: the first is text of at most 8 characters,
  // the second a number, and keywords follow.
  Table t = {{PT_TEXT, PK_POSITIONAL, 0, "NAME", 8, nullptr, 0},
             {PT_NUMBER, PK_POSITIONAL, 0, "COUNT", 0, nullptr, 0},
             {PT_TEXT, PK_KEYWORD, 0, "MODE", 8, nullptr, 0}};
  EXPECT_EQ(t.parse(c.text), c.result) << c.text;
  if (c.result != 0) return;
  EXPECT_EQ(t.values[0], c.first);
  EXPECT_EQ(t.d[1].number, c.second);
  // The number starts at 0, so for the line ending in 0 only the given bit proves that it was
  // read.
  EXPECT_TRUE(t.given(0) && t.given(1));
}

// Unquoted alpha is stored as ALPHA, while quoted or bracketed text keeps its case. A number where
// text is due, or a word where the number is due, is a type error, but a bracketed value in the
// number's place counts as missing. The nine letters of ninechars exceed the limit of 8. Once both
// positionals are read, a further word such as b is looked up as a keyword.
INSTANTIATE_TEST_SUITE_P(
    Passes, Positional,
    ::testing::Values(PositionalCase{" alpha 42", 0, "ALPHA", 42},
                      PositionalCase{" \"Mixed\" 7 MODE(fast)", 0, "Mixed", 7},
                      PositionalCase{" (a b) 0", 0, "a b", 0},
                      PositionalCase{"", RC_POSITIONAL_MISSING, "", 0},
                      PositionalCase{" alpha", RC_POSITIONAL_MISSING, "", 0},
                      PositionalCase{" alpha (x)", RC_POSITIONAL_MISSING, "", 0},
                      PositionalCase{" MODE(x) 1", RC_POSITIONAL_MISSING, "", 0},
                      PositionalCase{" 5 5", RC_POSITIONAL_TYPE, "", 0},
                      PositionalCase{" alpha beta", RC_POSITIONAL_TYPE, "", 0},
                      PositionalCase{" ninechars 1", RC_VALUE_TOO_LONG, "", 0},
                      PositionalCase{" a 1 MODE(x) MODE(y)", RC_DUPLICATE_PARAMETER, "", 0},
                      PositionalCase{" a 1 b", RC_UNKNOWN_KEYWORD, "", 0}));

} // namespace
