// The X11 keyboard against a real X server: exact text on other layouts
// (de, fr, a second group), layouts changed between and during lines, keys
// only into the target, nothing left pressed after a stop signal, two
// runners at once.
#include "x11_fixture.h"

#include <atomic>
#include <cstring>
#include <set>

namespace {

using namespace x11test;

struct Layout {
  const char *name, *setxkbmap;
  int group; // the active group
};
const Layout layouts[] = {
    {"de", "de", 0}, {"fr", "fr", 0}, {"usde2", "us,de", 1}, // two groups, the second active
};

class X11Layouts : public X11, public ::testing::WithParamInterface<std::tuple<Driver, Layout>> {};
INSTANTIATE_TEST_SUITE_P(Both, X11Layouts,
                         ::testing::Combine(::testing::Values(Driver::Runner, Driver::Host),
                                            ::testing::ValuesIn(layouts)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) == Driver::Runner
                                                  ? "OmbrixRun"
                                                  : "SharedLibrary") +
                                  std::get<1>(info.param).name;
                         });

// The user's CPU time (user + system) of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::istringstream stat(slurp("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  double ticks = 0;
  for (int i = 1; stat >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Every printable character, held keys, a hot key and 2,000 random
// characters arrive exactly, the keymap is the same afterwards, and the
// window manager is not kept busy by keymap changes.
TEST_P(X11Layouts, TypeExactTextAndLeaveTheKeymapAsItWas) {
  auto [driver, layout] = GetParam();
  setLayout(layout.setxkbmap);
  if (layout.group) lockGroup(layout.group);
  std::string before = keymapDump();
  ASSERT_NE(before, "");
  Client c = startClient("Layout");
  std::string printable;
  for (char ch = 0x20; ch < 0x7F; ++ch)
    printable += ch;
  std::string random = randomPrintable(2000, 7);
  const char *wm = std::getenv("OMBRIX_TEST_WM_PID");
  double wmBefore = wm ? cpuSeconds(std::atoi(wm)) : 0;
  Outcome r =
      drive(driver, "FIND TITLE(" + c.title + ")\nTYPEDELAY 0\nTYPE " + asTypeText(printable) +
                        "\nTYPE <SHIFT abc><CTRL a>\nTYPE " + asTypeText(random) + "\n");
  std::string expected = printable + "ABC\x01" + random;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(keysOf(c, expected.size()), expected);
  if (wm) {
    EXPECT_LT(cpuSeconds(std::atoi(wm)) - wmBefore, 1.0) << "the window manager's CPU time";
  }
  EXPECT_EQ(keymapDump(), before);
}

// A layout set between two lines of one host, and a group switch and a new
// layout during a line, are followed from the next key on. The changes are
// made while the library pauses (TYPEDELAY 1500), right after a key came: a
// key already on its way when the layout changes is read with the new one.
TEST_F(X11, LayoutChangesBetweenAndDuringLinesAreFollowed) {
  Client c = startClient("Switch");
  std::string first = "yes; #2 zq@{~", during = "zy#{@\\";
  setLayout("us,de");
  std::atomic<bool> done = false;
  Outcome r;
  std::thread host([&] {
    r = drive(Driver::Host, "FIND TITLE(" + c.title + ")\nTYPEDELAY 0\nTYPE " + first +
                                "\nWAIT 4000\nTYPE " + first + "\nTYPEDELAY 1500\nTYPE " + during +
                                "\n");
    done = true;
  });
  auto waitFor = [&](size_t bytes) {
    for (auto until = Clock::now() + 20s; Clock::now() < until && !done;
         std::this_thread::sleep_for(2ms))
      if (fs::file_size(c.keys) >= bytes) return;
  };
  waitFor(first.size());
  setLayout("de"); // during the WAIT
  waitFor(2 * first.size() + 2);
  setLayout("us,de");
  lockGroup(1); // the second group, de
  waitFor(2 * first.size() + 5);
  setLayout("fr");
  host.join();
  std::string expected = first + first + during;
  EXPECT_EQ(r.out, results({hex8(c.window), "0x00000000", "0x00000000", "0x00000000", "0x00000000",
                            "0x00000000", "0x00000000"}));
  EXPECT_EQ(keysOf(c, expected.size()), expected);
}

class X11Target : public X11, public ::testing::WithParamInterface<Driver> {};
INSTANTIATE_TEST_SUITE_P(Both, X11Target, ::testing::Values(Driver::Runner, Driver::Host),
                         [](const auto &info) {
                           return info.param == Driver::Runner ? "OmbrixRun" : "SharedLibrary";
                         });

// The target destroyed, or another program's window taking the focus, in
// the middle of a line: the rest of the line is dropped, the line fails,
// and the other window receives nothing, but for the one key that may be on
// its way to the server at the moment of the change.
TEST_P(X11Target, KeysStopWhenTheTargetIsGoneOrAnotherProgramHasTheFocus) {
  enum How { Destroyed, FocusTaken };
  for (How how : {Destroyed, FocusTaken}) {
    SCOPED_TRACE(how == Destroyed ? "target destroyed" : "focus taken");
    Client other = startClient("Other");
    Client target = startClient("Target");
    std::string text(1500, 'k');
    Outcome r;
    std::thread driver([&] {
      r = drive(GetParam(), "FIND TITLE(" + target.title + ")\nTYPEDELAY 2\nTYPE " + text + "\n");
    });
    for (auto until = Clock::now() + 20s; Clock::now() < until && fs::file_size(target.keys) < 50;)
      std::this_thread::sleep_for(5ms);
    if (how == Destroyed) {
      stop(target.pid);
    } else {
      XRaiseWindow(display, other.window);
      XSetInputFocus(display, other.window, RevertToParent, CurrentTime);
      XSync(display, False);
    }
    driver.join();
    if (GetParam() == Driver::Runner) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("RC_TARGET_LOST (0x0800000B)"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.out, results({hex8(target.window), "0x00000000", "0x0800000B"}));
    }
    EXPECT_LT(slurp(target.keys).size(), text.size());
    EXPECT_LE(keysOf(other, 0).size(), 1u) << keysOf(other, 0);
    EXPECT_EQ(keysDown(), std::vector<int>{});
  }
}

