// The Wayland desktop against a real compositor: headless sway, started by
// the tests themselves (tests/wayland/sway.sh), with the tests' own
// receiving client (ombrix-wlclient), foot and a GTK editor (mousepad), driven
// through ombrix-run and through libombrix.so in a host. Runs where
// OMBRIX_TEST_WAYLAND is set (scripts/suites/25-wayland.sh sets it).
#include <gtest/gtest.h>

#include "compositor_test.h"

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

// One headless sway, as the unprivileged user when the tests run as root.
class Sway {
public:
  explicit Sway(const std::string &layout = "", bool xwayland = false) {
    static int serial = 0;
    dir_ = scratch() / ("sway" + std::to_string(++serial));
    Outcome o =
        runShell(std::string(xwayland ? "OMBRIX_SWAY_XWAYLAND=1 " : "") + OMBRIX_SOURCE_DIR +
                 "/tests/wayland/sway.sh " + dir_.string() + " " + layout);
    if (o.status != 0 || std::sscanf(o.out.c_str(), "%*s %d", &pid_) != 1) {
      error_ = o.err.empty() ? "sway.sh failed" : o.err;
      return;
    }
    socket_ = o.out.substr(0, o.out.find(' '));
  }
  ~Sway() { stop(); }
  // Ends the compositor at once, as a crash does.
  void crash() {
    if (processAlive(pid_)) kill(pid_, SIGKILL);
    for (int i = 0; i < 100 && processAlive(pid_); ++i)
      std::this_thread::sleep_for(50ms);
  }
  void stop() {
    if (!processAlive(pid_)) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && processAlive(pid_); ++i)
      std::this_thread::sleep_for(50ms);
    pid_ = 0;
  }
  const std::string &socket() const { return socket_; }
  // Runs `command` (a program and its arguments, no quotes) through sway's
  // exec, as sway's user with sway's environment (DISPLAY of its Xwayland).
  Outcome exec(const std::string &command) const {
    return runShell("swaymsg -s \"$(ls " + (dir_ / "rt").string() + "/sway-ipc.*.sock)\" exec " +
                    command);
  }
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

