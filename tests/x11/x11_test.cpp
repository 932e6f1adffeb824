// The X11 desktop against a real X server: ombrix-run and a host that loads
// libombrix.so drive the tests' own X client (ombrix-keyreport), start the
// argument recorder with OPEN, and write the trace channel.
#include "x11_fixture.h"

namespace {

using namespace x11test;

class X11Drivers : public X11, public ::testing::WithParamInterface<Driver> {};
INSTANTIATE_TEST_SUITE_P(Both, X11Drivers, ::testing::Values(Driver::Runner, Driver::Host),
                         [](const auto &info) {
                           return info.param == Driver::Runner ? "OmbrixRun" : "SharedLibrary";
                         });

// The suite runs these tests once bare and once under openbox; it says
// which, so that each path is known to have been taken.
TEST_F(X11, WindowManagerIsPresentExactlyWhenTheSuiteSaysSo) {
  EXPECT_EQ(windowManagerRuns(), std::getenv("OMBRIX_TEST_WM") != nullptr);
}

TEST_P(X11Drivers, FindReturnsTheWindowByATitlePrefixInAnotherCase) {
  Client other = startClient("Keys Other");
  Client c = startClient("Keys");
  std::string title = c.title.substr(0, c.title.size() - 1); // a prefix
  for (char &ch : title)
    ch = char(std::tolower(static_cast<unsigned char>(ch)));
  Outcome r = drive(GetParam(), "FIND TITLE(" + title + ")\nTYPE found\n");
  EXPECT_EQ(r.status, 0) << r.err;
  if (GetParam() == Driver::Host) {
    EXPECT_EQ(r.out, results({hex8(c.window), "0x00000000"}));
  }
  EXPECT_EQ(keysOf(c, 5), "found");
  EXPECT_EQ(slurp(other.keys), "");
}

TEST_P(X11Drivers, FindFindsAWindowMappedSecondsAfterItBegan) {
  Client c = startClient("Late", 2500);
  auto start = Clock::now();
  Outcome r = drive(GetParam(), "FIND TITLE(" + c.title + ")\nTYPE late\n");
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_EQ(r.status, 0) << r.err;
  if (GetParam() == Driver::Host) {
    EXPECT_EQ(r.out, results({hex8(c.window), "0x00000000"}));
  }
  EXPECT_EQ(keysOf(c, 4), "late");
}

TEST_P(X11Drivers, ShowGivesTheWindowTheFocus) {
  Client a = startClient("Alpha");
  Client b = startClient("Beta");
  for (const Client *c : {&a, &b, &a}) {
    Outcome r = drive(GetParam(), "FIND TITLE(" + c->title + ")\nSHOW\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(focusBecomes(c->window)) << c->title << " focus " << hex8(focus());
  }
}

// Of two windows that both match, FIND takes the one on top.
TEST_P(X11Drivers, FindTakesTheTopmostOfTwoMatchingWindows) {
  Client lower = startClient("Twin");
  Client upper = startClient("Twin");
  std::string find = "FIND TITLE(Ombrix Twin " + std::to_string(getpid()) + ")\n";
  struct Step {
    const Client *top;
    bool raise; // the last one mapped is on top already
  };
  for (Step step : {Step{&upper, false}, Step{&lower, true}, Step{&upper, true}}) {
    const Client *top = step.top;
    if (step.raise) {
      ASSERT_EQ(drive(Driver::Runner, "FIND TITLE(" + top->title + ")\nSHOW\n").status, 0);
      ASSERT_TRUE(focusBecomes(top->window));
      std::this_thread::sleep_for(100ms); // the window manager restacks
    }
    Outcome r = drive(GetParam(), find + "TYPE t\n");
    EXPECT_EQ(r.status, 0) << r.err;
    if (GetParam() == Driver::Host) {
      EXPECT_EQ(r.out, results({hex8(top->window), "0x00000000"}));
    }
  }
  EXPECT_EQ(keysOf(upper, 2), "tt");
  EXPECT_EQ(keysOf(lower, 1), "t");
}

// The title is _NET_WM_NAME (UTF-8) where a window has one, else WM_NAME.
TEST_P(X11Drivers, TitlesComeFromNetWmNameElseWmName) {
  Client both = startClient("Modern \xC3\xA9t\xC3\xA9", 0, "Legacy name");
  Client legacy = startClient("Old", 0, "");
  Outcome r = drive(GetParam(), "FIND TITLE(ombrix modern \xC3\xA9t\xC3\xA9)\nTYPE m\n");
  EXPECT_EQ(keysOf(both, 1), "m");
  r = drive(GetParam(), "FIND TITLE(" + legacy.title + ")\nTYPE l\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(keysOf(legacy, 1), "l");
  r = drive(GetParam(), "FIND TITLE(Legacy name)\n"); // not the title: there is _NET_WM_NAME
  EXPECT_EQ(GetParam() == Driver::Host ? r.out : std::to_string(r.status),
            GetParam() == Driver::Host ? results({"0x00000000"}) : "1");
}

// A pause lasts its whole time even when signals interrupt it.
TEST_F(X11, WaitResumesAfterSignals) {
  fs::path s = script("WAIT 1200\n");
  int output;
  auto start = Clock::now();
  pid_t host = spawn({OMBRIX_HOST, OMBRIX_SHARED, s.string()}, &output);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    kill(host, SIGUSR1);
  }
  EXPECT_EQ(readLine(output), "result 0x00000000");
  EXPECT_GE(Clock::now() - start, 1200ms);
  close(output);
  int status;
  waitpid(host, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class X11Typing : public X11, public ::testing::WithParamInterface<std::tuple<Driver, int>> {};
INSTANTIATE_TEST_SUITE_P(Both, X11Typing,
                         ::testing::Combine(::testing::Values(Driver::Runner, Driver::Host),
                                            ::testing::Values(10, 0)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) == Driver::Runner
                                                  ? "OmbrixRun"
                                                  : "SharedLibrary") +
                                  "Delay" + std::to_string(std::get<1>(info.param));
                         });

TEST_P(X11Typing, EveryPrintableCharacterAndHeldKeyArriveInOrder) {
  auto [driver, delay] = GetParam();
  Client c = startClient("Keys");
  std::string printable, written;
  for (char ch = 0x20; ch < 0x7F; ++ch) {
    printable += ch;
    written += ch == '<' ? std::string("<<") : std::string(1, ch);
  }
  std::string lines = "FIND TITLE(" + c.title + ")\nTYPEDELAY " + std::to_string(delay) +
                      "\nTYPE " + written + "\nTYPE <ENTER>\nTYPE <SHIFT abc>\nTYPE a<<b\n" +
                      "TYPE <CTRL u>\nTYPE <NUMPAD7><TAB>x\x01\xC3\xA9y\n"; // no key for 01
  std::string expected = printable + "\rABCa<b\x15" + "7\tx\xC3\xA9y";
  Outcome r = drive(driver, lines);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(keysOf(c, expected.size()), expected);
}

// On a keymap that is not a US one, the keys still type the US characters:
// a keysym the keymap lacks gets a spare keycode, cleared again at the end.
TEST_F(X11, OtherKeymapsTypeTheSameTextAndGetRestored) {
  int min, max, per;
  XDisplayKeycodes(display, &min, &max);
  auto levels = [&]() { // levels 1 and 2 of every keycode
    KeySym *map = XGetKeyboardMapping(display, KeyCode(min), max - min + 1, &per);
    std::vector<KeySym> two;
    for (int code = 0; code <= max - min; ++code)
      two.push_back(map[code * per]), two.push_back(map[code * per + 1]);
    XFree(map);
    return two;
  };
  std::vector<KeySym> original = levels();
  struct Change {
    KeyCode code;
    KeySym plain, shifted;
  };
  const Change changes[] = {
      {XKeysymToKeycode(display, XK_a), XK_q, XK_Q}, // a and q swapped, as in France
      {XKeysymToKeycode(display, XK_q), XK_a, XK_A},
      {XKeysymToKeycode(display, XK_semicolon), NoSymbol, NoSymbol}, // no ; and : at all
      {XKeysymToKeycode(display, XK_3), XK_3, XK_section},           // Shift+3 is not #
  };
  auto apply = [&](bool change) {
    for (const Change &c : changes) {
      KeySym syms[2] = {change ? c.plain : original[2 * (c.code - min)],
                        change ? c.shifted : original[2 * (c.code - min) + 1]};
      XChangeKeyboardMapping(display, c.code, 2, syms, 1);
    }
    XSync(display, False);
  };
  apply(true);
  std::vector<KeySym> before = levels();
  Client c = startClient("Keymap");
  Outcome r = drive(Driver::Runner, "FIND TITLE(" + c.title + ")\nTYPEDELAY 0\nTYPE aq;:3#Aa;\n");
  std::string received = keysOf(c, 9);
  std::vector<KeySym> after = levels();
  apply(false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(received, "aq;:3#Aa;");
  EXPECT_TRUE(after == before) << "the spare keycodes were not cleared";
}

// A target that vanished (or never was) gets nothing, breaks nothing, and
// its keys go nowhere else; the host's own X error handlers stay in place.
TEST_P(X11Drivers, AVanishedWindowGetsNothingAndNothingElseGetsItsKeys) {
  Client focused = startClient("Focused");
  Client gone = startClient("Gone");
  ASSERT_EQ(drive(Driver::Runner, "FIND TITLE(" + focused.title + ")\nSHOW\n").status, 0);
  ASSERT_TRUE(focusBecomes(focused.window));
  stopAndWaitUntilGone(gone);
  for (unsigned long target : {gone.window, 0x7FFFFFFul}) {
    Outcome r = drive(GetParam(), "TYPE abc\nSHOW\nTYPE <CTRL<ALT x>>\nTYPE <SHIFT>\n", "", target);
    if (GetParam() == Driver::Host) {
      EXPECT_EQ(r.out, results({"0x0800000B", "0x0800000B", "0x0800000B", "0x0800000B"}));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("RC_TARGET_LOST (0x0800000B): TYPE abc"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(keysOf(focused, 0), "");
  EXPECT_EQ(focus(), focused.window);
  // A null target is no target: the keys go to the focused window.
  EXPECT_EQ(drive(GetParam(), "TYPE ok\n").status, 0);
  EXPECT_EQ(keysOf(focused, 2), "ok");
}

// Typing at a vanished window sends no release either: a stray Shift up
// would cancel the Shift the user is holding.
TEST_F(X11, AVanishedTargetLeavesTheUsersKeysAlone) {
  Client gone = startClient("Released");
  stopAndWaitUntilGone(gone);
  KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  auto shiftIsDown = [&] {
    char keys[32];
    XQueryKeymap(display, keys);
    return (keys[shift / 8] >> (shift % 8)) & 1;
  };
  XTestFakeKeyEvent(display, shift, True, CurrentTime); // the user holds Shift
  XSync(display, False);
  ASSERT_TRUE(shiftIsDown());
  EXPECT_EQ(drive(Driver::Runner, "TYPE A<SHIFT>\n", "", gone.window).status, 1);
  EXPECT_TRUE(shiftIsDown());
  XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XSync(display, False);
}

// A child that the host forks and that ends with exit() shares the X
// connection: the library's exit work must not touch it, or the host's
// later requests lose their replies.
TEST_F(X11, ForkedChildrenLeaveTheConnectionAlone) {
  Client c = startClient("Forks");
  ::setenv("OMBRIX_HOST_FORK_EXIT", "1", 1);
  Outcome r = drive(Driver::Host, "FIND TITLE(" + c.title + ")\nTYPE ab<F20>\nTYPE cd\nTYPE ef\n");
  ::unsetenv("OMBRIX_HOST_FORK_EXIT");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(keysOf(c, 6), "abcdef");
}

// The same trace as on the simulated desktop: on standard error with
// --trace, and on the trace channel for --watch-trace from any host.
TEST_P(X11Drivers, TraceLinesEqualTheSimulatedDesktops) {
  Client c = startClient("Trace");
  std::string lines = "FIND TITLE(" + c.title + ")\nTYPE a<ENTER><SHIFT b>\nTYPEDELAY 0\n" +
                      "TYPE <<x> <CTRL<ALT z>>\n";
  Outcome simulated = drive(Driver::Runner, lines, "--dry-run --trace --window '" + c.title + "'");
  ASSERT_EQ(simulated.status, 0);
  ASSERT_EQ(simulated.err.substr(0, 15), "41\npush 0D\npull");
  if (GetParam() == Driver::Runner) {
    Outcome real = drive(Driver::Runner, lines, "--trace");
    EXPECT_EQ(real.status, 0);
    EXPECT_EQ(real.err, simulated.err);
  }
  fs::path watched = dir / "watched";
  pid_t watcher = startWatcher(watched);
  EXPECT_EQ(drive(GetParam(), lines).status, 0);
  for (auto until = Clock::now() + 2s;
       Clock::now() < until && fs::file_size(watched) < simulated.err.size();)
    std::this_thread::sleep_for(10ms);
  stop(watcher);
  EXPECT_EQ(slurp(watched), simulated.err);
  std::string once = "a\rB<x> \x1a", typed = once + (GetParam() == Driver::Runner ? once : "");
  EXPECT_EQ(keysOf(c, typed.size()), typed);
}

TEST_F(X11, TraceChannelNeedsAPrivateDirectoryAndOneListener) {
  Client c = startClient("Private");
  fs::path watched = dir / "watched";
  pid_t watcher = startWatcher(watched);
  Outcome second = runRaw("--watch-trace");
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("another --watch-trace listens"), std::string::npos) << second.err;
  // Others may enter the directory: the library sends nothing there.
  chmod((dir / "runtime" / "ombrix").c_str(), 0755);
  EXPECT_EQ(drive(Driver::Runner, "FIND TITLE(" + c.title + ")\nTYPE secret\n").status, 0);
  chmod((dir / "runtime" / "ombrix").c_str(), 0700);
  EXPECT_EQ(drive(Driver::Runner, "FIND TITLE(" + c.title + ")\nTYPE k\n").status, 0);
  std::this_thread::sleep_for(100ms);
  stop(watcher);
  EXPECT_EQ(slurp(watched), "4B\n");
  chmod((dir / "runtime" / "ombrix").c_str(), 0755);
  Outcome refused = runRaw("--watch-trace");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("no private directory"), std::string::npos) << refused.err;
}

// A watcher that stops reading (Ctrl+Z) holds a host up once, not per
// text: 600 texts would otherwise wait 200 ms each, two minutes in all.
TEST_F(X11, AStalledWatcherHoldsTheHostUpOnlyOnce) {
  Client c = startClient("Stalled");
  fs::path watched = dir / "watched";
  pid_t watcher = startWatcher(watched);
  kill(watcher, SIGSTOP);
  std::string text(300, 'w');
  auto start = Clock::now();
  Outcome r =
      drive(Driver::Runner, "FIND TITLE(" + c.title + ")\nTYPEDELAY 0\nTYPE " + text + "\n");
  EXPECT_LT(Clock::now() - start, 30s);
  kill(watcher, SIGCONT);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(keysOf(c, text.size()), text);
  // It reads again: texts reach it again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(drive(Driver::Runner, "FIND TITLE(" + c.title + ")\nTYPE v\n").status, 0);
  for (auto until = Clock::now() + 5s;
       Clock::now() < until && slurp(watched).find("56\n") == std::string::npos;)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(slurp(watched).find("56\n"), std::string::npos);
}

struct Recorded {
  std::string cwd, name, session, in, fds;
  std::vector<std::string> args;
};

class X11Open : public X11Drivers {
protected:
  fs::path record;
  void SetUp() override {
    X11Drivers::SetUp();
    if (IsSkipped()) return;
    record = dir / "record";
    setenv("OMBRIX_RECORD", record.c_str(), 1);
    setenv("OMBRIX_HOST_SID", std::to_string(getsid(0)).c_str(), 1);
  }
  std::optional<Recorded> recorded() {
    for (auto until = Clock::now() + 5s; Clock::now() < until && !fs::exists(record);)
      std::this_thread::sleep_for(20ms);
    if (!fs::exists(record)) return std::nullopt;
    Recorded r;
    std::istringstream in(slurp(record));
    for (std::string line; std::getline(in, line);) {
      std::string key = line.substr(0, line.find(' '));
      std::string value = line.size() > key.size() ? line.substr(key.size() + 1) : "";
      if (key == "cwd") r.cwd = value;
      if (key == "name") r.name = value;
      if (key == "arg") r.args.push_back(value.substr(1, value.size() - 2));
      if (key == "own") r.session = value;
      if (key == "stdin") r.in = value;
      if (key == "fds") r.fds = value;
    }
    fs::remove(record);
    return r;
  }
};
INSTANTIATE_TEST_SUITE_P(Both, X11Open, ::testing::Values(Driver::Runner, Driver::Host),
                         [](const auto &info) {
                           return info.param == Driver::Runner ? "OmbrixRun" : "SharedLibrary";
                         });

TEST_P(X11Open, StartsTheProgramDirectlyWithWindowsStyleArguments) {
  struct Case {
    std::string param;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"one \"two words\" three", {"one", "two words", "three"}},
      {"\"say \"\"hi\"\"\" C:\\dir\\ a\\\\\\\"b", {"say \"hi\"", "C:\\dir\\", "a\\\"b"}},
      {"; $(touch PWNED)) | touch PWNED2 && touch PWNED3 `touch PWNED4` >PWNED5",
       {";", "$(touch", "PWNED)", "|", "touch", "PWNED2", "&&", "touch", "PWNED3", "`touch",
        "PWNED4`", ">PWNED5"}},
  };
  fs::create_directories(dir / "work");
  for (const Case &c : cases) {
    Outcome r = drive(GetParam(), "OPEN PROGRAM(" + std::string(OMBRIX_ARGRECORDER) + ") PARAM(" +
                                      c.param + ") DIRECTORY(" + (dir / "work").string() + ")\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = recorded();
    ASSERT_TRUE(got) << "not started: " << c.param;
    EXPECT_EQ(got->args, c.args) << c.param;
    EXPECT_EQ(got->cwd, (dir / "work").string());
    EXPECT_EQ(got->name, OMBRIX_ARGRECORDER);
    EXPECT_EQ(got->session, "session yes");
    EXPECT_EQ(got->in, "/dev/null");
    EXPECT_EQ(got->fds, "") << "descriptors of the host reached the program";
  }
  std::this_thread::sleep_for(200ms);
  for (const auto &entry : fs::directory_iterator(dir / "work"))
    ADD_FAILURE() << "something ran: " << entry.path();
}

TEST_P(X11Open, FindsProgramsOnPathAndHandsOtherFilesToXdgOpen) {
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::copy_file(OMBRIX_ARGRECORDER, bin / "recorder");
  fs::copy_file(OMBRIX_ARGRECORDER, bin / "xdg-open");
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  std::ofstream(dir / "notes.txt") << "a document\n";

  EXPECT_EQ(drive(GetParam(), "OPEN PROGRAM(recorder) PARAM(x y)\n").status, 0);
  auto got = recorded();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "recorder");
  EXPECT_EQ(got->args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(got->cwd, fs::current_path().string()); // no DIRECTORY: the host's

  EXPECT_EQ(
      drive(GetParam(), "OPEN PROGRAM(notes.txt) PARAM(ignored) DIRECTORY(" + dir.string() + ")\n")
          .status,
      0);
  got = recorded();
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "xdg-open");
  EXPECT_EQ(got->args, (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(got->cwd, dir.string());
}

// The README's example: a script typing into a real program (xterm).
TEST_F(X11, ExampleTypesIntoXterm) {
  std::string example = slurp(fs::path(OMBRIX_SOURCE_DIR) / "examples" / "xterm.ombrix");
  std::string notes = (dir / "notes.txt").string();
  size_t at = example.find("/tmp/ombrix-notes.txt");
  ASSERT_NE(at, std::string::npos);
  example.replace(at, sizeof "/tmp/ombrix-notes.txt" - 1, notes);
  Outcome r = drive(Driver::Runner, example);
  EXPECT_EQ(r.status, 0) << r.err;
  for (auto until = Clock::now() + 5s; Clock::now() < until && slurp(notes).size() < 29;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(notes), "Dear all,\nsee you on Friday.\n");
}

// The X server going away in the middle of a script: the host goes on (no
// exit from Xlib's handlers, its own handlers untouched), the lines return.
TEST_F(X11, LosingTheServerLeavesTheHostRunning) {
  std::string name;
  pid_t server = startOwnServer(&name);
  ASSERT_NE(name, ":");
  std::string saved = std::getenv("DISPLAY");
  setenv("DISPLAY", name.c_str(), 1);
  Client c = startClient("Doomed");
  std::thread killer([&] {
    std::this_thread::sleep_for(700ms);
    stop(server);
  });
  Outcome r = drive(Driver::Host, "FIND TITLE(" + c.title + ")\nTYPE ab\nWAIT 1500\nTYPE cd\n" +
                                      "SHOW\nOPEN PROGRAM(/bin/true)\n");
  killer.join();
  setenv("DISPLAY", saved.c_str(), 1);
  // With the server gone, keys reach nothing: the lines that type, and
  // SHOW, say that the display is lost.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, results({hex8(c.window), "0x00000000", "0x00000000", "0x0800000F", "0x0800000F",
                            "0x00000000"}));
}

// Without an X display: ombrix-run says why and points to --dry-run; a host
// of the library gets the simulated desktop, where nothing is typed,
// started or found, and pauses take no time.
TEST(X11WithoutDisplay, RunnerExplainsAndLibraryActsOnNothing) {
  fs::path dir = fs::temp_directory_path() / ("ombrix-nodisplay-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "s.ombrix") << "FIND TITLE(anything)\nTYPE abc\nWAIT 60000\n";
  std::string script = (dir / "s.ombrix").string();
  Outcome unset =
      runShell("env -u DISPLAY -u WAYLAND_DISPLAY " + std::string(OMBRIX_RUN) + " " + script);
  EXPECT_EQ(unset.status, 2);
  EXPECT_EQ(unset.err, "ombrix-run: no desktop to use: WAYLAND_DISPLAY is not set; DISPLAY is not "
                       "set: there is no X display to use\n"
                       "Use --dry-run to run the script on the simulated desktop.\n");
  Outcome unreachable =
      runShell("env -u WAYLAND_DISPLAY DISPLAY=:2999 " + std::string(OMBRIX_RUN) + " " + script);
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_EQ(unreachable.err, "ombrix-run: no desktop to use: WAYLAND_DISPLAY is not set; cannot "
                             "open the X display \":2999\"\n"
                             "Use --dry-run to run the script on the simulated desktop.\n");
  auto start = Clock::now();
  Outcome host = runShell("env -u DISPLAY -u WAYLAND_DISPLAY " + std::string(OMBRIX_HOST) + " " +
                          OMBRIX_SHARED + " " + script);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(host.status, 0) << host.err;
  EXPECT_EQ(host.out, "result 0x00000000\nresult 0x00000000\nresult 0x00000000\n");
  fs::remove_all(dir);
}

} // namespace
