// The KDE desktop against a real KWin: headless kwin_wayland, started by the
// tests themselves (tests/kde/kwin.sh) with a session bus of its own, the
// Wayland tests' receiving client (ombrix-wlclient) and a GTK editor
// (mousepad), driven through ombrix-run and through libombrix.so in a host,
// on a US and a German layout. KWin admits the helper by the .desktop file
// kwin.sh writes; one test starts KWin without it. As root, KWin and every
// client run as the unprivileged user kwin.sh names (KWin reads a client's
// executable from /proc), from copies of the programs in a folder that user
// can read. Runs where OMBRIX_TEST_KDE is set (scripts/suites/27-kde.sh).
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
    fs::path d = fs::temp_directory_path() / ("ombrix-kde-" + std::to_string(getpid()));
    fs::create_directories(d / "shared");
    fs::permissions(d, fs::perms(0755), fs::perm_options::replace);
    fs::permissions(d / "shared", fs::perms(0777), fs::perm_options::replace);
    return d;
  }();
  return dir;
}

// The programs, copied where KWin's user can run them. The helper's copy is
// the one the .desktop file names.
struct Programs {
  std::string run, shared, host, client, helper;
};
const Programs &programs() {
  static Programs p = [] {
    fs::path bin = scratch() / "bin";
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms(0755), fs::perm_options::replace);
    auto copy = [&](const char *from, const char *name) {
      fs::path to = bin / name;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      fs::permissions(to, fs::perms(0755), fs::perm_options::replace);
      return to.string();
    };
    return Programs{copy(OMBRIX_RUN, "ombrix-run"), copy(OMBRIX_SHARED, "libombrix.so"),
                    copy(OMBRIX_HOST, "ombrix-host"), copy(OMBRIX_WLCLIENT, "ombrix-wlclient"),
                    copy(OMBRIX_KDE_HELPER, "ombrix-kde-helper")};
  }();
  return p;
}

// One headless KWin.
class Kwin {
public:
  explicit Kwin(const std::string &layout = "", bool admitHelper = true) {
    static int serial = 0;
    dir_ = scratch() / ("kwin" + std::to_string(++serial));
    Outcome o = runShell(std::string(OMBRIX_SOURCE_DIR) + "/tests/kde/kwin.sh " + dir_.string() +
                         " '" + layout + "' " + (admitHelper ? programs().helper : ""));
    char socket[512], user[64];
    if (o.status != 0 || std::sscanf(o.out.c_str(), "%511s %d %63s", socket, &pid_, user) != 3) {
      error_ = o.err.empty() ? "kwin.sh failed" : o.err;
      return;
    }
    socket_ = socket;
    user_ = user;
  }
  ~Kwin() { stop(); }
  void stop() {
    if (!processAlive(pid_)) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && processAlive(pid_); ++i)
      std::this_thread::sleep_for(50ms);
    if (processAlive(pid_)) kill(pid_, SIGKILL);
    pid_ = 0;
  }
  const std::string &socket() const { return socket_; }
  const std::string &error() const { return error_; }
  fs::path home() const { return dir_ / "home"; }
  // The start of a command on this KWin: as its user, with nothing of the
  // tests' environment (no X display), the helper's copy named.
  std::string env(const std::string &more = "") const {
    std::string as;
    if (getuid() == 0) as = "setpriv --reuid=" + user_ + " --regid=" + user_ + " --init-groups ";
    return as + "env -i PATH=/usr/bin:/bin HOME=" + home().string() +
           " XDG_RUNTIME_DIR=" + (dir_ / "rt").string() + " WAYLAND_DISPLAY=" + socket_ +
           " OMBRIX_KDE_HELPER=" + programs().helper + " " + more + " ";
  }

private:
  fs::path dir_;
  std::string socket_, error_, user_;
  pid_t pid_ = 0;
};

std::string writeScript(const std::string &name, const std::string &text) {
  fs::path path = scratch() / (name + ".ombrix");
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
  return path.string();
}

std::string command(const Kwin &kwin, const Via &via, const std::string &script,
                    const std::string &options = "") {
  const Programs &p = programs();
  if (via.host) return kwin.env() + p.host + " " + p.shared + " " + script;
  return kwin.env() + p.run + " " + options + " " + script;
}

std::unique_ptr<Program> receiver(const Kwin &kwin, const std::string &title,
                                  const std::string &options = "") {
  static int serial = 0;
  fs::path out = scratch() / ("receiver" + std::to_string(++serial) + ".out");
  return std::make_unique<Program>(
      kwin.env() + programs().client + " --compose " + options + " '" + title + "'", out);
}