std::string writeScript(const std::string &name, const std::string &text) {
  fs::path path = scratch() / (name + ".ombrix");
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// Text beyond ASCII: as TYPE text, and what arrives (the same, but for the
// held Shift of the last).
struct WorldText {
  const char *name;
  std::string text, typed;
};
std::vector<WorldText> worldTexts() {
  // More different characters than the spare keys of one keymap hold
  // (242): the line needs several keymaps, and characters that
  // come back later find theirs again.
  std::string many;
  for (uint32_t c = 0x4E00; c < 0x4E00 + 700; c += 1) {
    uint32_t pick = c % 3 == 0 ? 0x4E00 + (c * 7919) % 700 : c;
    many += char(0xE0 | pick >> 12), many += char(0x80 | (pick >> 6 & 0x3F)),
        many += char(0x80 | (pick & 0x3F));
  }
  return {
      {"German", "Grüße aus Köln, 5 € für Äpfel, Öl und Übermaß", ""},
      {"French", "Où est l'élève ? « Très bien », dit-il. Ça coûte 3 € : œuvre", ""},
      {"Spanish", "¿Qué tal? ¡Mañana! Año, niño, pingüino", ""},
      {"Cyrillic, Greek, CJK, emoji", "Привет, мир! Γειά σου κόσμε 日本語のテキスト 😀🎉 ok", ""},
      {"held Shift and Caps Lock", "<SHIFT äx> <CAPITAL>aä<CAPITAL>", "äX Aä"},
      {"700 CJK characters", many, ""},
  };
}
std::string typedOf(const WorldText &t) { return t.typed.empty() ? t.text : t.typed; }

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

// Characters beyond ASCII go on spare keys of keymaps of the library's own,
// uploaded before the keys that need them.
TEST_F(WaylandDesktop, TypesTextBeyondAsciiExactly) {
  for (const Via &via : vias) {
    for (const WorldText &t : worldTexts()) {
      SCOPED_TRACE(std::string(via.name) + ": " + t.name);
      auto a = receiver("World Receiver");
      std::string script =
          writeScript("world", "FIND TITLE(World Receiver)\nTYPEDELAY 0\nTYPE " + t.text + "\n");
      Outcome o = run(via, script);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(a->waitFor(typedOf(t)), typedOf(t));
    }
  }
}

// A program that stops reading for two seconds mid-line (busy, or stopped)
// keeps its connection and gets all of the text: the keys wait for it.
TEST_F(WaylandDesktop, AReceiverThatStallsKeepsItsConnectionAndText) {
  std::string text = randomPrintable(3000, 99);
  auto a = receiver("Stalling Receiver", "--stall-after 300 2000");
  std::string script = writeScript("stall", "FIND TITLE(Stalling Receiver)\nTYPEDELAY 0\nTYPE " +
                                                asTypeText(text) + "\n");
  auto start = Clock::now();
  Outcome o = run(vias[0], script);
  EXPECT_EQ(o.status, 0) << o.err.substr(0, 300);
  EXPECT_GT(Clock::now() - start, 1900ms); // it waited for the receiver
  EXPECT_EQ(a->waitFor(text), text);
  EXPECT_TRUE(a->running()) << "the receiver lost its connection";
}

// A second instance of the target's application (the same app id, no
// parent) opened mid-line is another program: it gets nothing, and the
// line returns RC_TARGET_LOST.
TEST_F(WaylandDesktop, ASecondInstanceOfTheSameAppGetsNothing) {
  std::string text = randomPrintable(1500, 7);
  auto a = receiver("First Instance");
  std::string script = writeScript("instance", "FIND TITLE(First Instance)\nTYPEDELAY 2\nTYPE " +
                                                   asTypeText(text) + "\n");
  fs::path err = scratch() / "instance.err";
  Program sender(sway->env() + OMBRIX_RUN + " " + script + " 2>" + err.string(),
                 scratch() / "instance.out");
  a->waitFor(text.substr(0, 200));
  auto b = receiver("Second Instance");
  EXPECT_EQ(sender.waitExit(60s), 1);
  EXPECT_NE(slurp(err).find("RC_TARGET_LOST"), std::string::npos) << slurp(err);
  std::this_thread::sleep_for(300ms);
  // At most the one key that was on its way when it took the focus.
  std::printf("second instance: %zu stray characters\n", b->output().size());
  EXPECT_LE(b->output().size(), 1u) << "the second instance got keys";
  std::string got = a->output();
  EXPECT_GE(got.size(), 200u);
  EXPECT_LT(got.size(), text.size());
  EXPECT_EQ(got, text.substr(0, got.size()));
}

// Two runners at once, each into its own window: the line that loses the
// focus returns RC_TARGET_LOST and the other goes on. The protocol cannot
// address a key to a window: a key sent just before the compositor moved
// the focus goes where the focus went, so each window may get one
// character of the other runner's per change of focus, never more.
TEST_F(WaylandDesktop, TwoRunnersAtOnceKeepToTheirWindows) {
  std::string letters, digits;
  for (int i = 0; i < 1500; ++i)
    letters += char('a' + i % 26), digits += char('0' + i % 10);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto a = receiver("Runner Letters");
    auto b = receiver("Runner Digits");
    std::string one = writeScript("one", "FIND TITLE(Runner Letters)\nTYPEDELAY 0\nTYPE " +
                                             letters + "\nTYPE " + letters + "\n");
    std::string two = writeScript("two", "FIND TITLE(Runner Digits)\nTYPEDELAY 0\nTYPE " + digits +
                                             "\nTYPE " + digits + "\n");
    Program first(sway->env() + OMBRIX_RUN + " --keep-going " + one, scratch() / "one.out");
    Program second(sway->env() + OMBRIX_RUN + " --keep-going " + two, scratch() / "two.out");
    first.waitExit(60s);
    second.waitExit(60s);
    std::this_thread::sleep_for(300ms);
    std::string gotA = a->output(), gotB = b->output();
    size_t strayA = 0, strayB = 0;
    for (char c : gotA)
      strayA += !(c >= 'a' && c <= 'z');
    for (char c : gotB)
      strayB += !(c >= '0' && c <= '9');
    std::printf("two runners: %zu and %zu stray characters\n", strayA, strayB);
    // A key already on its way when the other runner's target takes the
    // focus reaches it: at most one per change of focus (two lines each).
    EXPECT_LE(strayA, 2u) << gotA;
    EXPECT_LE(strayB, 2u) << gotB;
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
// nothing stays pressed: its own line afterwards arrives in lower case. At
// TYPEDELAY 0 the receiver reads several keys at once before it closes, and
// the line is long enough to go on past that.
TEST_F(WaylandDesktop, TargetClosedMidLineLosesTheLine) {
  std::string letters;
  for (int i = 0; i < 2000; ++i)
    letters += char('a' + i % 26);
  std::string upper = letters;
  for (char &c : upper)
    c = char(c - 'a' + 'A');
  for (const Via &via : vias)
    for (int delay : {50, 0, 0, 0}) {
      SCOPED_TRACE(std::string(via.name) + ", TYPEDELAY " + std::to_string(delay));
      auto a = receiver("Closing A", "--close-after 5");
      auto b = receiver("Bystander B");
      std::string line = delay ? "abcdefghij" : letters;
      std::string script =
          writeScript("closing", "FIND TITLE(Bystander B)\nSHOW\n"
                                 "FIND TITLE(Closing A)\nTYPEDELAY " +
                                     std::to_string(delay) + "\nTYPE 012<SHIFT " + line +
                                     ">\n"
                                     "FIND TITLE(Bystander B)\nTYPE after\n");
      Outcome o = run(via, script, "--keep-going");
      if (via.host) {
        EXPECT_NE(o.out.find("result 0x0800000B\n"), std::string::npos) << o.out;
      } else {
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("RC_TARGET_LOST"), std::string::npos) << o.err;
      }
      EXPECT_EQ(a->waitExit(10s), 0);
      std::string got = a->output();
      if (delay) {
        EXPECT_EQ(got, "012AB");
      } else {
        EXPECT_GE(got.size(), 5u);
        EXPECT_EQ(got, ("012" + upper).substr(0, got.size()));
      }
      // At TYPEDELAY 0 the one key on its way when the target closed may reach it.
      std::string bystander = b->waitFor("after");
      std::printf("closed target, TYPEDELAY %d: %zu stray characters\n", delay,
                  bystander.size() - std::min<size_t>(bystander.size(), 5));
      if (delay == 0 && bystander.size() == 6) bystander.erase(0, 1);
      EXPECT_EQ(bystander, "after") << "the bystander got keys of the line";
    }
}

// A dialog the line's own keys open keeps the keys where the compositor
// says it is the target's child; where it does not (sway 1.7 sends no
// parent events), the dialog is another toplevel like any other: it gets
// nothing and the line returns RC_TARGET_LOST.
TEST_F(WaylandDesktop, TheTargetsDialogKeepsTheKeysWhereTheCompositorSaysSo) {
  auto a = receiver("Dialog Owner", "--dialog");
  std::string script = writeScript("dialog", "FIND TITLE(Dialog Owner)\nTYPE ab<CTRL d>cd\n");
  Outcome o = runShell(sway->env() + OMBRIX_RUN + " " + script);
  std::this_thread::sleep_for(300ms);
  if (o.status == 0) {
    EXPECT_EQ(a->waitFor("abcd"), "abcd");
  } else {
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("RC_TARGET_LOST"), std::string::npos) << o.err;
    EXPECT_EQ(a->output(), "ab");
  }
  Outcome version = runShell("sway --version");
  if (version.out.find("sway version 1.7") != std::string::npos) {
    EXPECT_EQ(o.status, 1) << "sway 1.7 reports no parents";
  }
}

