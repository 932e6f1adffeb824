// The GNOME desktop against a real GNOME Shell: headless gnome-shell,
// started by the tests themselves (tests/gnome/gnome-shell.sh, as the
// unprivileged user scripts/setup makes, with a session bus of its own and
// Ombrix's extension), with the tests' own receiving client (ombrix-wlclient,
// which has no input method: it gets keys) and a GTK editor (mousepad, which
// gets text through the shell's input method, IBus running), driven through
// ombrix-run and through libombrix.so in a host. Runs where
// OMBRIX_TEST_GNOME is set (scripts/suites/26-gnome.sh sets it).
#include <gtest/gtest.h>

#include "compositor_test.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path scratch() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ombrix-gnome-" + std::to_string(getpid()));
    fs::create_directories(d / "xdg");
    fs::permissions(d,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::permissions(d / "xdg", fs::perms::owner_all, fs::perm_options::replace);
    return d;
  }();
  return dir;
}

// One headless GNOME Shell with its own session bus; `extension` "" for
// Ombrix's, "none" for a shell without it. While it runs, a runner that
// waits holds a RemoteDesktop session: the seat keeps a keyboard, as a
// machine with a keyboard does (a headless seat has none until a key, and
// the windows open before that get no keys until their focus moves).
class Shell {
public:
  explicit Shell(const std::string &layout = "us", const std::string &extension = "",
                 const std::string &before = "") {
    static int serial = 0;
    dir_ = scratch() / ("shell" + std::to_string(++serial));
    std::string command = std::string(OMBRIX_SOURCE_DIR) + "/tests/gnome/gnome-shell.sh " +
                          dir_.string() + " " + layout;
    if (!extension.empty() || !before.empty())
      command += " '" +
                 (extension.empty() ? std::string(OMBRIX_SOURCE_DIR) + "/gnome/ombrix@ombrix.org"
                                    : extension) +
                 "' '" + before + "'";
    Outcome o = runShell(command);
    char socket[512] = "", bus[512] = "";
    if (o.status != 0 || std::sscanf(o.out.c_str(), "%511s %511s", socket, bus) != 2) {
      error_ = o.err.empty() ? "gnome-shell.sh failed" : o.err;
      return;
    }
    socket_ = socket, bus_ = bus;
    std::ifstream pids(dir_ / "pids");
    for (pid_t pid; pids >> pid;)
      pids_.push_back(pid);
    if (extension != "none") {
      fs::path script = dir_ / "hold.ombrix";
      std::ofstream(script) << "WAIT 86400000\n";
      holder_ =
          std::make_unique<Program>(env() + OMBRIX_RUN + " " + script.string(), dir_ / "hold.out");
      // The holder's desktop is open once --desktop-info in another process
      // sees the shell; give the holder the same moment.
      for (auto until = Clock::now() + 20s; Clock::now() < until;) {
        if (runShell(env() + OMBRIX_RUN + " --desktop-info").out.rfind("desktop: gnome", 0) == 0)
          break;
        std::this_thread::sleep_for(200ms);
      }
      std::this_thread::sleep_for(500ms);
    }
  }
  ~Shell() { stop(); }
  void stop() {
    holder_.reset();
    for (pid_t pid : pids_)
      if (processAlive(pid)) kill(pid, SIGTERM);
    for (pid_t pid : pids_)
      for (int i = 0; i < 100 && processAlive(pid); ++i)
        std::this_thread::sleep_for(50ms);
    pids_.clear();
  }
  const std::string &error() const { return error_; }
  const std::string &bus() const { return bus_; }
  // The environment of a program in this session: no X display.
  std::string env() const {
    return "env -u DISPLAY WAYLAND_DISPLAY=" + socket_ + " DBUS_SESSION_BUS_ADDRESS=" + bus_ +
           " XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_RUNTIME_DIR=" +
           (scratch() / "xdg").string() + " ";
  }

private:
  fs::path dir_;
  std::string socket_, bus_, error_;
  std::vector<pid_t> pids_;
  std::unique_ptr<Program> holder_;
};

