// ombrix-run as a user runs it: dry-run output, targets, stops and messages.
#include <gtest/gtest.h>

#include "process.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each test starts the built ombrix-run through a shell and compares its exit status, standard
// output and standard error with exact text. The fixture gives a test its own directory, writes
// scripts there and passes their paths on the command line, with --dry-run turning desktop calls
// into log lines that can be compared. The expected statuses are 0 for a script that ran through,
// 1 for one that a line stopped or failed, and 2 for bad usage, an unreadable script or lost
// output.
class Runner : public ::testing::Test {
protected:
  fs::path dir;
  void SetUp() override {
    // Process id and test name together keep tests apart when several test processes run at once.
    dir = fs::temp_directory_path() /
          ("ombrix-runner-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Binary mode keeps carriage returns and NUL bytes as given. The temporary stream closes at the
  // end of its statement, so the file is complete before its path is returned; writing the same
  // name again replaces the content.
  fs::path script(const std::string &content, const std::string &name = "s.ombrix") {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }
  // Both strings become shell text: titles with spaces need quotes, a redirection inside
  // `arguments` takes precedence over runShell's own, and `input` may be anything that can follow
  // "<".
  Outcome run(const std::string &arguments, const std::string &input = "/dev/null") {
    return runShell(std::string(OMBRIX_RUN) + " " + arguments, input);
  }
};

TEST_F(Runner, DryRunOfTheExamplePrintsLogAndResults) {
  // The log shows the search for the window: looks at 0 and 100 ms find nothing, and the third, at
  // 200 ms, finds the window given with @150.
  Outcome r = run("--dry-run --window 'Untitled - Editor@150' " OMBRIX_SOURCE_DIR
                  "/examples/letter.ombrix");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string expectedStart = "result 0x00000000\n"
                              "ShellExecuteA \"OPEN\" \"editor.exe\" \"letter.txt\" \"\" 1\n"
                              "result 0x00000000\n"
                              "EnumWindows\nSleep 100\nEnumWindows\nSleep 100\nEnumWindows\n"
                              "GetWindowTextA 0x00001001 \"Untitled - Editor\"\n"
                              "result 0x00001001\n"
                              "SetForegroundWindow 0x00001001\nSetFocus 0x00001001\n"
                              "keybd_event 0x10 down\nkeybd_event 0x44 down\n";
  EXPECT_EQ(r.out.substr(0, expectedStart.size()), expectedStart);
  std::string expectedEnd = "Sleep 500\nresult 0x00000000\n"
                            "SetForegroundWindow 0x00001001\nSetFocus 0x00001001\n"
                            "keybd_event 0x11 down\nOutputDebugStringA \"push 11\"\n"
                            "OutputDebugStringA \"\\n\"\nSleep 10\n"
                            "keybd_event 0x53 down\nkeybd_event 0x53 up\n"
                            "OutputDebugStringA \"53\"\nOutputDebugStringA \"\\n\"\nSleep 10\n"
                            "keybd_event 0x11 up\nOutputDebugStringA \"pull 11\"\n"
                            "OutputDebugStringA \"\\n\"\nSleep 10\n"
                            "result 0x00000000\n";
  // Must stop the test here: with shorter output the subtraction below would wrap around and
  // substr would throw.
  ASSERT_GE(r.out.size(), expectedEnd.size());
  EXPECT_EQ(r.out.substr(r.out.size() - expectedEnd.size()), expectedEnd);
}

TEST_F(Runner, ErrorLineStopsTheScriptWithItsNameAndText) {
  auto s = script("WAIT 1\nTYPE <FOO>\r\nWAIT 2\n");
  Outcome r = run("--dry-run " + s.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, s.string() + ":2: RC_BAD_KEY_NAME (0x0800000D): TYPE <FOO>\\x0D\n");
  EXPECT_NE(r.out.find("result 0x0800000D RC_BAD_KEY_NAME\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Sleep 2"), std::string::npos);

  // With --keep-going the line after the error runs too, but the status still reports the failure.
  r = run("--dry-run --keep-going " + s.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Sleep 2"), std::string::npos);
}

TEST_F(Runner, FindWithoutAWindowStopsTheScript) {
  auto s = script("FIND TITLE(nothing)\nTYPE x\n");
  Outcome r = run("--dry-run " + s.string());
  // FIND returns 0 here, which is no RC_ code, yet the runner has to stop: the TYPE below it would
  // otherwise press keys without the intended window.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, s.string() + ":1: no window found: FIND TITLE(nothing)\n");
  EXPECT_EQ(r.out.find("keybd_event"), std::string::npos);
}

TEST_F(Runner, TargetIsTheFirstLinesAndFindsHandleTheNext) {
  auto s = script("SHOW\nFIND TITLE(b)\nSHOW\n");
  // Simulated windows are numbered from 0x1001 in the order given, so b is 0x1002. The first SHOW
  // uses 0x2A from --target, the second the handle FIND returned.
  Outcome r = run("--dry-run --window a --window b --target 0x2A " + s.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SetFocus 0x0000002A\n"), std::string::npos);
  EXPECT_NE(r.out.find("result 0x00001002\nSetForegroundWindow 0x00001002\n"), std::string::npos);
  // Decimal 42 is the same handle as 0x2A. The 31 characters are exactly the first log line with
  // its newline; what FIND does without windows is not looked at.
  EXPECT_EQ(run("--dry-run --target 42 " + s.string()).out.substr(0, 31),
            "SetForegroundWindow 0x0000002A\n");
}

TEST_F(Runner, ReadsStandardInput) {
  auto s = script("WAIT 7\n");
  Outcome r = run("--dry-run -", s.string());
  EXPECT_EQ(r.out, "Sleep 7\nresult 0x00000000\n");
}

TEST_F(Runner, LostOutputIsAFailure) {
  auto s = script("WAIT 7\n");
  // Every write to /dev/full fails for lack of space, so the script itself succeeds and only its
  // log is lost.
  Outcome r = run("--dry-run " + s.string() + " >/dev/full");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos);
}

TEST_F(Runner, UsageAndScriptErrorsExitWithTwo) {
  auto s = script("WAIT 1\n");
  // The length is explicit because a plain C string would end at the NUL: 7 bytes for the first
  // line, 9 for the second.
  std::string nul("WAIT 1\nTYPE a\0b\n", 16);
  auto withNul = script(nul, "nul.ombrix");
  // The handle cases sit at the edges of the number format: 4294967296 is one more than 32 bits
  // hold, and 0x has no digits. An input of "&-" makes the shell text "<&-", which closes standard
  // input, while a directory opens but cannot be read.
  struct Case {
    std::string arguments;
    std::string message;
    std::string input = "/dev/null";
  } cases[] = {
      {"--dry-run", "no script given"},
      {"--frobnicate " + s.string(), "unknown option: --frobnicate"},
      {"--dry-run " + s.string() + " " + s.string(), "only one script at a time"},
      {"--dry-run --target zz " + s.string(), "--target: not a window handle: zz"},
      {"--dry-run --target 4294967296 " + s.string(), "not a window handle: 4294967296"},
      {"--dry-run --target -1 " + s.string(), "not a window handle: -1"},
      {"--dry-run --target 0x " + s.string(), "not a window handle: 0x"},
      {"--dry-run --target 0x1g " + s.string(), "not a window handle: 0x1g"},
      {"--dry-run --target", "--target needs a value"},
      {"--window a " + s.string(), "--window needs --dry-run"},
      {"--dry-run " + (dir / "missing").string(), "cannot read the script: No such file"},
      {"--dry-run " + dir.string(), "cannot read the script: is a directory"},
      {"--dry-run " + withNul.string(), ":2: the line holds a NUL byte"},
      {"--dry-run " + script(std::string("\0", 1), "lead.ombrix").string(),
       "lead.ombrix:1: the line holds a NUL byte"},
      // A device of zeros is refused at its first NUL, not read forever.
      {"--dry-run /dev/zero", "/dev/zero:1: the line holds a NUL byte"},
      // A file the kernel refuses to read (at offset 0) is not an empty script.
      {"--dry-run /proc/self/mem", "/proc/self/mem: cannot read the script: Input/output error"},
      {"--dry-run -", "standard input: cannot read the script: Bad file descriptor", "&-"},
      {"--dry-run -", "standard input: cannot read the script: Is a directory", dir.string()},
  };
  for (const auto &c : cases) {
    Outcome r = run(c.arguments, c.input);
    EXPECT_EQ(r.status, 2) << c.arguments;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.arguments;
  }
}

// Root reads any file, so the runner runs as an unprivileged user for this.
TEST_F(Runner, UnreadableScriptExitsWithTwo) {
  auto s = script("WAIT 1\n");
  fs::permissions(s, fs::perms::none);
  std::string runner = OMBRIX_RUN;
  if (::geteuid() == 0) {
    // A copy in the test's directory, so that no directory above the build
    // needs to be open to that user.
    fs::copy_file(OMBRIX_RUN, dir / "ombrix-run");
    runner = "setpriv --reuid=65534 --regid=65534 --clear-groups " + (dir / "ombrix-run").string();
  }
  Outcome r = runShell(runner + " --dry-run " + s.string());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ombrix-run: " + s.string() + ": cannot read the script: Permission denied\n");
  EXPECT_EQ(r.out, "");
}

// A megabyte line reaches the library whole: the command at its end runs, and
// a carriage return there is the library's to cut.
TEST_F(Runner, LinesOfAMegabyteReachTheLibraryWhole) {
  std::string blanks(1 << 20, ' ');
  std::string comment = "*" + std::string(1 << 20, 'x');
  // Four lines give four results: the comment and TYPEDELAY log nothing but theirs, and the last
  // line runs although no newline ends it.
  auto s = script(blanks + "WAIT 7\r\n" + comment + "\n" + blanks + "TYPEDELAY 3\nWAIT 8");
  Outcome r = run("--dry-run " + s.string());
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
  EXPECT_EQ(r.out, "Sleep 7\nresult 0x00000000\nresult 0x00000000\nresult 0x00000000\n"
                   "Sleep 8\nresult 0x00000000\n");

  // A failing megabyte line is named by its first 200 bytes and its length.
  s = script(blanks + "FROBNICATE\n", "fail.ombrix");
  r = run("--dry-run " + s.string());
  EXPECT_EQ(r.status, 1);
  // 1048576 blanks and the 10 letters of the command make 1048586 bytes; the 200 shown are all
  // blanks.
  EXPECT_EQ(r.err, s.string() + ":1: RC_UNKNOWN_COMMAND (0x0800000C): " + std::string(200, ' ') +
                       "... (1048586 bytes)\n");

  // A line of exactly 200 bytes is shown whole; the cut counts raw bytes,
  // before control bytes are escaped.
  std::string line200 = "\x01" + std::string(199, 'Q');
  s = script(line200 + "\n" + line200 + "Q\n", "edge.ombrix");
  r = run("--dry-run --keep-going " + s.string());
  EXPECT_EQ(r.err, s.string() + ":1: RC_UNKNOWN_COMMAND (0x0800000C): \\x01" +
                       std::string(199, 'Q') + "\n" + s.string() +
                       ":2: RC_UNKNOWN_COMMAND (0x0800000C): \\x01" + std::string(199, 'Q') +
                       "... (201 bytes)\n");
}

// An endless standard input fills the memory: a message, not an abort.
TEST_F(Runner, ScriptTooLargeForMemoryExitsWithTwo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  // The limit, in KiB, is set in a subshell so that it binds the runner and not `yes`. The
  // pipeline's status is that of its last command, the runner.
  Outcome r = runShell("yes 'WAIT 0' | (ulimit -v 300000 && exec " + std::string(OMBRIX_RUN) +
                       " --dry-run -)");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "ombrix-run: standard input: cannot read the script: it does not fit in memory\n");
}

TEST_F(Runner, HelpExitsWithZero) {
  Outcome r = run("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--dry-run"), std::string::npos);
}

TEST_F(Runner, TraceGoesToStandardError) {
  auto s = script("TYPE a<ENTER>\n");
  Outcome r = run("--dry-run --trace " + s.string());
  EXPECT_EQ(r.status, 0);
  // A plain character is traced as one code, a named key as a push and a pull.
  EXPECT_EQ(r.err, "41\npush 0D\npull 0D\n");
}

TEST_F(Runner, SharedLibraryExportsOnlyOmbrixText) {
  // The awk filter keeps names by symbol type. The status checked below is awk's, so a failing nm
  // shows up as a missing name instead.
  Outcome r =
      runShell("nm -D --defined-only " OMBRIX_SHARED " | awk '$2 ~ /[TtDdBbRrVvWwiu]/ {print $3}'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ombrixText\n");
}

} // namespace