// ---- Real programs ----

// (cat ends at Enter's line; the test closes foot. Ctrl+D would close it
// within the line, before the line's last step: RC_TARGET_LOST, rightly.)
TEST_F(WaylandDesktop, FootRunningCatReceivesTheText) {
  fs::path file = scratch() / "foot.txt";
  fs::remove(file);
  std::string world, expected = printableTyped() + "\nSECOND line\n";
  for (const WorldText &t : worldTexts())
    world += "TYPE " + t.text + "<ENTER>\n", expected += typedOf(t) + "\n";
  std::string script = writeScript(
      "foot", "OPEN PROGRAM(foot) PARAM(--title \"Ombrix foot\" sh -c \"cat > " + file.string() +
                  "\")\nFIND TITLE(Ombrix foot)\nTYPEDELAY 0\nTYPE " + printableText() +
                  "<ENTER>\nTYPE <SHIFT second> line<ENTER>\n" + world);
  Outcome o = runShell(sway->env() + "LANG=C.UTF-8 " + OMBRIX_RUN + " " + script);
  EXPECT_EQ(o.status, 0) << o.err;
  auto end = Clock::now() + 20s;
  while (slurp(file) != expected && Clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(file), expected);
  // foot runs on: ask it to go (a Ctrl+D of our own; the line's result does not matter).
  runShell(sway->env() + OMBRIX_RUN + " " +
           writeScript("footend", "FIND TITLE(Ombrix foot)\nTYPE <CTRL d>\n"));
}

