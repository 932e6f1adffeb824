// The Wayland desktop against a real compositor: headless sway, started by
// the tests themselves (tests/wayland/sway.sh), with the tests' own
// receiving client (ombrix-wlclient), foot and a GTK editor (mousepad), driven
// through ombrix-run and through libombrix.so in a host. Runs where
// OMBRIX_TEST_WAYLAND is set (scripts/suites/25-wayland.sh sets it).
#include <gtest/gtest.h>

#include "process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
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
    fs::path d = fs::temp_directory_path() / ("ombrix-wayland-" + std::to_string(getpid()));
    fs::create_directories(d / "xdg");
    fs::permissions(d / "xdg", fs::perms::owner_all, fs::perm_options::replace);
    return d;
  }();
  return dir;
}

bool processAlive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// One headless sway, as the unprivileged user when the tests run as root.
class Sway {
public:
  explicit Sway(const std::string &layout = "") {
    static int serial = 0;
    dir_ = scratch() / ("sway" + std::to_string(++serial));
    Outcome o = runShell(std::string(OMBRIX_SOURCE_DIR) + "/tests/wayland/sway.sh " +
                         dir_.string() + " " + layout);
    if (o.status != 0 || std::sscanf(o.out.c_str(), "%*s %d", &pid_) != 1) {
      error_ = o.err.empty() ? "sway.sh failed" : o.err;
      return;
    }
    socket_ = o.out.substr(0, o.out.find(' '));
  }
  ~Sway() { stop(); }
  void stop() {
    if (!processAlive(pid_)) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && processAlive(pid_); ++i)
      std::this_thread::sleep_for(50ms);
    pid_ = 0;
  }
  const std::string &socket() const { return socket_; }
  const std::string &error() const { return error_; }
  // The environment of a program on this compositor: no X display.
  std::string env() const {
    return "env -u DISPLAY WAYLAND_DISPLAY=" + socket_ +
           " XDG_RUNTIME_DIR=" + (scratch() / "xdg").string() + " ";
  }

private:
  fs::path dir_;
  std::string socket_, error_;
  pid_t pid_ = 0;
};

// A program started in the background with its standard output in a file.
class Program {
public:
  Program(const std::string &command, const fs::path &output) : output_(output) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), nullptr);
      _exit(127);
    }
  }
  ~Program() { stop(); }
  std::string output() const { return slurp(output_); }
  // Waits until the output is `text` (or longer than it), at most `limit`.
  std::string waitFor(const std::string &text, std::chrono::seconds limit = 20s) const {
    auto end = Clock::now() + limit;
    std::string got;
    while ((got = output()).size() < text.size() && Clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return got;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status, pid_ = 0;
      return false;
    }
    return true;
  }
  // The exit status once it ended (waits at most `limit`), -1 if it did not.
  int waitExit(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (running() && Clock::now() < end)
      std::this_thread::sleep_for(20ms);
    if (running()) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  void stop() {
    if (!running()) return;
    kill(-pid_, SIGTERM);
    waitExit(5s);
    if (running()) kill(-pid_, SIGKILL), waitExit(5s);
  }

private:
  fs::path output_;
  pid_t pid_ = -1;
  int status_ = 0;
};