// A window that is shown late (a busy window manager): its keys arrive, or
// the line fails; never a line lost and reported as success.
TEST_P(X11Target, ALateWindowGetsItsKeysOrTheLineFails) {
  Client c = startClient("Late map", 1100);
  Outcome r = drive(GetParam(), "FIND TITLE(" + c.title + ")\nTYPE late\n");
  std::string got = keysOf(c, 4);
  bool failed =
      GetParam() == Driver::Runner ? r.status == 1 : r.out.find("0x0800000B") != std::string::npos;
  if (!failed) {
    EXPECT_EQ(got, "late") << r.out << r.err;
  }
}

// SIGINT, SIGTERM or SIGPIPE in the middle of a line that holds Control and
// Shift, on a layout that needs a spare keycode (de: ^ is a dead key there)
// and AltGr (~): no key stays down, the keymap is as it was, and the status
// tells the signal.
TEST_F(X11, AStopSignalReleasesEveryKeyAndRestoresTheKeymap) {
  setLayout("de");
  std::string before = keymapDump();
  Client c = startClient("Stopped");
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += "^~";
  fs::path s =
      script("FIND TITLE(" + c.title + ")\nTYPEDELAY 3\nTYPE <CTRL<SHIFT " + text + ">>\n");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    pid_t runner = spawn({OMBRIX_RUN, s.string()}, nullptr);
    for (auto until = Clock::now() + 10s; Clock::now() < until && keysDown().empty();)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms); // well into the line
    ASSERT_FALSE(keysDown().empty()) << "the line did not start";
    kill(runner, sig);
    int status = 0;
    waitpid(runner, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
    EXPECT_EQ(keysDown(), std::vector<int>{});
    EXPECT_EQ(keymapDump(), before);
  }
  // SIGPIPE: the trace goes to a reader that stops reading, and comes again
  // with every write after that.
  fs::path status = dir / "status";
  Outcome piped = runShell("(" + std::string(OMBRIX_RUN) + " --trace " + s.string() +
                           " 2>&1; echo $? >" + status.string() + ") | head -c 20");
  for (auto until = Clock::now() + 10s; Clock::now() < until && slurp(status).empty();)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(status), "141\n") << piped.err;
  EXPECT_EQ(keysDown(), std::vector<int>{});
  EXPECT_EQ(keymapDump(), before);
}

// Two runners on de at once, each into its own window, with characters
// that need spare keycodes: there is one focus, so a runner may lose it
// (RC_TARGET_LOST), and the one taking the focus waits for the other's last
// key; at most one key already on its way when the focus changes hands
// reaches the other window (the README's measured worst case, seen under
// the sanitizers), and neither takes the other's spare keycode (that would
// mix whole runs of them).
TEST_F(X11, TwoRunnersOnOneKeyboardNeverMixTheirKeys) {
  setLayout("de");
  std::string before = keymapDump();
  Client a = startClient("Runner A");
  Client b = startClient("Runner B");
  std::string textA(300, '^'), textB;
  for (int i = 0; i < 150; ++i)
    textB += "`~";
  std::string commandA =
      command(Driver::Runner, "FIND TITLE(" + a.title + ")\nTYPEDELAY 1\nTYPE " + textA + "\n");
  std::string commandB =
      command(Driver::Runner, "FIND TITLE(" + b.title + ")\nTYPEDELAY 1\nTYPE " + textB + "\n");
  Outcome ra, rb;
  std::thread first([&] { ra = runShell(commandA); });
  std::thread second([&] { rb = runShell(commandB); });
  first.join();
  second.join();
  for (auto [r, c, text, others] :
       {std::tuple{&ra, &a, &textA, "`~"}, std::tuple{&rb, &b, &textB, "^"}}) {
    std::string got = keysOf(*c, r->status == 0 ? text->size() : 0);
    SCOPED_TRACE(c->title + ": status " + std::to_string(r->status) + ", received \"" + got +
                 "\", " + r->out + r->err);
    if (r->status != 0) {
      EXPECT_EQ(r->status, 1);
      EXPECT_NE(r->err.find("RC_TARGET_LOST"), std::string::npos) << r->err;
    }
    size_t foreign = 0;
    std::string own;
    for (char ch : got)
      if (std::strchr(others, ch))
        ++foreign;
      else
        own += ch;
    EXPECT_LE(foreign, 1u) << got;
    if (r->status == 0) {
      EXPECT_EQ(own, *text);
    }
  }
  EXPECT_EQ(keysDown(), std::vector<int>{});
  EXPECT_EQ(keymapDump(), before);
}

} // namespace