// foot running cat, the terminal in raw mode: every character reaches the
// file as it arrives.
std::string rawCat(const fs::path &file) {
  return "sh -c 'stty -icanon -echo; exec cat > " + file.string() + "'";
}

bool waitForSize(const fs::path &file, size_t size, std::chrono::seconds limit = 20s) {
  auto end = Clock::now() + limit;
  while (slurp(file).size() < size && Clock::now() < end)
    std::this_thread::sleep_for(20ms);
  return slurp(file).size() >= size;
}

// foot stopped (SIGSTOP) for two seconds mid-line keeps its connection and
// gets the whole text once it goes on.
TEST_F(WaylandDesktop, AStoppedFootKeepsItsConnectionAndText) {
  fs::path file = scratch() / "foot-stopped.txt";
  fs::remove(file);
  Program foot(sway->env() + "LANG=C.UTF-8 foot --title 'Stopped foot' " + rawCat(file),
               scratch() / "foot-stopped.out");
  std::string text = randomPrintable(4000, 5);
  std::string script = writeScript("footstop", "FIND TITLE(Stopped foot)\nTYPEDELAY 0\nTYPE " +
                                                   asTypeText(text) + "\n");
  Program sender(sway->env() + OMBRIX_RUN + " " + script, scratch() / "footstop.out");
  ASSERT_TRUE(waitForSize(file, 300));
  kill(foot.pid(), SIGSTOP);
  std::this_thread::sleep_for(2s);
  kill(foot.pid(), SIGCONT);
  EXPECT_EQ(sender.waitExit(60s), 0);
  waitForSize(file, text.size());
  EXPECT_EQ(slurp(file), text);
  EXPECT_TRUE(foot.running()) << "foot lost its connection";
}