// What the receiving client prints for the typing cases: Return as "\r",
// Control with a letter as its control character.
struct TypeCase {
  const char *name;
  std::string text, typed;
};
std::vector<TypeCase> typeCases() {
  std::string randomText = randomPrintable(2000, 15);
  return {
      {"printable ASCII", asTypeText(printableTyped()), printableTyped()},
      {"enter", "one<ENTER>two", "one\rtwo"},
      {"held shift", "<SHIFT abc>d<SHIFT 1>", "ABCd!"},
      // z and y: Control with the key that types the letter (swapped on de)
      {"held control", "x<CTRL a>y<CTRL e><CTRL z><CTRL y>", "x\x01y\x05\x1a\x19"},
      {"2000 random characters", asTypeText(randomText), randomText},
  };
}

// The KDE desktop's tests on one KWin with the US layout.
class KdeDesktop : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (std::getenv("OMBRIX_TEST_KDE")) kwin = new Kwin();
  }
  static void TearDownTestSuite() {
    delete kwin;
    kwin = nullptr;
  }
  void SetUp() override {
    if (!kwin) GTEST_SKIP() << "OMBRIX_TEST_KDE is not set (scripts/test kde sets it)";
    ASSERT_TRUE(kwin->error().empty()) << kwin->error();
  }
  Outcome run(const Via &via, const std::string &script, const std::string &options = "") {
    return runShell(command(*kwin, via, script, options));
  }
  static Kwin *kwin;
};
Kwin *KdeDesktop::kwin = nullptr;

// ---- The choice of desktop ----

TEST_F(KdeDesktop, ChoiceSaysWhichDesktopAndWhy) {
  std::string why = "kde: KWin (\"" + kwin->socket() + "\") admits the helper " +
                    programs().helper + " to fake input and window management";
  // The automatic choice also says why the wlroots desktop, tried first, is not it.
  std::string notWayland = " (not wayland: the Wayland compositor \"" + kwin->socket() +
                           "\" (kwin_wayland) lacks zwp_virtual_keyboard_manager_v1)";
  for (const char *choice : {"", "--desktop kde", "--desktop auto"}) {
    SCOPED_TRACE(choice);
    Outcome info = runShell(kwin->env() + programs().run + " " + choice + " --desktop-info");
    EXPECT_EQ(info.status, 0);
    std::string expected = why + (std::string(choice) == "--desktop kde" ? "" : notWayland);
    EXPECT_EQ(info.out, "desktop: kde\n" + expected + "\n");
  }
  // Without the helper program, the message names it.
  Outcome noHelper = runShell(kwin->env("OMBRIX_KDE_HELPER=/nonexistent/ombrix-kde-helper") +
                              programs().run + " --desktop kde --desktop-info");
  EXPECT_EQ(noHelper.status, 2);
  EXPECT_EQ(noHelper.out, "desktop: none\nno desktop to use: KWin (\"" + kwin->socket() +
                              "\") needs the helper program /nonexistent/ombrix-kde-helper, "
                              "which is not there (install Ombrix, or name it in "
                              "OMBRIX_KDE_HELPER)\n");
  // wlroots' protocols are not KWin's.
  Outcome wlroots = runShell(kwin->env() + programs().run + " --desktop wayland --desktop-info");
  EXPECT_EQ(wlroots.status, 2);
  EXPECT_NE(wlroots.out.find("(kwin_wayland) lacks zwp_virtual_keyboard_manager_v1"),
            std::string::npos)
      << wlroots.out;
  // A host follows OMBRIX_DESKTOP: x11 without an X display is the simulated desktop.
  auto a = receiver(*kwin, "Choice Receiver");
  std::string script = writeScript("hostchoice", "FIND TITLE(Choice Receiver)\nTYPE x\n");
  const Programs &p = programs();
  Outcome forced =
      runShell(kwin->env("OMBRIX_DESKTOP=x11") + p.host + " " + p.shared + " " + script);
  EXPECT_EQ(forced.out, "result 0x00000000\nresult 0x00000000\n");
  Outcome chosen =
      runShell(kwin->env("OMBRIX_DESKTOP=kde") + p.host + " " + p.shared + " " + script);
  EXPECT_NE(chosen.out.substr(0, 19), "result 0x00000000\n") << chosen.out;
  EXPECT_EQ(a->waitFor("x"), "x");
}

