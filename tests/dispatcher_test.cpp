// The dispatcher: comment and empty lines, carriage returns, command words,
// WAIT and TYPEDELAY numbers, SHOW and KEY.
#include "harness.h"

#include <cstring>

namespace {

// Runs single lines through the library and checks the result together with the log of desktop
// calls the line caused. Lines that need one call and no window go as table rows through Dispatch
// and its one test body. Dispatcher serves the tests that need a window handle, the caller's own
// buffer or several calls in a row, clearing the log between steps where only the later calls
// count.
class Dispatcher : public Desk {};

struct LineCase {
  std::string line;
  OmbrixResult result;
  Lines log;
};
// Found by GoogleTest through the argument's type; a failure then shows the line with its control
// bytes escaped.
void PrintTo(const LineCase &c, std::ostream *out) { *out << ::testing::PrintToString(c.line); }

class Dispatch : public Desk, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Dispatch, ResultAndEffects) {
  EXPECT_EQ(run(GetParam().line), GetParam().result);
  EXPECT_EQ(log, GetParam().log);
}

// Expecting an empty log also proves that the line made no logged call, not even a Sleep of 0.
const Lines none;

// Byte 26 ends a line just as 0 and 13 do, so the TYPE behind it must not run.
INSTANTIATE_TEST_SUITE_P(
    NothingToRun, Dispatch,
    ::testing::Values(LineCase{"", 0, none}, LineCase{"    ", 0, none},
                      LineCase{"* a comment", 0, none}, LineCase{"   *TYPE x", 0, none},
                      LineCase{"\x1a"
                               "TYPE x",
                               0, none},
                      LineCase{"  \x1a", 0, none}, LineCase{"\r\nTYPE x", 0, none},
                      LineCase{"KEY anything <at all>", 0, none}, LineCase{"key", 0, none}));

// A quoted or bracketed TYPE gives the same token text as the bare word, so matching the text
// alone is not enough. Digits continue a word, which makes WAIT5 one name, and a tab is no blank.
// The 256 letters are one more than MAX_WORD.
INSTANTIATE_TEST_SUITE_P(UnknownCommands, Dispatch,
                         ::testing::Values(LineCase{"TYPEX x", RC_UNKNOWN_COMMAND, none},
                                           LineCase{"TYP x", RC_UNKNOWN_COMMAND, none},
                                           LineCase{"WAIT5", RC_UNKNOWN_COMMAND, none},
                                           LineCase{"5 WAIT", RC_UNKNOWN_COMMAND, none},
                                           LineCase{"\"TYPE\" x", RC_UNKNOWN_COMMAND, none},
                                           LineCase{"(TYPE) x", RC_UNKNOWN_COMMAND, none},
                                           LineCase{"\tTYPE x", RC_UNKNOWN_COMMAND, none},
                                           LineCase{"== TYPE", RC_UNKNOWN_COMMAND, none},
                                           LineCase{std::string(256, 'W'), RC_UNKNOWN_COMMAND,
                                                    none},
                                           LineCase{"\xc4TYPE", RC_UNKNOWN_COMMAND, none}));

// Digits are read up to the first other character, so "250ms" gives 250, while a tab before them
// gives 0. Values wrap at 32 bits: 4294967295 becomes -1 and 2147483648 the lowest int32_t, and a
// negative wait sleeps 0.
INSTANTIATE_TEST_SUITE_P(
    Wait, Dispatch,
    ::testing::Values(LineCase{"WAIT 250ms", 0, {"Sleep 250"}},
                      LineCase{"wait 250", 0, {"Sleep 250"}}, LineCase{"WAIT", 0, {"Sleep 0"}},
                      LineCase{"WAIT soon", 0, {"Sleep 0"}}, LineCase{"WAIT +40", 0, {"Sleep 40"}},
                      LineCase{"WAIT\t250", 0, {"Sleep 0"}}, LineCase{"WAIT -1", 0, {"Sleep 0"}},
                      LineCase{"WAIT 4294967295", 0, {"Sleep 0"}},
                      LineCase{"WAIT 2147483648", 0, {"Sleep 0"}},
                      LineCase{"WAIT 60000", 0, {"Sleep 60000"}},
                      LineCase{"WAIT 100\r\nTYPE x", 0, {"Sleep 100"}}));

INSTANTIATE_TEST_SUITE_P(
    Show, Dispatch,
    ::testing::Values(
        LineCase{"SHOW", 0, {"SetForegroundWindow 0x00000000", "SetFocus 0x00000000"}},
        LineCase{
            "show me (the) window", 0, {"SetForegroundWindow 0x00000000", "SetFocus 0x00000000"}}));

TEST_F(Dispatcher, ShowActsOnTheWindowPassedIn) {
  EXPECT_EQ(run("SHOW", 0x1234), 0);
  EXPECT_EQ(log, (Lines{"SetForegroundWindow 0x00001234", "SetFocus 0x00001234"}));
}

TEST_F(Dispatcher, CarriageReturnIsCutInTheCallersBuffer) {
  char line[] = "WAIT 100\r\nTYPE x";
  EXPECT_EQ(ombrixText(nullptr, line), 0);
  // Comparing the whole array, not a C string, also checks that the bytes behind the cut are
  // untouched.
  EXPECT_EQ(std::memcmp(line, "WAIT 100\0\nTYPE x", sizeof line), 0);
  char only[] = "a\rb\rc";
  ombrixText(nullptr, only);
  EXPECT_EQ(std::memcmp(only, "a\0b\rc", sizeof only), 0); // the first one only
}

TEST_F(Dispatcher, NullLineRunsAsEmpty) { EXPECT_EQ(ombrixText(nullptr, nullptr), 0); }

// The delay outlives the call that sets it. The first check needs it at its start value, so a
// TYPEDELAY run by another test must not leak into this one.
TEST_F(Dispatcher, TypeDelayHoldsForLaterCalls) {
  run("TYPE a");
  EXPECT_EQ(only("Sleep"), (Lines{"Sleep 10"})); // the start value
  log.clear();
  EXPECT_EQ(run("TYPEDELAY 0 and the rest"), 0);
  EXPECT_TRUE(log.empty());
  run("TYPE a");
  run("TYPE b");
  EXPECT_EQ(only("Sleep"), (Lines{"Sleep 0", "Sleep 0"}));
  log.clear();
  run("typedelay 25");
  run("TYPE c");
  EXPECT_EQ(only("Sleep"), (Lines{"Sleep 25"}));
}

// 4294967295 wraps to -1, so both lines set a negative delay. Each of the two characters still
// makes its Sleep call, with 0.
TEST_F(Dispatcher, NegativeTypeDelayMeansNoPause) {
  for (const char *line : {"TYPEDELAY -5", "TYPEDELAY 4294967295"}) {
    log.clear();
    run(line);
    run("TYPE ab");
    EXPECT_EQ(only("Sleep"), (Lines{"Sleep 0", "Sleep 0"})) << line;
  }
}

} // namespace