// A second foot opened mid-line gets nothing; the line returns RC_TARGET_LOST.
TEST_F(WaylandDesktop, ASecondFootOpenedMidLineGetsNothing) {
  fs::path first = scratch() / "foot-first.txt", second = scratch() / "foot-second.txt";
  fs::remove(first), fs::remove(second);
  Program foot(sway->env() + "LANG=C.UTF-8 foot --title 'First foot' " + rawCat(first),
               scratch() / "foot-first.out");
  std::string text = randomPrintable(1500, 8);
  std::string script = writeScript("footfirst", "FIND TITLE(First foot)\nTYPEDELAY 2\nTYPE " +
                                                    asTypeText(text) + "\n");
  fs::path err = scratch() / "footfirst.err";
  Program sender(sway->env() + OMBRIX_RUN + " " + script + " 2>" + err.string(),
                 scratch() / "footfirst.out");
  ASSERT_TRUE(waitForSize(first, 200));
  Program other(sway->env() + "LANG=C.UTF-8 foot --title 'Second foot' " + rawCat(second),
                scratch() / "foot-second.out");
  EXPECT_EQ(sender.waitExit(60s), 1);
  EXPECT_NE(slurp(err).find("RC_TARGET_LOST"), std::string::npos) << slurp(err);
  std::this_thread::sleep_for(1s); // the second foot's cat has read what it got
  std::printf("second foot: %zu stray characters\n", slurp(second).size());
  EXPECT_LE(slurp(second).size(), 1u) << "the second foot got keys"; // one on its way at most
  std::string got = slurp(first);
  EXPECT_LT(got.size(), text.size());
  EXPECT_EQ(got, text.substr(0, got.size()));
}

// mousepad (GTK, on Wayland): lines beyond ASCII, then one line of 10,000
// characters at TYPEDELAY 0, saved with Ctrl+S; the editor stays connected
// and the file is exact. (A GTK text view lays out the whole line again for
// every character, so the editor takes ever longer per key as the line
// grows: the keys wait for it.)
TEST_F(WaylandDesktop, GtkEditorReceivesTenThousandCharactersInOneLineExactly) {
  fs::path file = scratch() / "gtk-editor.txt";
  std::ofstream(file).close();
  // Settings and autosaved sessions of its own: no other document is restored.
  fs::path home = scratch() / "mousepad-home";
  Program editor(sway->env() + "GDK_BACKEND=wayland NO_AT_BRIDGE=1 XDG_CONFIG_HOME=" +
                     (home / "config").string() + " XDG_DATA_HOME=" + (home / "data").string() +
                     " XDG_CACHE_HOME=" + (home / "cache").string() + " mousepad " + file.string(),
                 scratch() / "mousepad.out");
  std::string first, expected;
  for (const WorldText &t : worldTexts())
    first += t.text + "<ENTER>", expected += typedOf(t) + "\n";
  std::string many = randomPrintable(10000, 4711);
  expected += many + "\n";
  std::string script = writeScript("gtk", "FIND TITLE(" + file.string() + " - Mousepad)\nTYPE " +
                                              first + "\nTYPEDELAY 0\nTYPE " + asTypeText(many) +
                                              "<ENTER>\nTYPE <CTRL s>\n");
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
    std::string world = worldTexts()[std::string(layout) == "de" ? 0 : 1].text;
    std::string typed = printableTyped() + "\rABCd\x01" + world;
    fs::path out = scratch() / (std::string("layout-") + layout + ".out");
    Program a(sway.env() + OMBRIX_WLCLIENT + " 'Layout Receiver'", out);
    std::string script =
        writeScript("layout", "FIND TITLE(Layout Receiver)\nTYPEDELAY 0\nTYPE " + printableText() +
                                  "<ENTER><SHIFT abc>d<CTRL a>" + world + "\n");
    Outcome o = runShell(sway.env() + OMBRIX_RUN + " " + script);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(a.waitFor(typed), typed);
  }
}