std::string writeScript(const std::string &name, const std::string &text) {
  fs::path path = scratch() / (name + ".ombrix");
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::string results(const std::vector<std::string> &codes) {
  std::string out;
  for (const auto &c : codes)
    out += "result " + c + "\n";
  return out;
}

// The printable ASCII characters as TYPE text ("<" written "<<") and as typed.
std::string printableText() {
  std::string text;
  for (char c = ' '; c <= '~'; ++c)
    text += c == '<' ? std::string("<<") : std::string(1, c);
  return text;
}
std::string printableTyped() {
  std::string typed;
  for (char c = ' '; c <= '~'; ++c)
    typed += c;
  return typed;
}

std::string randomPrintable(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> pick(' ', '~');
  std::string s;
  for (size_t i = 0; i < count; ++i)
    s += char(pick(generator));
  return s;
}
std::string asTypeText(const std::string &typed) {
  std::string text;
  for (char c : typed)
    text += c == '<' ? std::string("<<") : std::string(1, c);
  return text;
}

struct Via {
  const char *name;
  bool host; // through libombrix.so in a host, else ombrix-run
};
constexpr Via vias[] = {{"ombrix-run", false}, {"host", true}};

class WaylandDesktop : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (std::getenv("OMBRIX_TEST_WAYLAND")) sway = new Sway();
  }
  static void TearDownTestSuite() {
    delete sway;
    sway = nullptr;
  }
  void SetUp() override {
    if (!sway) GTEST_SKIP() << "OMBRIX_TEST_WAYLAND is not set (scripts/test wayland sets it)";
    ASSERT_TRUE(sway->error().empty()) << sway->error();
  }

  // A receiving client titled `title`, its output in a file of its own.
  std::unique_ptr<Program> receiver(const std::string &title, const std::string &options = "") {
    static int serial = 0;
    fs::path out = scratch() / ("receiver" + std::to_string(++serial) + ".out");
    return std::make_unique<Program>(
        sway->env() + OMBRIX_WLCLIENT + " " + options + " '" + title + "'", out);
  }

  // Runs `script` through ombrix-run (extra options before it) or the host.
  Outcome run(const Via &via, const std::string &script, const std::string &options = "") {
    if (via.host) return runShell(sway->env() + OMBRIX_HOST + " " + OMBRIX_SHARED + " " + script);
    return runShell(sway->env() + OMBRIX_RUN + " " + options + " " + script);
  }

  static Sway *sway;
};
Sway *WaylandDesktop::sway = nullptr;

// ---- The choice of desktop ----

TEST_F(WaylandDesktop, ChoiceSaysWhichDesktopAndWhy) {
  Outcome info = runShell(sway->env() + OMBRIX_RUN + " --desktop-info");
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, "desktop: wayland\nwayland: the Wayland compositor \"" + sway->socket() +
                          "\" (sway) offers a virtual keyboard and the toplevel list\n");

  struct Case {
    const char *name;
    std::string env;
    const char *options;
    std::string err;
  } cases[] = {
      {"nothing set", "env -u DISPLAY -u WAYLAND_DISPLAY", "",
       "no desktop to use: WAYLAND_DISPLAY is not set; DISPLAY is not set: there is no X display "
       "to use"},
      {"no compositor there", "env -u DISPLAY WAYLAND_DISPLAY=/nonexistent/wayland-9", "",
       "no desktop to use: cannot connect to the Wayland compositor \"/nonexistent/wayland-9\"; "
       "DISPLAY is not set: there is no X display to use"},
      {"x11 forced", sway->env() + "OMBRIX_DESKTOP=wayland", "--desktop x11",
       "no desktop to use: DISPLAY is not set: there is no X display to use"},
      {"OMBRIX_DESKTOP=x11", sway->env() + "OMBRIX_DESKTOP=x11", "",
       "no desktop to use: DISPLAY is not set: there is no X display to use"},
  };
  std::string script = writeScript("choice", "TYPE x\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runShell(c.env + " " + OMBRIX_RUN + " " + c.options + " " + script);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "ombrix-run: " + c.err +
                         "\nUse --dry-run to run the script on the simulated desktop.\n");
    Outcome i = runShell(c.env + " " + OMBRIX_RUN + " " + c.options + " --desktop-info");
    EXPECT_EQ(i.status, 2);
    EXPECT_EQ(i.out, "desktop: none\n" + c.err + "\n");
  }
  EXPECT_EQ(runShell(std::string(OMBRIX_RUN) + " --desktop mir " + script).status, 2);
}

// A host told OMBRIX_DESKTOP=x11 without an X display gets no Wayland keys.
TEST_F(WaylandDesktop, HostFollowsOmbrixDesktop) {
  auto a = receiver("Choice Receiver");
  std::string script = writeScript("hostchoice", "FIND TITLE(Choice Receiver)\nTYPE x\n");
  Outcome forced = runShell(sway->env() + "OMBRIX_DESKTOP=x11 " + OMBRIX_HOST + " " +
                            OMBRIX_SHARED + " " + script);
  EXPECT_EQ(forced.out, results({"0x00000000", "0x00000000"})); // the simulated desktop
  Outcome chosen = runShell(sway->env() + "OMBRIX_DESKTOP=wayland " + OMBRIX_HOST + " " +
                            OMBRIX_SHARED + " " + script);
  EXPECT_NE(chosen.out.substr(0, 19), "result 0x00000000\n");
  EXPECT_EQ(a->waitFor("x"), "x");
}

// ---- FIND ----