std::string writeScript(const std::string &name, const std::string &text) {
  fs::path path = scratch() / (name + ".ombrix");
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

bool enabled() { return std::getenv("OMBRIX_TEST_GNOME") != nullptr; }

// The tests of one session: a shell on `layout`, receivers, runs.
class Session {
public:
  explicit Session(const std::string &layout) : shell(layout) {}
  Shell shell;

  // A receiving client titled `title`, its output in a file of its own.
  std::unique_ptr<Program> receiver(const std::string &title, const std::string &options = "") {
    static int serial = 0;
    fs::path out = scratch() / ("receiver" + std::to_string(++serial) + ".out");
    auto p = std::make_unique<Program>(
        shell.env() + OMBRIX_WLCLIENT + " --compose " + options + " '" + title + "'", out);
    waitForWindow(title);
    return p;
  }

  // mousepad editing `file`, with settings of its own; its title.
  std::unique_ptr<Program> editor(const fs::path &file) {
    std::ofstream(file).close();
    fs::path home = scratch() / ("mousepad-" + file.stem().string());
    auto p = std::make_unique<Program>(
        shell.env() + "GDK_BACKEND=wayland NO_AT_BRIDGE=1 XDG_CONFIG_HOME=" +
            (home / "config").string() + " XDG_DATA_HOME=" + (home / "data").string() +
            " XDG_CACHE_HOME=" + (home / "cache").string() + " mousepad --disable-server " +
            file.string(),
        scratch() / ("mousepad-" + file.stem().string() + ".out"));
    waitForWindow(file.string() + " - Mousepad");
    return p;
  }

  void waitForWindow(const std::string &title) {
    std::string script = writeScript("wait", "FIND TITLE(" + title + ")\n");
    runShell(shell.env() + OMBRIX_RUN + " " + script);
  }

  Outcome run(const Via &via, const std::string &script, const std::string &options = "") {
    if (via.host) return runShell(shell.env() + OMBRIX_HOST + " " + OMBRIX_SHARED + " " + script);
    return runShell(shell.env() + OMBRIX_RUN + " " + options + " " + script);
  }
};

class GnomeDesktop : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (enabled()) session = new Session("us");
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override {
    if (!session) GTEST_SKIP() << "OMBRIX_TEST_GNOME is not set (scripts/test gnome sets it)";
    ASSERT_TRUE(session->shell.error().empty()) << session->shell.error();
  }
  static Session *session;
};
Session *GnomeDesktop::session = nullptr;

// The text a GTK editor saved (Ctrl+S at the end of the script), once it
// is `expected` or the wait is over.
std::string savedText(const fs::path &file, const std::string &expected) {
  auto end = Clock::now() + 60s;
  while (slurp(file) != expected && Clock::now() < end)
    std::this_thread::sleep_for(100ms);
  return slurp(file);
}

// ---- The choice of desktop ----

TEST_F(GnomeDesktop, ChoiceSaysWhichDesktopAndWhy) {
  const Shell &shell = session->shell;
  Outcome info = runShell(shell.env() + OMBRIX_RUN + " --desktop-info");
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out.substr(0, 30), "desktop: gnome\ngnome: GNOME Sh") << info.out;
  // wayland keeps meaning the wlroots protocols, which GNOME lacks.
  Outcome wayland = runShell(shell.env() + OMBRIX_RUN + " --desktop wayland --desktop-info");
  EXPECT_EQ(wayland.status, 2);
  EXPECT_NE(wayland.out.find("(gnome-shell) lacks zwp_virtual_keyboard_manager_v1"),
            std::string::npos)
      << wayland.out;
  // Without the session bus and XDG_CURRENT_DESKTOP, nothing says GNOME:
  // auto says nothing of it; forced, it says what is missing.
  Outcome noBus =
      runShell(shell.env() + "DBUS_SESSION_BUS_ADDRESS= XDG_CURRENT_DESKTOP= " + OMBRIX_RUN +
               " --desktop-info");
  EXPECT_EQ(noBus.status, 2);
  EXPECT_EQ(noBus.out.rfind("desktop: none\nno desktop to use: the Wayland compositor", 0), 0u)
      << noBus.out;
  Outcome forced = runShell(shell.env() + "DBUS_SESSION_BUS_ADDRESS= " + OMBRIX_RUN +
                            " --desktop gnome --desktop-info");
  EXPECT_EQ(forced.out, "desktop: none\nno desktop to use: no session bus "
                        "(DBUS_SESSION_BUS_ADDRESS is not set)\n");
}

