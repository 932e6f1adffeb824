// OPEN on the simulated desktop: the shell call and its three values.
#include "harness.h"

namespace {

// Each test runs whole OPEN lines and then reads the log, where an accepted line leaves exactly
// one ShellExecuteA entry and a rejected one leaves nothing. The log is cleared before the line
// under test, so earlier calls cannot enter the comparison.
class Launch : public Desk {};

TEST_F(Launch, OpenPassesWhatItIsGiven) {
  struct Case {
    std::string line;
    // The arguments keep the order program, parameters, directory whatever the order in the line.
    // They are logged escaped, so the single backslash in D:\work appears doubled here.
    std::string call;
  } cases[] = {
      {"OPEN PROGRAM(editor.exe)", R"(ShellExecuteA "OPEN" "editor.exe" "" "" 1)"},
      {R"(OPEN PR(editor.exe) PA(notes.txt) D(D:\work))",
       R"(ShellExecuteA "OPEN" "editor.exe" "notes.txt" "D:\\work" 1)"},
      {R"(open d(/tmp) program("quoted" (x))))",
       R"x(ShellExecuteA "OPEN" "\"quoted\" (x)" "" "/tmp" 1)x"},
      {"OPEN", R"(ShellExecuteA "OPEN" "" "" "" 1)"},
      {"OPEN PROGRAM(no-such-file.exe)", R"(ShellExecuteA "OPEN" "no-such-file.exe" "" "" 1)"},
      {"OPEN PA(a\x1a\x7f\xff)", R"(ShellExecuteA "OPEN" "" "a\x1A\x7F\xFF" "" 1)"},
  };
  for (const auto &c : cases) {
    log.clear();
    EXPECT_EQ(run(c.line), 0) << c.line;
    EXPECT_EQ(log, Lines{c.call}) << c.line;
  }
}

TEST_F(Launch, OpenStartsNothingOnAnError) {
  // PROGRAM(a) alone would launch, so the last-but-one cases show that the whole line is parsed
  // before the shell call.
  struct Case {
    std::string line;
    OmbrixResult result;
  } cases[] = {{"OPEN P(x)", RC_AMBIGUOUS_KEYWORD},
               {"OPEN PROGRAM(" + std::string(129, 'x') + ")", RC_VALUE_TOO_LONG},
               {"OPEN PROGRAM(a) PROGRAM(b)", RC_DUPLICATE_PARAMETER},
               {"OPEN PROGRAM(a) junk", RC_UNKNOWN_KEYWORD},
               {"OPEN PROGRAM", RC_KEYWORD_WITHOUT_VALUE}};
  for (const auto &c : cases) {
    log.clear();
    EXPECT_EQ(run(c.line), c.result) << c.line;
    EXPECT_TRUE(log.empty()) << c.line;
  }
}

TEST_F(Launch, OpenValuesDoNotOutliveTheLine) {
  run("OPEN PR(first) PA(args) D(dir)");
  log.clear();
  run("OPEN PR(second)");
  EXPECT_EQ(log, Lines{R"(ShellExecuteA "OPEN" "second" "" "" 1)"});
}

} // namespace