// Another compositor is no KDE: --desktop kde says so, and names it.
TEST(KdeChoice, AnotherCompositorIsNotKwin) {
  if (!std::getenv("OMBRIX_TEST_KDE")) GTEST_SKIP() << "OMBRIX_TEST_KDE is not set";
  fs::path dir = scratch() / "sway";
  Outcome sway =
      runShell(std::string(OMBRIX_SOURCE_DIR) + "/tests/wayland/sway.sh " + dir.string());
  char socket[512];
  int pid = 0;
  ASSERT_EQ(std::sscanf(sway.out.c_str(), "%511s %d", socket, &pid), 2) << sway.err;
  Outcome info =
      runShell("env -u DISPLAY -u XDG_CURRENT_DESKTOP WAYLAND_DISPLAY=" + std::string(socket) +
               " " + OMBRIX_RUN + " --desktop kde --desktop-info");
  kill(pid, SIGTERM);
  EXPECT_EQ(info.status, 2);
  EXPECT_EQ(info.out, "desktop: none\nno desktop to use: the Wayland compositor \"" +
                          std::string(socket) + "\" (sway) is not KWin\n");
}

// KWin without the .desktop file admits no helper: the message says what
// to do, and doing it (ombrix-run --install-kde-desktop-file) is enough,
// without restarting KWin.
TEST(KdeWithoutDesktopFile, SaysWhatToDoAndTheFileIsEnough) {
  if (!std::getenv("OMBRIX_TEST_KDE")) GTEST_SKIP() << "OMBRIX_TEST_KDE is not set";
  Kwin kwin("", false);
  ASSERT_TRUE(kwin.error().empty()) << kwin.error();
  const Programs &p = programs();
  std::string script = writeScript("unadmitted", "TYPE x\n");
  std::string problem = "KWin (\"" + kwin.socket() + "\"): the helper " + p.helper +
                        " is not admitted to org_kde_kwin_fake_input: KWin admits only programs "
                        "that a .desktop file names (Exec=" +
                        p.helper +
                        ", X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_"
                        "window_management) in ~/.local/share/applications or "
                        "/usr/share/applications: ombrix-run --install-kde-desktop-file writes it";
  Outcome forced = runShell(kwin.env() + p.run + " --desktop kde " + script);
  EXPECT_EQ(forced.status, 2);
  EXPECT_EQ(forced.err, "ombrix-run: no desktop to use: " + problem +
                            "\nUse --dry-run to run the script on the simulated desktop.\n");
  // The automatic choice tells it too, beside the other desktops' reasons.
  Outcome automatic = runShell(kwin.env() + p.run + " --desktop-info");
  EXPECT_EQ(automatic.status, 2);
  EXPECT_NE(automatic.out.find("; " + problem + "; DISPLAY is not set"), std::string::npos)
      << automatic.out;

  Outcome install = runShell(kwin.env() + p.run + " --install-kde-desktop-file");
  EXPECT_EQ(install.status, 0) << install.err;
  fs::path file = kwin.home() / ".local/share/applications/ombrix-kde-helper.desktop";
  EXPECT_EQ(install.out, file.string() + " names " + p.helper + "\n");
  Outcome info;
  for (auto end = Clock::now() + 20s; Clock::now() < end;) { // KWin rereads its applications
    info = runShell(kwin.env() + p.run + " --desktop-info");
    if (info.status == 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(info.out.substr(0, 14), "desktop: kde\nk") << info.out;
}

// ---- FIND ----

TEST_F(KdeDesktop, FindMatchesATitlePrefixAndALateWindow) {
  auto a = receiver(*kwin, "Ombrix Receiver Alpha");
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
      EXPECT_FALSE(handle >= 0x8000001 && handle <= 0x800000F);
    }
  }
  EXPECT_EQ(a->waitFor("ombrix-runhost"), "ombrix-runhost");

  for (const Via &via : vias) {
    SCOPED_TRACE(std::string(via.name) + ", late");
    std::string title = std::string("Late Receiver ") + via.name;
    std::string script = writeScript("late", "FIND TITLE(" + title + ")\nTYPE late\n");
    Program sender(command(*kwin, via, script), scratch() / "late.out");
    std::this_thread::sleep_for(2s);
    auto late = receiver(*kwin, title);
    EXPECT_EQ(sender.waitExit(30s), 0);
    EXPECT_EQ(late->waitFor("late"), "late");
  }
}

// ---- TYPE ----