// A GNOME session without the extension: the message says what to do; a
// user who installs it with ombrix-run before logging in has it.
TEST(GnomeExtension, MissingSaysWhatToDoAndInstallingMakesItWork) {
  if (!enabled()) GTEST_SKIP() << "OMBRIX_TEST_GNOME is not set";
  {
    Shell bare("us", "none");
    ASSERT_TRUE(bare.error().empty()) << bare.error();
    Outcome info = runShell(bare.env() + OMBRIX_RUN + " --desktop-info");
    EXPECT_EQ(info.status, 2);
    EXPECT_NE(info.out.find("GNOME Shell does not know Ombrix's extension ombrix@ombrix.org: run "
                            "\"ombrix-run --install-gnome-extension\", then log out and in again"),
              std::string::npos)
        << info.out;
    // Installed while the shell runs: not there until the next login.
    Outcome install = runShell(bare.env() + OMBRIX_RUN + " --install-gnome-extension");
    EXPECT_EQ(install.status, 0) << install.err;
    EXPECT_NE(install.out.find("at the next login"), std::string::npos) << install.out;
    EXPECT_EQ(runShell(bare.env() + OMBRIX_RUN + " --desktop-info").status, 2);
  }
  // The next login: the user's own session installs it before the shell starts.
  fs::path runner = scratch() / "ombrix-run";
  fs::copy_file(OMBRIX_RUN, runner, fs::copy_options::overwrite_existing);
  Shell installed("us", "none", runner.string() + " --install-gnome-extension");
  ASSERT_TRUE(installed.error().empty()) << installed.error();
  Outcome info = runShell(installed.env() + OMBRIX_RUN + " --desktop-info");
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_EQ(info.out.substr(0, 15), "desktop: gnome\n") << info.out;
}

// ---- FIND ----

TEST_F(GnomeDesktop, FindMatchesATitlePrefixAndSeesALateWindow) {
  auto a = session->receiver("Ombrix Receiver Alpha");
  for (const Via &via : vias) {
    SCOPED_TRACE(via.name);
    std::string script =
        writeScript("prefix", std::string("FIND TITLE(oMBRIX receiver)\nTYPE ") + via.name + "\n");
    Outcome o = session->run(via, script, "--keep-going");
    EXPECT_EQ(o.status, 0) << o.err;
    if (via.host) {
      unsigned handle = 0;
      ASSERT_EQ(std::sscanf(o.out.c_str(), "result 0x%x", &handle), 1) << o.out;
      EXPECT_NE(handle, 0u);
      EXPECT_FALSE(handle >= 0x8000001 && handle <= 0x800000F);
    }
  }
  EXPECT_EQ(a->waitFor("ombrix-runhost"), "ombrix-runhost");
  a.reset();
  for (const Via &via : vias) {
    SCOPED_TRACE(via.name);
    std::string title = std::string("Late Receiver ") + via.name;
    std::string script = writeScript("late", "FIND TITLE(" + title + ")\nTYPE late\n");
    Program sender(
        session->shell.env() +
            (via.host ? std::string(OMBRIX_HOST) + " " + OMBRIX_SHARED : std::string(OMBRIX_RUN)) +
            " " + script,
        scratch() / "late.out");
    std::this_thread::sleep_for(2s);
    auto late = session->receiver(title);
    EXPECT_EQ(sender.waitExit(30s), 0);
    EXPECT_EQ(late->waitFor("late"), "late");
  }
  // No match: ombrix-run stops after about six seconds.
  std::string none = writeScript("nomatch", "FIND TITLE(No Such Window 4711)\nTYPE x\n");
  Outcome o = session->run(vias[0], none);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("no window found"), std::string::npos) << o.err;
}

// ---- TYPE ----

struct TypeCase {
  const char *name;
  std::string text, typed;
  bool slowToo; // also at TYPEDELAY 10
};

