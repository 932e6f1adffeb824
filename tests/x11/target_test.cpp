// Which windows keep a line's keys on X11: another program's keyboard grab,
// with and without the focus; look-alike windows (one _NET_WM_PID on other
// hosts, older windows) and the target's dialogs from other clients; a
// window manager restarting mid-line; the X server dying mid-line. The
// other programs are the tests' own (ombrix-rival); real programs' menus
// and popups are in programs_test.cpp.
#include "x11_fixture.h"

#include <functional>

namespace {

using namespace x11test;

struct Rival {
  pid_t pid = -1;
  unsigned long window = 0;
  fs::path keys;
  int output = -1; // where it says "done"
};

class X11Rivals : public X11 {
protected:
  int rivals = 0;

  void TearDown() override {
    for (int fd : outputs)
      close(fd);
    X11::TearDown();
  }

  Rival startRival(const std::vector<std::string> &arguments) {
    Rival r;
    r.keys = dir / ("rival-" + std::to_string(++rivals));
    std::vector<std::string> argv = {OMBRIX_RIVAL, r.keys.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    r.pid = spawn(argv, &r.output);
    processes.push_back(r.pid);
    outputs.push_back(r.output);
    std::string line = readLine(r.output);
    r.window = line.rfind("window ", 0) == 0 ? std::stoul(line.substr(7), nullptr, 16) : 0;
    EXPECT_EQ(readLine(r.output), "ready");
    if (windowManagerRuns()) std::this_thread::sleep_for(200ms); // managed
    return r;
  }

  // The rival's action (SIGUSR1), once it has taken effect.
  void act(const Rival &r) {
    kill(r.pid, SIGUSR1);
    EXPECT_EQ(readLine(r.output), "done");
  }

  // Runs `content` through `driver` and, once `keys` holds `after` bytes,
  // calls `during` while the line goes on.
  Outcome driveMeanwhile(Driver driver, const std::string &content, const fs::path &keys,
                         size_t after, const std::function<void()> &during) {
    Outcome r;
    std::thread line([&] { r = drive(driver, content); });
    for (auto until = Clock::now() + 20s;
         Clock::now() < until && (!fs::exists(keys) || fs::file_size(keys) < after);)
      std::this_thread::sleep_for(2ms);
    during();
    line.join();
    return r;
  }

  // The script's last line failed with RC_TARGET_LOST, as the driver shows
  // it; `hostResults`: the results the host prints.
  void expectLost(Driver driver, const Outcome &r, const std::vector<std::string> &hostResults) {
    if (driver == Driver::Runner) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("RC_TARGET_LOST (0x0800000B)"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.out, results(hostResults));
    }
  }

private:
  std::vector<int> outputs;
};

std::string driverName(Driver driver) {
  return driver == Driver::Runner ? "OmbrixRun" : "SharedLibrary";
}

// How another program takes the keyboard: a grab on the root window (a
// hot-key tool, a launcher), on a window of its own that it maps without the
// focus (a password prompt), or with the focus too (a screen locker).
const char *const grabs[] = {"grab-root", "grab-popup", "grab-focus"};

class X11Grabs : public X11Rivals,
                 public ::testing::WithParamInterface<std::tuple<Driver, const char *>> {};
INSTANTIATE_TEST_SUITE_P(Both, X11Grabs,
                         ::testing::Combine(::testing::Values(Driver::Runner, Driver::Host),
                                            ::testing::ValuesIn(grabs)),
                         [](const auto &info) {
                           std::string name = std::get<1>(info.param);
                           name.erase(name.find('-'), 1);
                           return driverName(std::get<0>(info.param)) + name;
                         });

// A grab by another program in the middle of a line ends the line: the
// grabber gets nothing but a key already on its way, and a line started
// while the grab holds types nothing at all. Once it is over, lines type.
TEST_P(X11Grabs, AnotherProgramsGrabEndsTheLineAndGetsNothing) {
  auto [driver, how] = GetParam();
  Client target = startClient("Grabbed");
  Rival grabber = startRival({how});
  std::string text(1500, 'k');
  std::string find = "FIND TITLE(" + target.title + ")\n";
  Outcome r = driveMeanwhile(driver, find + "TYPEDELAY 2\nTYPE " + text + "\n", target.keys, 50,
                             [&] { act(grabber); });
  expectLost(driver, r, {hex8(target.window), "0x00000000", "0x0800000B"});
  size_t typed = keysOf(target, 0).size();
  EXPECT_LT(typed, text.size());
  std::string leaked = slurp(grabber.keys);
  EXPECT_LE(leaked.size(), 1u) << "keys on their way at the grab: " << leaked;
  RecordProperty("leaked", int(leaked.size()));

  // The grab still holds: the next line is refused before its first key.
  r = drive(driver, find + "TYPE abc\n");
  expectLost(driver, r, {hex8(target.window), "0x0800000B"});
  EXPECT_EQ(slurp(grabber.keys), leaked);
  EXPECT_EQ(keysOf(target, 0).size(), typed);
  EXPECT_EQ(keysDown(), std::vector<int>{});

  stop(grabber.pid); // its grab goes with it
  r = drive(driver, find + "TYPE ok\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(keysOf(target, typed + 2).substr(typed), "ok");
}

// Windows of other clients that take the focus mid-line, and whether the
// line's keys go on into them: a window with the target's _NET_WM_PID is the
// target's process only on the same WM_CLIENT_MACHINE, and only when it was
// mapped during the line (a dialog without a transient hint); a window
// transient for the target, or for its transient dialog, is its dialog
// whichever client shows it.
struct LookAlike {
  const char *name;
  std::vector<std::string> arguments; // "TARGET", "DIALOG": those windows' ids
  bool keepsKeys;
  bool needsDialog = false; // a dialog transient for the target, mapped before the line
};
const LookAlike lookAlikes[] = {
    {"SamePidOtherMachine", {"--late", "--pid", "2", "--machine", "beta"}, false},
    {"SamePidNoMachine", {"--late", "--pid", "2"}, false},
    {"SamePidSameMachineMappedBeforeTheLine", {"--pid", "2", "--machine", "alpha"}, false},
    {"SamePidSameMachineNewDuringTheLine", {"--late", "--pid", "2", "--machine", "alpha"}, true},
    {"TransientForTheTarget", {"--late", "--transient-for", "TARGET"}, true},
    {"TransientForItsDialog", {"--late", "--transient-for", "DIALOG"}, true, true},
    {"UnrelatedWindow", {"--late", "--pid", "3", "--machine", "alpha"}, false},
};
void PrintTo(const LookAlike &c, std::ostream *out) { *out << c.name; }

class X11LookAlikes : public X11Rivals,
                      public ::testing::WithParamInterface<std::tuple<Driver, LookAlike>> {};
INSTANTIATE_TEST_SUITE_P(Both, X11LookAlikes,
                         ::testing::Combine(::testing::Values(Driver::Runner, Driver::Host),
                                            ::testing::ValuesIn(lookAlikes)),
                         [](const auto &info) {
                           return driverName(std::get<0>(info.param)) +
                                  std::get<1>(info.param).name;
                         });

TEST_P(X11LookAlikes, OnlyTheTargetsOwnWindowsKeepTheKeys) {
  auto [driver, c] = GetParam();
  std::string title = "Ombrix look-alike target " + std::to_string(getpid());
  Rival target = startRival({"window", "--pid", "2", "--machine", "alpha", "--title", title});
  Rival dialog;
  if (c.needsDialog) dialog = startRival({"window", "--transient-for", hex8(target.window)});
  std::vector<std::string> arguments = {"window"};
  for (const std::string &a : c.arguments)
    arguments.push_back(a == "TARGET"   ? hex8(target.window)
                        : a == "DIALOG" ? hex8(dialog.window)
                                        : a);
  Rival other = startRival(arguments);
  std::string text(600, 'k');
  Outcome r = driveMeanwhile(driver, "FIND TITLE(" + title + ")\nTYPEDELAY 3\nTYPE " + text + "\n",
                             target.keys, 50, [&] { act(other); });
  auto settled = [](const fs::path &keys) {
    std::this_thread::sleep_for(300ms);
    return slurp(keys);
  };
  std::string toTarget = settled(target.keys), toOther = slurp(other.keys);
  if (c.keepsKeys) {
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    if (driver == Driver::Host) {
      EXPECT_EQ(r.out, results({hex8(target.window), "0x00000000", "0x00000000"}));
    }
    EXPECT_EQ(toTarget + toOther, text);
    EXPECT_GT(toOther.size(), 0u);
  } else {
    expectLost(driver, r, {hex8(target.window), "0x00000000", "0x0800000B"});
    EXPECT_LT(toTarget.size(), text.size());
    EXPECT_LE(toOther.size(), 1u) << "keys on their way at the focus change: " << toOther;
    RecordProperty("leaked", int(toOther.size()));
  }
  if (c.needsDialog) {
    EXPECT_EQ(slurp(dialog.keys), "");
  }
}

// A window manager restarting mid-line, twice (openbox --restart; on a bare
// server an openbox of the test's own, killed and started again): the
// target keeps its line, as the new one gives it the focus back, and no key
// goes elsewhere meanwhile. A key already on its way when the old one let
// the focus go reaches the window under the pointer (a focus of
// PointerRoot), the bystander here: then the line fails rather than report
// a text that did not all arrive.
TEST_F(X11Rivals, TheLineOutlastsAWindowManagerRestart) {
  bool underOpenbox = std::getenv("OMBRIX_TEST_WM") != nullptr;
  if (!fs::exists("/usr/bin/openbox")) GTEST_SKIP() << "openbox is not installed";
  pid_t openbox = -1;
  auto startOpenbox = [&] {
    openbox = spawn({"/usr/bin/openbox"}, nullptr, dir / "openbox-output");
    // It names its window before it takes new windows in: a moment more.
    for (auto until = Clock::now() + 10s; Clock::now() < until && !windowManagerRuns();)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(windowManagerRuns());
    std::this_thread::sleep_for(500ms);
  };
  if (!underOpenbox) startOpenbox();
  Client bystander = startClient("Bystander");
  Client target = startClient("Restarted");
  XWindowAttributes a; // the pointer on the bystander
  ASSERT_TRUE(XGetWindowAttributes(display, bystander.window, &a));
  XWarpPointer(display, None, bystander.window, 0, 0, 0, 0, a.width / 2, a.height / 2);
  XSync(display, False);
  std::string text(1500, 'k');
  auto restart = [&] {
    if (underOpenbox) {
      EXPECT_EQ(runShell("openbox --restart").status, 0);
    } else {
      stop(openbox);
      startOpenbox();
    }
  };
  Outcome r = driveMeanwhile(Driver::Runner,
                             "FIND TITLE(" + target.title + ")\nTYPEDELAY 3\nTYPE " + text + "\n",
                             target.keys, 100, [&] {
                               restart();
                               for (auto until = Clock::now() + 20s;
                                    Clock::now() < until && fs::file_size(target.keys) < 600;)
                                 std::this_thread::sleep_for(2ms);
                               restart();
                             });
  std::string astray = keysOf(bystander, 0);
  if (astray.empty()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(keysOf(target, text.size()).size(), text.size());
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("RC_TARGET_LOST (0x0800000B)"), std::string::npos) << r.err;
    EXPECT_EQ(astray.size(), 1u) << "keys on their way at the restart: " << astray;
  }
  RecordProperty("astray", int(astray.size()));
  if (openbox > 0) { // the server bare again, without the properties openbox leaves
    stop(openbox);
    int count = 0;
    Atom *properties = XListProperties(display, DefaultRootWindow(display), &count);
    for (int i = 0; i < count; ++i) {
      char *name = XGetAtomName(display, properties[i]);
      std::string property = name ? name : "";
      if (property.rfind("_NET_", 0) == 0 || property.rfind("_OB_", 0) == 0)
        XDeleteProperty(display, DefaultRootWindow(display), properties[i]);
      if (name) XFree(name);
    }
    if (properties) XFree(properties);
    XSync(display, False);
  }
}

// The X server dying in the middle of a line: the line says the display
// was lost, distinct from a lost target, and so do the lines after it.
TEST_F(X11Rivals, AServerThatDiesMidLineIsReportedAsALostDisplay) {
  std::string name;
  pid_t server = startOwnServer(&name);
  ASSERT_NE(name, ":");
  std::string saved = std::getenv("DISPLAY");
  setenv("DISPLAY", name.c_str(), 1);
  Client c = startClient("Dying");
  std::string text(1500, 'k');
  Outcome r = driveMeanwhile(Driver::Runner,
                             "FIND TITLE(" + c.title + ")\nTYPEDELAY 2\nTYPE " + text +
                                 "\nSHOW\nFIND TITLE(" + c.title + ")\n",
                             c.keys, 50, [&] { stop(server); });
  setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(":3: RC_DISPLAY_LOST (0x0800000F): the display was lost: TYPE kkk"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("RC_TARGET_LOST"), std::string::npos) << r.err;
}

} // namespace