TEST_F(KdeDesktop, TypesExactlyIntoTheTestsClient) {
  for (const Via &via : vias) {
    for (int delay : {10, 0}) {
      for (const TypeCase &c : typeCases()) {
        SCOPED_TRACE(std::string(via.name) + ", TYPEDELAY " + std::to_string(delay) + ": " +
                     c.name);
        auto a = receiver(*kwin, "Typing Receiver");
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

// SHOW and TYPE move the keys between two windows: A, B, A again.
TEST_F(KdeDesktop, ShowAndTypeMoveTheFocus) {
  for (const Via &via : vias) {
    SCOPED_TRACE(via.name);
    auto a = receiver(*kwin, "Focus A");
    auto b = receiver(*kwin, "Focus B");
    std::string script = writeScript("focus", "FIND TITLE(Focus A)\nTYPE a1\n"
                                              "FIND TITLE(Focus B)\nSHOW\nTYPE b1\n"
                                              "FIND TITLE(Focus A)\nSHOW\nTYPE a2\n");
    Outcome o = run(via, script);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(a->waitFor("a1a2"), "a1a2");
    EXPECT_EQ(b->waitFor("b1"), "b1");
  }
}

// The target closes mid-line with Shift held, or another runner activates
// another window mid-line: the rest of the line is dropped (RC_TARGET_LOST),
// the other window gets nothing of it, and nothing stays pressed (its own
// line afterwards arrives in lower case).
TEST_F(KdeDesktop, TargetLostMidLineLosesTheLine) {
  for (const Via &via : vias) {
    SCOPED_TRACE(std::string(via.name) + ", closed");
    auto a = receiver(*kwin, "Closing A", "--close-after 5");
    auto b = receiver(*kwin, "Bystander B");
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
  for (const Via &via : vias) {
    SCOPED_TRACE(std::string(via.name) + ", another window activated");
    auto a = receiver(*kwin, "Typing A");
    auto b = receiver(*kwin, "Other B");
    std::string script = writeScript("activated", "FIND TITLE(Typing A)\nTYPEDELAY 100\n"
                                                  "TYPE <SHIFT abcdefghijklmnopqrstuvwxyz>\n");
    Program typist(command(*kwin, via, script, "--keep-going"), scratch() / "typist.out");
    EXPECT_EQ(a->waitFor("ABC").substr(0, 3), "ABC");
    Outcome show =
        runShell(kwin->env() + programs().run + " " +
                 writeScript("activate", "FIND TITLE(Other B)\nSHOW\nWAIT 300\nTYPE after\n"));
    EXPECT_EQ(show.status, 0) << show.err;
    int status = typist.waitExit(30s);
    if (via.host) {
      EXPECT_EQ(status, 0);
      EXPECT_NE(slurp(scratch() / "typist.out").find("result 0x0800000B\n"), std::string::npos);
    } else {
      EXPECT_EQ(status, 1);
    }
    std::string typed = a->output();
    EXPECT_LT(typed.size(), 26u) << typed;
    EXPECT_EQ(typed, std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ").substr(0, typed.size()));
    EXPECT_EQ(b->waitFor("after", 5s), "after"); // nothing of A's line, no Shift left down
  }
}

// Interrupted while holding Control and Shift, or killed outright: nothing
// stays pressed (the runner releases on SIGINT; on SIGKILL the helper sees
// its host gone and releases).
TEST_F(KdeDesktop, NothingStaysPressedWhenTheHostGoes) {
  struct Case {
    const char *name;
    Via via;
    int signal;
  } cases[] = {{"ombrix-run, SIGINT", vias[0], SIGINT},
               {"ombrix-run, SIGKILL", vias[0], SIGKILL},
               {"host, SIGKILL", vias[1], SIGKILL}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto a = receiver(*kwin, "Held Receiver");
    std::string script =
        writeScript("held", "FIND TITLE(Held Receiver)\nTYPE x<CTRL<SHIFT\nWAIT 20000\n");
    Program holder(command(*kwin, c.via, script), scratch() / "holder.out");
    EXPECT_EQ(a->waitFor("x"), "x");
    std::this_thread::sleep_for(300ms);
    holder.signal(c.signal);
    EXPECT_NE(holder.waitExit(10s), -1);
    std::this_thread::sleep_for(300ms); // the helper's releases
    Outcome after = run(vias[0], writeScript("after", "FIND TITLE(Held Receiver)\nTYPE abc\n"));
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(a->waitFor("xabc"), "xabc");
  }
}

// A host that does not call the library while windows change a great deal
// (here: stopped, while the client changes its title 20,000 times) loses
// nothing: the helper keeps reading KWin, which would otherwise disconnect
// it, and the host's next line types.
TEST_F(KdeDesktop, AnIdleHostLosesNothing) {
  auto a = receiver(*kwin, "Busy Receiver", "--retitle 20000");
  std::string script =
      writeScript("idle", "FIND TITLE(Busy Receiver)\nTYPE a\nWAIT 3000\nTYPE b\n");
  Program host(command(*kwin, vias[1], script), scratch() / "idle.host");
  EXPECT_EQ(a->waitFor("a"), "a");
  host.signal(SIGSTOP);
  std::this_thread::sleep_for(4s); // the titles change meanwhile
  host.signal(SIGCONT);
  EXPECT_EQ(host.waitExit(30s), 0);
  EXPECT_EQ(a->waitFor("ab"), "ab");
  std::string out = slurp(scratch() / "idle.host");
  ASSERT_GE(out.size(), 18u) << out;
  EXPECT_EQ(out.substr(18), "result 0x00000000\nresult 0x00000000\nresult 0x00000000\n");
}

// ---- OPEN, trace ----

TEST_F(KdeDesktop, OpenStartsAProgramThatThenGetsTheKeys) {
  fs::path out = scratch() / "shared" / "opened.out";
  fs::remove(out);
  std::string script =
      writeScript("open", "OPEN PROGRAM(sh) PARAM(-c \"exec " + programs().client +
                              " --close-after 7 'Opened Receiver' > " + out.string() +
                              "\")\nFIND TITLE(Opened Receiver)\nTYPE opened<CTRL d>\n");
  Outcome o = run(vias[0], script);
  EXPECT_EQ(o.status, 0) << o.err;
  std::string typed = "opened\x04";
  auto end = Clock::now() + 20s;
  while (slurp(out) != typed && Clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(out), typed); // and the client closed itself after it
}

TEST_F(KdeDesktop, TraceEqualsTheSimulatedDesktops) {
  auto a = receiver(*kwin, "Trace Receiver");
  std::string script =
      writeScript("trace", "FIND TITLE(Trace Receiver)\nTYPE a<SHIFT b>C<<<ENTER>\n");
  Outcome real = run(vias[0], script, "--trace");
  Outcome simulated =
      runShell(programs().run + " --dry-run --window 'Trace Receiver' --trace " + script);
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_FALSE(real.err.empty());
  EXPECT_EQ(real.err, simulated.err);
  EXPECT_EQ(a->waitFor("aBC<\r"), "aBC<\r");
}

// ---- Layouts, a GTK program, characters beyond the layout ----

// mousepad on this KWin: TYPE lines, saved with Ctrl+S; true when the file
// is `expected` and the editor stayed connected.
void typeIntoMousepad(const Kwin &kwin, const std::string &name, const std::string &typeLines,
                      const std::string &expected) {
  fs::path file = scratch() / "shared" / (name + ".txt");
  std::ofstream(file).close();
  fs::permissions(file, fs::perms(0666), fs::perm_options::replace);
  fs::path home = scratch() / "shared" / ("mousepad-" + name);
  Program editor(
      kwin.env("GDK_BACKEND=wayland NO_AT_BRIDGE=1 XDG_CONFIG_HOME=" + (home / "config").string() +
               " XDG_DATA_HOME=" + (home / "data").string() +
               " XDG_CACHE_HOME=" + (home / "cache").string()) +
          "mousepad " + file.string(),
      scratch() / (name + ".mousepad"));
  std::string script = writeScript(name, "FIND TITLE(" + file.string() + " - Mousepad)\n" +
                                             typeLines + "TYPE <CTRL s>\n");
  Outcome o = runShell(kwin.env() + programs().run + " " + script);
  EXPECT_EQ(o.status, 0) << o.err.substr(0, 300);
  auto end = Clock::now() + 60s;
  while (slurp(file) != expected && Clock::now() < end)
    std::this_thread::sleep_for(100ms);
  std::string saved = slurp(file);
  EXPECT_EQ(saved.size(), expected.size());
  EXPECT_TRUE(saved == expected) << "the saved text differs: " << saved.substr(0, 200);
  EXPECT_TRUE(editor.running()) << "mousepad lost its connection";
}

// Held keys, all of printable ASCII and 2,000 random characters at
// TYPEDELAY 0 and 10, in lines of 100 (a GTK text view lays a long line
// out again for every character), into mousepad.
void mousepadCases(const Kwin &kwin, const std::string &layout) {
  std::string many = randomPrintable(2000, 4711);
  for (int delay : {0, 10}) {
    SCOPED_TRACE("mousepad, TYPEDELAY " + std::to_string(delay));
    std::string lines = "TYPEDELAY " + std::to_string(delay) + "\nTYPE <SHIFT abc>d<SHIFT 1>" +
                        asTypeText(printableTyped()) + "<ENTER>";
    std::string expected = "ABCd!" + printableTyped() + "\n";
    for (size_t i = 0; i < many.size(); i += 100) {
      lines += asTypeText(many.substr(i, 100)) + "<ENTER>";
      expected += many.substr(i, 100) + "\n";
    }
    typeIntoMousepad(kwin, "gtk-" + layout + "-" + std::to_string(delay), lines + "\n", expected);
  }
}

TEST_F(KdeDesktop, GtkEditorReceivesTheTextExactly) { mousepadCases(*kwin, "us"); }

// On a German layout the same text arrives, into the client and into
// mousepad, through the German keys (Y and Z swapped, AltGr for @ and {),
// and the layout's own letters with it.
TEST(KdeLayouts, GermanLayoutTypesExactly) {
  if (!std::getenv("OMBRIX_TEST_KDE")) GTEST_SKIP() << "OMBRIX_TEST_KDE is not set";
  Kwin kwin("de");
  ASSERT_TRUE(kwin.error().empty()) << kwin.error();
  std::vector<TypeCase> cases = typeCases();
  cases.push_back({"German letters", "äöüÄÖÜß€", "äöüÄÖÜß€"});
  for (const Via &via : vias) {
    for (int delay : {10, 0}) {
      for (const TypeCase &c : cases) {
        SCOPED_TRACE(std::string(via.name) + ", TYPEDELAY " + std::to_string(delay) + ": " +
                     c.name);
        auto a = receiver(kwin, "Layout Receiver");
        std::string script =
            writeScript("layout", "FIND TITLE(Layout Receiver)\nTYPEDELAY " +
                                      std::to_string(delay) + "\nTYPE " + c.text + "\n");
        Outcome o = runShell(command(kwin, via, script));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(a->waitFor(c.typed), c.typed);
        EXPECT_TRUE(a->running()) << "the receiver lost its connection";
      }
    }
  }
  mousepadCases(kwin, "de");
}

// Fake input has only the keycodes of KWin's keymap: a line with a
// character the layout lacks types nothing and fails with RC_CANNOT_TYPE;
// the lines around it type, key names included.
TEST_F(KdeDesktop, ALineWithACharacterBeyondTheLayoutTypesNothing) {
  auto a = receiver(*kwin, "Beyond Receiver");
  std::string script = writeScript("beyond", "FIND TITLE(Beyond Receiver)\nTYPE a<SHIFT b>\n"
                                             "TYPE c\xD0\xB6"
                                             "d\nTYPE e\n");
  Outcome o = run(vias[0], script, "--keep-going");
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("RC_CANNOT_TYPE (0x08000010)"), std::string::npos) << o.err;
  EXPECT_EQ(a->waitFor("aBe", 5s), "aBe");
}

// KWin ends mid-script (the helper ends with it): the host goes on, and the
// lines after return their results, RC_DISPLAY_LOST for those that need
// the display.
TEST(KdeCompositorLost, HostSurvivesAndLinesReturn) {
  if (!std::getenv("OMBRIX_TEST_KDE")) GTEST_SKIP() << "OMBRIX_TEST_KDE is not set";
  Kwin kwin;
  ASSERT_TRUE(kwin.error().empty()) << kwin.error();
  auto a = receiver(kwin, "Doomed Receiver");
  std::string script = writeScript("lost", "FIND TITLE(Doomed Receiver)\nTYPE a\nWAIT 3000\n"
                                           "TYPE b\nSHOW\nTYPEDELAY 5\nWAIT 10\nTYPE c\n");
  Program host(command(kwin, vias[1], script), scratch() / "lost.host");
  EXPECT_EQ(a->waitFor("a"), "a");
  std::this_thread::sleep_for(1s);
  kwin.stop();
  EXPECT_EQ(host.waitExit(60s), 0);
  std::string out = slurp(scratch() / "lost.host");
  ASSERT_GE(out.size(), 18u) << out;
  EXPECT_EQ(out.substr(18), "result 0x00000000\nresult 0x00000000\nresult 0x0800000F\n"
                            "result 0x0800000F\nresult 0x00000000\nresult 0x00000000\n"
                            "result 0x0800000F\n");
}

} // namespace
