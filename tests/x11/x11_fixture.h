// What the tests against a real X server share: starting the tests' own X
// client (ombrix-keyreport) and reading what it received, running a script
// through ombrix-run or through libombrix.so in ombrix-host, the keyboard
// layout, the keys down and the keymap of the server. Needs DISPLAY;
// scripts/suites/20-x11.sh runs the tests bare and under a window manager.
#pragma once

#include <gtest/gtest.h>

#include "../process.h"
#include "../script_text.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <X11/XKBlib.h> // after gtest: Xlib's macros (None, Bool) would clash
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace x11test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string hex8(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

// Starts `argv` with its standard output on a pipe the caller reads.
inline pid_t spawn(const std::vector<std::string> &argv, int *output,
                   const fs::path &stdoutFile = {}) {
  int pipeEnds[2] = {-1, -1};
  if (output && pipe(pipeEnds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (output) dup2(pipeEnds[1], 1);
    if (!stdoutFile.empty()) {
      int fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
    }
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (output) {
    close(pipeEnds[1]);
    *output = pipeEnds[0];
  }
  return pid;
}

inline std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

enum class Driver { Runner, Host };
inline void PrintTo(Driver driver, std::ostream *out) {
  *out << (driver == Driver::Runner ? "ombrix-run" : "libombrix.so in ombrix-host");
}

struct Client {
  pid_t pid;
  unsigned long window;
  std::string title;
  fs::path keys;
};

class X11 : public ::testing::Test {
protected:
  Display *display = nullptr;
  fs::path dir;
  std::vector<pid_t> processes;
  int leakable = -1; // a descriptor the drivers inherit and must not pass on
  int clients = 0;
  bool layoutChanged = false;

  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
      GTEST_SKIP() << "DISPLAY is not set";
    }
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "cannot open the display";
    dir = fs::temp_directory_path() /
          ("ombrix-x11-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "runtime");
    chmod((dir / "runtime").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1); // a trace channel of our own
    leakable = open("/dev/null", O_RDONLY);                  // without O_CLOEXEC
  }

  void TearDown() override {
    for (pid_t pid : processes)
      stop(pid);
    if (layoutChanged) { // the layout, and the first group (a lock outlives setxkbmap)
      runShell("setxkbmap us");
      XkbLockGroup(display, XkbUseCoreKbd, 0);
      XSync(display, False);
    }
    if (leakable >= 0) close(leakable);
    if (display) XCloseDisplay(display);
    if (!dir.empty()) fs::remove_all(dir);
  }

  bool windowManagerRuns() {
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType,
                       &type, &format, &items, &after, &data);
    bool found = data && items == 1;
    if (data) XFree(data);
    return found;
  }

  // A keyreport window titled "Ombrix <name> <pid>-<n>"; mapped at once, or
  // `mapAfter` ms later.
  Client startClient(const std::string &name, int mapAfter = -1, const char *wmName = nullptr) {
    Client c;
    c.title = "Ombrix " + name + " " + std::to_string(getpid()) + "-" + std::to_string(++clients);
    c.keys = dir / ("keys-" + std::to_string(clients));
    std::vector<std::string> argv = {OMBRIX_KEYREPORT, c.title, c.keys.string()};
    if (mapAfter >= 0 || wmName) argv.push_back(std::to_string(mapAfter));
    if (wmName) {
      argv.push_back(wmName);
      if (!*wmName) argv[1] = ""; // no _NET_WM_NAME; WM_NAME holds the title
      if (!*wmName) argv[4] = c.title;
    }
    int output;
    c.pid = spawn(argv, &output);
    processes.push_back(c.pid);
    std::string line = readLine(output);
    c.window = line.rfind("window ", 0) == 0 ? std::stoul(line.substr(7), nullptr, 16) : 0;
    if (mapAfter <= 0) {
      EXPECT_EQ(readLine(output), "mapped");
    }
    close(output);
    if (mapAfter <= 0 && windowManagerRuns()) std::this_thread::sleep_for(200ms); // managed
    return c;
  }

  // What the client received, once `count` bytes came (or five seconds
  // passed) and a little longer, so that extra bytes show too.
  std::string keysOf(const Client &c, size_t count) {
    auto until = Clock::now() + 5s;
    while (Clock::now() < until && fs::file_size(c.keys) < count)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    return slurp(c.keys);
  }

  // Ends the client and waits until the server no longer knows its window.
  void stopAndWaitUntilGone(const Client &c) {
    stop(c.pid);
    XWindowAttributes attributes;
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    for (auto until = Clock::now() + 2s;
         Clock::now() < until && XGetWindowAttributes(display, c.window, &attributes);)
      std::this_thread::sleep_for(20ms);
  }

  unsigned long focus() {
    Window w;
    int revert;
    XGetInputFocus(display, &w, &revert);
    return w;
  }

  bool focusBecomes(unsigned long window) {
    for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (focus() == window) return true;
    return false;
  }

  fs::path script(const std::string &content) {
    static int n;
    fs::path path = dir / ("s" + std::to_string(++n) + ".ombrix");
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  Outcome runRaw(const std::string &arguments) {
    return runShell(std::string(OMBRIX_RUN) + " " + arguments);
  }

  // The command that runs `content` as a script through `driver`.
  std::string command(Driver driver, const std::string &content, const std::string &options = "",
                      unsigned long target = 0) {
    fs::path s = script(content);
    return driver == Driver::Runner
               ? std::string(OMBRIX_RUN) + " " + options +
                     (target ? " --target " + std::to_string(target) : "") + " " + s.string()
               : std::string(OMBRIX_HOST) + " " + OMBRIX_SHARED + " " + s.string() +
                     (target ? " " + std::to_string(target) : "");
  }

  Outcome drive(Driver driver, const std::string &content, const std::string &options = "",
                unsigned long target = 0) {
    return runShell(command(driver, content, options, target));
  }

  // Result lines of the host for a script of `lines` lines, all 0 but those given.
  static std::string results(std::vector<std::string> values) {
    std::string text;
    for (const auto &v : values)
      text += "result " + v + "\n";
    return text;
  }

  // An X server of the test's own, on a display it picks: ":N" in *name
  // (":" if it said none); it ends with the test.
  pid_t startOwnServer(std::string *name) {
    int output; // the server writes the number of its display there
    pid_t server = spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, &output);
    processes.push_back(server);
    *name = ":" + readLine(output);
    close(output);
    return server;
  }

  pid_t startWatcher(const fs::path &output) {
    pid_t pid = spawn({OMBRIX_RUN, "--watch-trace"}, nullptr, output);
    processes.push_back(pid);
    fs::path socket = dir / "runtime" / "ombrix" / "trace";
    for (auto until = Clock::now() + 5s; Clock::now() < until && !fs::exists(socket);)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(socket));
    return pid;
  }

  // The keyboard layout, by setxkbmap ARGS (the fixture's own connection
  // keeps a bare server from resetting it); TearDown sets "us" again.
  void setLayout(const std::string &args) {
    layoutChanged = true;
    Outcome o = runShell("setxkbmap " + args);
    EXPECT_EQ(o.status, 0) << args << ": " << o.err;
  }

  // Makes `group` (0 the first) the active group and waits until it is.
  void lockGroup(int group) {
    XkbLockGroup(display, XkbUseCoreKbd, unsigned(group));
    XSync(display, False);
    XkbStateRec state{};
    for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (XkbGetState(display, XkbUseCoreKbd, &state) == Success && state.group == group) return;
    ADD_FAILURE() << "group " << group << " did not become active";
  }

  // The server's whole keymap as xkbcomp writes it.
  std::string keymapDump() { return runShell("xkbcomp -xkb \"$DISPLAY\" -").out; }

  // The keycodes the server has down.
  std::vector<int> keysDown() {
    char keys[32];
    XQueryKeymap(display, keys);
    std::vector<int> down;
    for (int code = 0; code < 256; ++code)
      if ((keys[code / 8] >> (code % 8)) & 1) down.push_back(code);
    return down;
  }
};

} // namespace x11test
