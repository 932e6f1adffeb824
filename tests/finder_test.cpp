// FIND on the simulated desktop: prefix matches in any ASCII case, the
// retries on the virtual clock, CLASS kept but not matched.
#include "harness.h"

#include <algorithm>
#include <cstdio>

using namespace ombrix;

namespace {

// Runs FIND against simulated windows and reads from the log how many enumerations, title reads
// and pauses each line took. A match returns the window's handle at once; without one, FIND
// enumerates again after each pause of 100 ms on the virtual clock, 60 times in all. Handles
// follow the order of adding, so the two windows of SetUp are 0x1001 and 0x1002, and a test's own
// window is 0x1003.
class Find : public Desk {
protected:
  void SetUp() override {
    Desk::SetUp();
    simulated::addWindow("Calculator", 0);
    editor = simulated::addWindow("Untitled - Editor", 0);
  }
  size_t count(const std::string &operation) const { return only(operation).size(); }
  uint32_t editor = 0;
};

TEST_F(Find, PrefixInAnyCaseFindsTheFirstMatch) {
  struct Case {
    const char *line;
    uint32_t found;
  } cases[] = {
      {"FIND TITLE(untitled)", 0x1002},
      {"FIND TITLE(Untitled - Editor)", 0x1002},
      {"find t(UNTITLED - e)", 0x1002},
      {"FIND TITLE(calc)", 0x1001},
      {"FIND TITLE(Untitled) CLASS(Notepad)", 0x1002},
      {"FIND CLASS(x) TITLE(c)", 0x1001},
  };
  for (const auto &c : cases) {
    log.clear();
    EXPECT_EQ(uint32_t(run(c.line)), c.found) << c.line;
    EXPECT_EQ(count("EnumWindows"), 1u) << c.line;
    EXPECT_EQ(count("Sleep"), 0u) << c.line;
    // The enumeration stopped at the window found.
    char last[32];
    std::snprintf(last, sizeof last, "GetWindowTextA 0x%08X ", c.found);
    // With position 0, rfind can match only at the beginning, so this is a "starts with" test.
    EXPECT_EQ(log.back().rfind(last, 0), 0u) << c.line;
  }
}

// A title must begin with the text: "Editor" stands too late in it, and "Untitled - Editor 2" is
// longer than the title. An empty or absent TITLE matches no window rather than all, and the
// handle passed in is not returned instead.
TEST_F(Find, NoMatchMakesSixtyAttemptsAndSixtyPauses) {
  for (const char *line : {"FIND TITLE(Editor)", "FIND TITLE(Untitled - Editor 2)", "FIND",
                           "FIND TITLE()", "FIND CLASS(Untitled)"}) {
    log.clear();
    uint64_t start = simulated::clock();
    EXPECT_EQ(run(line, 0x1002), 0) << line;
    EXPECT_EQ(count("EnumWindows"), 60u) << line;
    EXPECT_EQ(only("Sleep"), Lines(60, "Sleep 100")) << line;
    EXPECT_EQ(simulated::clock() - start, 6000u) << line;
  }
}

TEST_F(Find, EmptyTitleReadsNoWindowText) {
  run("FIND TITLE()");
  EXPECT_EQ(count("GetWindowTextA"), 0u);
}

TEST_F(Find, TitlesAreReadUpToTheEnumerationsStop) {
  run("FIND TITLE(calc)");
  EXPECT_EQ(log, (Lines{"EnumWindows", "GetWindowTextA 0x00001001 \"Calculator\""}));
}

TEST_F(Find, WindowAppearingLaterIsFoundByTheNextAttempt) {
  // The second argument is the virtual time in milliseconds at which the window appears.
  uint32_t late = simulated::addWindow("Report 2026", 3000);
  EXPECT_EQ(uint32_t(run("FIND TITLE(report)")), late);
  EXPECT_EQ(count("EnumWindows"), 31u); // attempts at 0, 100, ..., 3000 ms
  EXPECT_EQ(count("Sleep"), 30u);
  EXPECT_EQ(simulated::clock(), 3000u);
}

// 0xC9 is the capital of 0xE9 in Latin-1, yet only the ASCII letter T is matched in either case.
TEST_F(Find, NonAsciiBytesMatchOnlyThemselves) {
  uint32_t accented = simulated::addWindow("\xe9t\xe9 - Notes", 0);
  EXPECT_EQ(uint32_t(run("FIND TITLE(\xe9T\xc9)")), 0u);
  EXPECT_EQ(uint32_t(run("FIND TITLE(\xe9T\xe9 -)")), accented);
}

TEST_F(Find, LongTitlesAreCutAt254Characters) {
  std::string title(300, 'L');
  simulated::addWindow(title.c_str(), 0);
  EXPECT_NE(run("FIND TITLE(" + std::string(128, 'l') + ")"), 0);
  auto reads = only("GetWindowTextA");
  EXPECT_EQ(reads.back(), "GetWindowTextA 0x00001003 \"" + std::string(254, 'L') + "\"");
}

// The empty string begins both TITLE and CLASS, so it counts two candidates and is ambiguous, not
// unknown.
TEST_F(Find, ParameterErrorsComeBeforeAnyWindowIsExamined) {
  struct Case {
    const char *line;
    OmbrixResult result;
  } cases[] = {{"FIND TITLE", RC_KEYWORD_WITHOUT_VALUE},
               {"FIND X(a)", RC_UNKNOWN_KEYWORD},
               {"FIND TITLE(a) TITLE(a)", RC_DUPLICATE_PARAMETER},
               {"FIND \"\"", RC_AMBIGUOUS_KEYWORD}};
  for (const auto &c : cases) {
    log.clear();
    EXPECT_EQ(run(c.line, 0x1002), c.result) << c.line;
    EXPECT_TRUE(log.empty()) << c.line;
  }
}

} // namespace
