// What the tests of the Wayland desktops (sway, GNOME, KDE) share: a
// program started in the background with its output in a file, whether a
// process lives, and the results a host prints.
#pragma once

#include "process.h"
#include "script_text.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline bool processAlive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// A program started in the background, in a process group of its own, with
// its standard output in a file.
class Program {
public:
  Program(const std::string &command, const std::filesystem::path &output) : output_(output) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  std::string waitFor(const std::string &text,
                      std::chrono::seconds limit = std::chrono::seconds(20)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    while ((got = output()).size() < text.size() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return got;
  }
  pid_t pid() const { return pid_; }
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
    auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  // The signal goes to the program alone (setpriv and env exec it).
  void signal(int number) {
    if (running()) kill(pid_, number);
  }
  void stop() {
    if (!running()) return;
    kill(-pid_, SIGTERM);
    waitExit(std::chrono::seconds(5));
    if (running()) kill(-pid_, SIGKILL), waitExit(std::chrono::seconds(5));
  }

private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// What a host prints for lines that returned `codes`.
inline std::string results(const std::vector<std::string> &codes) {
  std::string out;
  for (const auto &c : codes)
    out += "result " + c + "\n";
  return out;
}

// How a line reaches the library: through ombrix-run, or a host of
// libombrix.so.
struct Via {
  const char *name;
  bool host;
};
constexpr Via vias[] = {{"ombrix-run", false}, {"host", true}};