std::vector<TypeCase> typeCases(const std::string &enter, const std::string &control) {
  std::string randomText = randomPrintable(2000, 15);
  return {
      {"printable ASCII", asTypeText(printableTyped()), printableTyped(), true},
      {"enter", "one<ENTER>two", "one" + enter + "two", true},
      {"held shift", "<SHIFT abc>d", "ABCd", true},
      {"less-than", "a<<b<<<<c", "a<b<<c", true},
      {"held control", "x<CTRL a>y", "x" + control + "y", true},
      {"2000 random characters", asTypeText(randomText), randomText, true},
  };
}

// The tests' own client has no input method: every character is a key of
// the shell's layout (a dead key and the next where it has one).
void typesIntoTheClient(Session &s) {
  for (const Via &via : vias) {
    for (int delay : {0, 10}) {
      for (const TypeCase &c : typeCases("\r", "\x01")) {
        if (delay == 10 && (!c.slowToo || via.host)) continue;
        SCOPED_TRACE(std::string(via.name) + ", TYPEDELAY " + std::to_string(delay) + ": " +
                     c.name);
        auto a = s.receiver("Typing Receiver");
        std::string script =
            writeScript("typing", "FIND TITLE(Typing Receiver)\nTYPEDELAY " +
                                      std::to_string(delay) + "\nTYPE " + c.text + "\n");
        Outcome o = s.run(via, script);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(a->waitFor(c.typed), c.typed);
        EXPECT_TRUE(a->running()) << "the receiver lost its connection";
      }
    }
  }
}

// mousepad (GTK, IBus running): text through the input method, keys for
// Enter, Tab and the hot keys; saved with Ctrl+S and read back.
void typesIntoGtk(Session &s) {
  std::string beyond = "Grüße, Привет, 中文, 😀 ½";
  std::vector<TypeCase> cases = typeCases("\n", "");
  cases.push_back({"beyond ASCII, tab", beyond + "<TAB>x", beyond + "\tx", true});
  cases[4] = {"held control (select all, type over)", "abc<CTRL a>xy", "xy", true};
  int serial = 0;
  for (int delay : {0, 10}) {
    for (const TypeCase &c : cases) {
      SCOPED_TRACE("TYPEDELAY " + std::to_string(delay) + ": " + c.name);
      fs::path file = scratch() / ("gtk" + std::to_string(++serial) + ".txt");
      auto editor = s.editor(file);
      std::string script =
          writeScript("gtk", "FIND TITLE(" + file.string() + " - Mousepad)\nTYPEDELAY " +
                                 std::to_string(delay) + "\nTYPE " + c.text + "\nTYPE <CTRL s>\n");
      Outcome o = s.run(vias[serial % 2], script);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(savedText(file, c.typed), c.typed);
      EXPECT_TRUE(editor->running()) << "mousepad lost its connection";
    }
  }
}

TEST_F(GnomeDesktop, TypesExactlyIntoTheClient) { typesIntoTheClient(*session); }
TEST_F(GnomeDesktop, TypesExactlyIntoGtk) { typesIntoGtk(*session); }

// The same on a German keyboard: AltGr levels, dead keys (^ and `), Z and
// Y swapped; the hot key is still Control with the key that types a.
TEST(GnomeLayouts, TypesExactlyOnAGermanKeyboard) {
  if (!enabled()) GTEST_SKIP() << "OMBRIX_TEST_GNOME is not set";
  Session de("de");
  ASSERT_TRUE(de.shell.error().empty()) << de.shell.error();
  typesIntoTheClient(de);
  typesIntoGtk(de);
}

// SHOW and TYPE move the keys between two windows: A, B, A again.
TEST_F(GnomeDesktop, ShowAndTypeMoveTheFocus) {
  for (const Via &via : vias) {
    SCOPED_TRACE(via.name);
    auto a = session->receiver("Focus A");
    auto b = session->receiver("Focus B");
    std::string script = writeScript("focus", "FIND TITLE(Focus A)\nTYPE a1\n"
                                              "FIND TITLE(Focus B)\nSHOW\nTYPE b1\n"
                                              "FIND TITLE(Focus A)\nSHOW\nTYPE a2\n");
    Outcome o = session->run(via, script);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(a->waitFor("a1a2"), "a1a2");
    EXPECT_EQ(b->waitFor("b1"), "b1");
  }
}