TEST_F(WaylandDesktop, FindMatchesATitlePrefixInAnyCase) {
  auto a = receiver("Ombrix Receiver Alpha");
  for (const Via &via : vias) {
    SCOPED_TRACE(via.name);
    std::string script =
        writeScript("prefix", std::string("FIND TITLE(oMBRIX receiver)\nTYPE ") + via.name + "\n");
    Outcome o = run(via, script, "--keep-going");
    EXPECT_EQ(o.status, 0) << o.err;
    if (via.host) {
      unsigned handle = 0;
      ASSERT_EQ(std::sscanf(o.out.c_str(), "result 0x%x", &handle), 1) << o.out;
      EXPECT_NE(handle, 0u);
      EXPECT_FALSE(handle >= 0x8000001 && handle <= 0x800000D);
    }
  }
  EXPECT_EQ(a->waitFor("ombrix-runhost"), "ombrix-runhost");
}

TEST_F(WaylandDesktop, FindSeesAToplevelMappedLater) {
  for (const Via &via : vias) {
    SCOPED_TRACE(via.name);
    std::string title = std::string("Late Receiver ") + via.name;
    std::string script = writeScript("late", "FIND TITLE(" + title + ")\nTYPE late\n");
    fs::path out = scratch() / "late.out";
    Program sender(
        sway->env() +
            (via.host ? std::string(OMBRIX_HOST) + " " + OMBRIX_SHARED : std::string(OMBRIX_RUN)) +
            " " + script,
        out);
    std::this_thread::sleep_for(2s);
    auto a = receiver(title);
    EXPECT_EQ(sender.waitExit(30s), 0);
    EXPECT_EQ(a->waitFor("late"), "late");
  }
}

// FIND gives up after about six seconds: ombrix-run stops, a host gets 0.
TEST_F(WaylandDesktop, FindWithoutAMatchStopsAfterAboutSixSeconds) {
  std::string script = writeScript("nomatch", "FIND TITLE(No Such Window 4711)\nTYPE x\n");
  for (const Via &via : vias) {
    SCOPED_TRACE(via.name);
    auto start = Clock::now();
    Outcome o = run(via, script);
    auto took = Clock::now() - start;
    if (via.host) {
      EXPECT_EQ(o.out.substr(0, 18), "result 0x00000000\n");
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_NE(o.err.find("no window found"), std::string::npos) << o.err;
    }
    EXPECT_GT(took, 5s);
    EXPECT_LT(took, 60s); // generous: a slow machine still ends
  }
}

// ---- TYPE ----

TEST_F(WaylandDesktop, TypesExactly) {
  std::string randomText = randomPrintable(2000, 15);
  struct Case {
    const char *name;
    std::string text, typed;
    bool slowToo; // also at TYPEDELAY 10
  } cases[] = {
      {"printable ASCII", printableText(), printableTyped(), true},
      {"enter", "one<ENTER>two", "one\rtwo", true},
      {"held shift", "<SHIFT abc>d", "ABCd", true},
      {"less-than", "a<<b<<<<c", "a<b<<c", true},
      {"held control", "x<CTRL a>y<CTRL e>", "x\x01y\x05", true},
      {"2000 random characters", asTypeText(randomText), randomText, false},
  };
  for (const Via &via : vias) {
    for (int delay : {10, 0}) {
      for (const Case &c : cases) {
        if (delay == 10 && !c.slowToo) continue;
        SCOPED_TRACE(std::string(via.name) + ", TYPEDELAY " + std::to_string(delay) + ": " +
                     c.name);
        auto a = receiver("Typing Receiver");
        std::string script =
            writeScript("typing", "FIND TITLE(Typing Receiver)\nTYPEDELAY " +
                                      std::to_string(delay) + "\nTYPE " + c.text + "\n");
        Outcome o = run(via, script);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(a->waitFor(c.typed), c.typed);
        EXPECT_TRUE(a->running()) << "the receiver lost its connection";
      }
    }
  }
}

// SHOW and TYPE move the keys between two receivers: A, B, A again.
TEST_F(WaylandDesktop, ShowAndTypeMoveTheFocus) {
  for (const Via &via : vias) {
    SCOPED_TRACE(via.name);
    auto a = receiver("Focus A");
    auto b = receiver("Focus B");
    std::string script = writeScript("focus", "FIND TITLE(Focus A)\nTYPE a1\n"
                                              "FIND TITLE(Focus B)\nSHOW\nTYPE b1\n"
                                              "FIND TITLE(Focus A)\nSHOW\nTYPE a2\n");
    Outcome o = run(via, script);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(a->waitFor("a1a2"), "a1a2");
    EXPECT_EQ(b->waitFor("b1"), "b1");
  }
}