// An X program under Xwayland (xterm) takes the keymaps' spare keys too:
// their X keycodes are at most 255.
TEST(WaylandXwayland, XtermReceivesTextBeyondAscii) {
  if (!std::getenv("OMBRIX_TEST_WAYLAND")) GTEST_SKIP() << "OMBRIX_TEST_WAYLAND is not set";
  if (!fs::exists("/usr/bin/xterm") || !fs::exists("/usr/bin/Xwayland"))
    GTEST_SKIP() << "no xterm or Xwayland (scripts/setup installs them)";
  Sway sway("", true);
  ASSERT_TRUE(sway.error().empty()) << sway.error();
  // xterm runs as sway's user: its file in a directory that user can write.
  fs::path dir = scratch() / "xterm";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  fs::path file = dir / "typed.txt", start = dir / "start.sh";
  std::ofstream(start) << "#!/bin/sh\nLANG=C.UTF-8 exec xterm -u8 -T 'Ombrix xterm' -e sh -c "
                          "'stty -icanon -echo; exec cat > "
                       << file.string() << "'\n";
  fs::permissions(start, fs::perms::all);
  ASSERT_EQ(sway.exec(start.string()).status, 0);
  std::string script = "FIND TITLE(Ombrix xterm)\nTYPEDELAY 0\n", expected;
  for (const WorldText &t : worldTexts())
    if (t.text.size() < 200) script += "TYPE " + t.text + "\n", expected += typedOf(t);
  script += "TYPE " + printableText() + "\n";
  expected += printableTyped();
  Outcome o = runShell(sway.env() + OMBRIX_RUN + " " + writeScript("xterm", script));
  EXPECT_EQ(o.status, 0) << o.err;
  waitForSize(file, expected.size());
  EXPECT_EQ(slurp(file), expected);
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

// The compositor killed mid-line and between lines: ombrix-run says the
// display was lost (RC_DISPLAY_LOST), and a pause ends on a stop request
// while it is lost.
TEST(WaylandCompositorLost, RunnerSaysTheDisplayWasLost) {
  if (!std::getenv("OMBRIX_TEST_WAYLAND")) GTEST_SKIP() << "OMBRIX_TEST_WAYLAND is not set";
  struct Case {
    const char *name;
    std::string script;
    int status;
  } cases[] = {
      {"mid-line",
       "FIND TITLE(Killed Receiver)\nTYPEDELAY 5\nTYPE " + randomPrintable(3000, 3) + "\n", 1},
      {"between lines",
       "FIND TITLE(Killed Receiver)\nTYPE ab\nWAIT 3000\n"
       "FIND TITLE(Killed Receiver)\nTYPE cd\n",
       1},
      {"stop while lost", "FIND TITLE(Killed Receiver)\nTYPE ab\nWAIT 30000\n", 128 + SIGTERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sway sway;
    ASSERT_TRUE(sway.error().empty()) << sway.error();
    Program a(sway.env() + OMBRIX_WLCLIENT + " 'Killed Receiver'", scratch() / "killed.out");
    fs::path err = scratch() / "killed.err";
    std::string script = writeScript("killed", c.script);
    Program runner(sway.env() + OMBRIX_RUN + " " + script + " 2>" + err.string(),
                   scratch() / "killed.runner");
    size_t before = c.script.find("TYPE ab") == std::string::npos ? 100 : 2; // mid-line: 100 in
    EXPECT_GE(a.waitFor(std::string(before, 'x')).size(), before);
    if (before == 2) std::this_thread::sleep_for(500ms); // in the WAIT
    sway.crash();
    if (c.status == 128 + SIGTERM) {
      std::this_thread::sleep_for(500ms);
      kill(runner.pid(), SIGTERM);
      auto start = Clock::now();
      EXPECT_EQ(runner.waitExit(10s), c.status);
      EXPECT_LT(Clock::now() - start, 2s);
      continue;
    }
    EXPECT_EQ(runner.waitExit(30s), c.status);
    EXPECT_NE(slurp(err).find("RC_DISPLAY_LOST"), std::string::npos) << slurp(err);
  }
}

} // namespace