// The target closes mid-line, Shift held: the rest of the line is dropped,
// the other window (which then has the focus) gets nothing of it, and
// nothing stays pressed: its own line afterwards arrives in lower case.
TEST_F(GnomeDesktop, TargetClosedMidLineLosesTheLine) {
  for (const Via &via : vias) {
    SCOPED_TRACE(via.name);
    auto a = session->receiver("Closing A", "--close-after 5");
    auto b = session->receiver("Bystander B");
    std::string script = writeScript("closing", "FIND TITLE(Bystander B)\nSHOW\n"
                                                "FIND TITLE(Closing A)\nTYPEDELAY 50\n"
                                                "TYPE 012<SHIFT abcdefghij>\n"
                                                "FIND TITLE(Bystander B)\nTYPE after\n");
    Outcome o = session->run(via, script, "--keep-going");
    if (via.host) {
      EXPECT_NE(o.out.find("result 0x0800000B\n"), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_NE(o.err.find("RC_TARGET_LOST"), std::string::npos) << o.err;
    }
    EXPECT_EQ(a->waitExit(10s), 0);
    EXPECT_EQ(a->output(), "012AB");
    EXPECT_EQ(b->waitFor("after"), "after");
  }
}

// Another window is activated mid-line (by another runner): the line ends
// with RC_TARGET_LOST and the other window gets nothing of it: keys into
// the client, text into GTK (refused inside the compositor, where the other
// window is a GTK editor too: it stays unmodified, so Ctrl+S saves nothing).
TEST_F(GnomeDesktop, AnotherWindowActivatedMidLineLosesTheLine) {
  std::string typed(400, 'k');
  for (bool gtk : {false, true}) {
    SCOPED_TRACE(gtk ? "GTK" : "client");
    fs::path file = scratch() / "midline.txt", otherFile = scratch() / "other.txt";
    std::unique_ptr<Program> target, other;
    std::string title = "Typed Window", otherTitle = "Other Window";
    if (gtk) {
      other = session->editor(otherFile), otherTitle = otherFile.string() + " - Mousepad";
      target = session->editor(file), title = file.string() + " - Mousepad";
    } else {
      other = session->receiver(otherTitle);
      target = session->receiver(title);
    }
    std::string script = writeScript("midline", "FIND TITLE(" + title + ")\nTYPEDELAY 10\nTYPE " +
                                                    typed + (gtk ? "<CTRL s>" : "") + "\n");
    Program sender(session->shell.env() + OMBRIX_RUN + " " + script, scratch() / "midline.out");
    std::this_thread::sleep_for(1500ms);
    std::string show = writeScript("show", "FIND TITLE(" + otherTitle + ")\nSHOW\n");
    EXPECT_EQ(runShell(session->shell.env() + OMBRIX_RUN + " " + show).status, 0);
    EXPECT_EQ(sender.waitExit(30s), 1);
    std::this_thread::sleep_for(300ms);
    if (gtk) {
      std::string save = writeScript("save", "FIND TITLE(" + otherTitle + ")\nTYPE <CTRL s>\n");
      EXPECT_EQ(runShell(session->shell.env() + OMBRIX_RUN + " " + save).status, 0);
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(slurp(otherFile), "");
      EXPECT_TRUE(slurp(file).empty()) << "the line's own Ctrl+S was typed";
    } else {
      // Keys go to whichever window has the focus when the shell takes
      // them: one on its way when the other window took the focus may
      // arrive there, but no more.
      EXPECT_LE(other->output().size(), 1u) << other->output();
      EXPECT_GT(target->output().size(), 10u);
      EXPECT_LT(target->output().size(), typed.size());
    }
  }
}

// The runner is interrupted while it holds Control and Shift: the keys go
// up, and the next line into the window types plain letters. Killed
// outright, it cannot let them up: Mutter does, with its session.
TEST_F(GnomeDesktop, AnInterruptedRunnerLeavesNothingPressed) {
  auto a = session->receiver("Interrupted");
  std::string script =
      writeScript("interrupted", "FIND TITLE(Interrupted)\nTYPE <CTRL<SHIFT x\nWAIT 30000\n");
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    size_t before = a->output().size();
    Program runner(session->shell.env() + OMBRIX_RUN + " " + script, scratch() / "int.out");
    a->waitFor(std::string(before + 1, '.'));
    std::this_thread::sleep_for(300ms);
    runner.signal(sig);
    EXPECT_EQ(runner.waitExit(10s), 128 + sig);
    std::string plain = writeScript("plain", "FIND TITLE(Interrupted)\nTYPE abc\n");
    EXPECT_EQ(session->run(vias[0], plain).status, 0);
    std::string expected = a->output().substr(0, before + 1) + "abc";
    EXPECT_EQ(a->waitFor(expected), expected);
  }
}