// The target closes mid-line, Shift held: the rest of the line is dropped,
// the other receiver (which then has the focus) gets nothing of it, and
// nothing stays pressed: its own line afterwards arrives in lower case.
TEST_F(WaylandDesktop, TargetClosedMidLineLosesTheLine) {
  for (const Via &via : vias) {
    SCOPED_TRACE(via.name);
    auto a = receiver("Closing A", "--close-after 5");
    auto b = receiver("Bystander B");
    std::string script = writeScript("closing", "FIND TITLE(Bystander B)\nSHOW\n"
                                                "FIND TITLE(Closing A)\nTYPEDELAY 50\n"
                                                "TYPE 012<SHIFT abcdefghij>\n"
                                                "FIND TITLE(Bystander B)\nTYPE after\n");
    Outcome o = run(via, script, "--keep-going");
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

// A dialog the line's own keys open belongs to the target's program.
TEST_F(WaylandDesktop, TheTargetsDialogKeepsTheKeys) {
  auto a = receiver("Dialog Owner", "--dialog");
  std::string script = writeScript("dialog", "FIND TITLE(Dialog Owner)\nTYPE ab<CTRL d>cd\n");
  Outcome o = runShell(sway->env() + OMBRIX_RUN + " " + script);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(a->waitFor("abcd"), "abcd");
}

// ---- Real programs ----

// (cat ends at Enter's line; the test closes foot. Ctrl+D would close it
// within the line, before the line's last step: RC_TARGET_LOST, rightly.)
TEST_F(WaylandDesktop, FootRunningCatReceivesTheText) {
  fs::path file = scratch() / "foot.txt";
  fs::remove(file);
  std::string script =
      writeScript("foot", "OPEN PROGRAM(foot) PARAM(--title \"Ombrix foot\" sh -c \"cat > " +
                              file.string() + "\")\nFIND TITLE(Ombrix foot)\nTYPEDELAY 0\nTYPE " +
                              printableText() + "<ENTER>\nTYPE <SHIFT second> line<ENTER>\n");
  Outcome o = runShell(sway->env() + OMBRIX_RUN + " " + script);
  EXPECT_EQ(o.status, 0) << o.err;
  std::string expected = printableTyped() + "\nSECOND line\n";
  auto end = Clock::now() + 20s;
  while (slurp(file) != expected && Clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(file), expected);
  // foot runs on: ask it to go (a Ctrl+D of our own; the line's result does not matter).
  runShell(sway->env() + OMBRIX_RUN + " " +
           writeScript("footend", "FIND TITLE(Ombrix foot)\nTYPE <CTRL d>\n"));
}

// mousepad (GTK, on Wayland): a text, then 10,000 characters at TYPEDELAY
// 0 in lines of 100, saved with Ctrl+S; the editor stays connected and the
// file is exact. (A GTK text view lays out the whole line again for every
// character: one 10,000-character line costs the editor itself half a
// minute, and more than the pace allows: see the README.)
TEST_F(WaylandDesktop, GtkEditorReceivesTenThousandCharactersExactly) {
  fs::path file = scratch() / "gtk-editor.txt";
  std::ofstream(file).close();
  // Settings and autosaved sessions of its own: no other document is restored.
  fs::path home = scratch() / "mousepad-home";
  Program editor(sway->env() + "GDK_BACKEND=wayland NO_AT_BRIDGE=1 XDG_CONFIG_HOME=" +
                     (home / "config").string() + " XDG_DATA_HOME=" + (home / "data").string() +
                     " XDG_CACHE_HOME=" + (home / "cache").string() + " mousepad " + file.string(),
                 scratch() / "mousepad.out");
  std::string first = "Dear all, see you on Friday.";
  std::string many = randomPrintable(10000, 4711), lines, expected = first + "\n";
  for (size_t i = 0; i < many.size(); i += 100) {
    lines += asTypeText(many.substr(i, 100)) + "<ENTER>";
    expected += many.substr(i, 100) + "\n";
  }
  std::string script =
      writeScript("gtk", "FIND TITLE(" + file.string() + " - Mousepad)\nTYPE " + first +
                             "<ENTER>\nTYPEDELAY 0\nTYPE " + lines + "\nTYPE <CTRL s>\n");
  Outcome o = runShell(sway->env() + OMBRIX_RUN + " " + script);
  EXPECT_EQ(o.status, 0) << o.err.substr(0, 300);
  auto end = Clock::now() + 60s;
  while (slurp(file) != expected && Clock::now() < end)
    std::this_thread::sleep_for(100ms);
  std::string saved = slurp(file);
  EXPECT_EQ(saved.size(), expected.size());
  EXPECT_TRUE(saved == expected) << "the saved text differs";
  EXPECT_TRUE(editor.running()) << "mousepad lost its connection";
}

// ---- Trace ----

// --trace and the trace channel carry the simulated desktop's lines.

TEST_F(WaylandDesktop, TraceEqualsTheSimulatedDesktops) {
  auto a = receiver("Trace Receiver");
  std::string script =
      writeScript("trace", "FIND TITLE(Trace Receiver)\nTYPE a<SHIFT b>C<<<ENTER>\n");
  Outcome real = runShell(sway->env() + OMBRIX_RUN + " --trace " + script);
  Outcome simulated =
      runShell(std::string(OMBRIX_RUN) + " --dry-run --window 'Trace Receiver' --trace " + script);
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_FALSE(real.err.empty());
  EXPECT_EQ(real.err, simulated.err);
  // The trace channel, where --watch-trace listens: the host's lines.
  fs::path watched = scratch() / "watched";
  Program watcher(sway->env() + OMBRIX_RUN + " --watch-trace", watched);
  fs::path socket = scratch() / "xdg" / "ombrix" / "trace";
  for (auto until = Clock::now() + 5s; Clock::now() < until && !fs::exists(socket);)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run(vias[1], script).status, 0);
  EXPECT_EQ(watcher.waitFor(simulated.err, 5s), simulated.err);
  std::string twice = "aBC<\raBC<\r";
  EXPECT_EQ(a->waitFor(twice), twice);
}

// ---- Other compositors ----

// The layout of the compositor's keyboards does not change what arrives.
TEST(WaylandLayouts, TextArrivesExactlyWhateverTheLayout) {
  if (!std::getenv("OMBRIX_TEST_WAYLAND")) GTEST_SKIP() << "OMBRIX_TEST_WAYLAND is not set";
  for (const char *layout : {"de", "fr"}) {
    SCOPED_TRACE(layout);
    Sway sway(layout);
    ASSERT_TRUE(sway.error().empty()) << sway.error();
    std::string typed = printableTyped() + "\rABCd\x01";
    fs::path out = scratch() / (std::string("layout-") + layout + ".out");
    Program a(sway.env() + OMBRIX_WLCLIENT + " 'Layout Receiver'", out);
    std::string script =
        writeScript("layout", "FIND TITLE(Layout Receiver)\nTYPEDELAY 0\nTYPE " + printableText() +
                                  "<ENTER><SHIFT abc>d<CTRL a>\n");
    Outcome o = runShell(sway.env() + OMBRIX_RUN + " " + script);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(a.waitFor(typed), typed);
  }
}

// The compositor ends mid-script: the host goes on, and the lines after
// return their results (those that need the keys: RC_DISPLAY_LOST).
TEST(WaylandCompositorLost, HostSurvivesAndLinesReturn) {
  if (!std::getenv("OMBRIX_TEST_WAYLAND")) GTEST_SKIP() << "OMBRIX_TEST_WAYLAND is not set";
  Sway sway;
  ASSERT_TRUE(sway.error().empty()) << sway.error();
  Program a(sway.env() + OMBRIX_WLCLIENT + " 'Doomed Receiver'", scratch() / "doomed.out");
  std::string script = writeScript("lost", "FIND TITLE(Doomed Receiver)\nTYPE a\nWAIT 3000\n"
                                           "TYPE b\nSHOW\nTYPEDELAY 5\nWAIT 10\nTYPE c\n");
  Program host(sway.env() + OMBRIX_HOST + " " + OMBRIX_SHARED + " " + script,
               scratch() / "lost.host");
  EXPECT_EQ(a.waitFor("a"), "a");
  std::this_thread::sleep_for(1s);
  sway.stop();
  EXPECT_EQ(host.waitExit(60s), 0);
  std::string out = slurp(scratch() / "lost.host");
  ASSERT_GE(out.size(), 18u) << out;
  EXPECT_EQ(out.substr(18), results({"0x00000000", "0x00000000", "0x0800000F", "0x0800000F",
                                     "0x00000000", "0x00000000", "0x0800000F"}));
}

} // namespace