// OPEN starts a program through the POSIX launcher; the script finds it and types.
TEST_F(GnomeDesktop, OpenStartsAProgram) {
  fs::path out = scratch() / "opened.txt";
  std::string script = writeScript("open", "OPEN PROGRAM(mousepad) PARAM(--disable-server " +
                                               out.string() + ")\nFIND TITLE(" + out.string() +
                                               " - Mousepad)\nTYPE opened<CTRL s>\n");
  std::ofstream(out).close();
  Outcome o =
      runShell(session->shell.env() + "GDK_BACKEND=wayland NO_AT_BRIDGE=1 XDG_CONFIG_HOME=" +
               (scratch() / "open-config").string() + " " + OMBRIX_RUN + " " + script);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(savedText(out, "opened"), "opened");
  std::string quit =
      writeScript("quit", "FIND TITLE(" + out.string() + " - Mousepad)\nTYPE <CTRL q>\n");
  runShell(session->shell.env() + OMBRIX_RUN + " " + quit);
}

// ---- Trace ----

TEST_F(GnomeDesktop, TraceEqualsTheSimulatedDesktops) {
  auto a = session->receiver("Trace Receiver");
  std::string script =
      writeScript("trace", "FIND TITLE(Trace Receiver)\nTYPE a<SHIFT b>C<<<ENTER>\n");
  Outcome real = runShell(session->shell.env() + OMBRIX_RUN + " --trace " + script);
  Outcome simulated =
      runShell(std::string(OMBRIX_RUN) + " --dry-run --window 'Trace Receiver' --trace " + script);
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_FALSE(real.err.empty());
  EXPECT_EQ(real.err, simulated.err);
  EXPECT_EQ(a->waitFor("aBC<\r"), "aBC<\r");
}

// The tests' client takes no input-method text: a line with a character
// the layout has no key for (ж on us) types nothing and fails with
// RC_CANNOT_TYPE; the lines around it type, key names included.
TEST_F(GnomeDesktop, ALineBeyondTheLayoutIntoAProgramWithoutTextTypesNothing) {
  auto a = session->receiver("Beyond Receiver");
  std::string script = writeScript("beyond", "FIND TITLE(Beyond Receiver)\nTYPE a<SHIFT b>\n"
                                             "TYPE c\xD0\xB6"
                                             "d\nTYPE e\n");
  Outcome o = session->run(vias[0], script, "--keep-going");
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("RC_CANNOT_TYPE (0x08000010)"), std::string::npos) << o.err;
  EXPECT_EQ(a->waitFor("aBe", 5s), "aBe");
}

// The shell ends mid-script: the host goes on, and the lines after return
// (those that need the keys or a window: RC_DISPLAY_LOST).
TEST(GnomeShellLost, HostSurvivesAndLinesReturn) {
  if (!enabled()) GTEST_SKIP() << "OMBRIX_TEST_GNOME is not set";
  Session s("us");
  ASSERT_TRUE(s.shell.error().empty()) << s.shell.error();
  auto a = s.receiver("Doomed Receiver");
  std::string script = writeScript("lost", "FIND TITLE(Doomed Receiver)\nTYPE a\nWAIT 3000\n"
                                           "TYPE b\nSHOW\nWAIT 10\n");
  Program host(s.shell.env() + OMBRIX_HOST + " " + OMBRIX_SHARED + " " + script,
               scratch() / "lost.host");
  EXPECT_EQ(a->waitFor("a"), "a");
  std::this_thread::sleep_for(1s);
  s.shell.stop();
  EXPECT_EQ(host.waitExit(60s), 0);
  std::string out = slurp(scratch() / "lost.host");
  ASSERT_GE(out.size(), 18u) << out;
  EXPECT_EQ(out.substr(18),
            results({"0x00000000", "0x00000000", "0x0800000F", "0x0800000F", "0x00000000"}));
}

} // namespace
