// What the tests that run programs share: a shell command's exit status and
// output, and a whole file as text.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

struct Outcome {
  int status; // the exit status, 128 + N for a death by signal N
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `command` with /bin/sh, standard input from `input`, and returns its
// status and both outputs (collected through files in the temporary
// directory, so that a program that leaves children behind cannot hang it).
// Tests call it from several threads at once: each call has files of its own.
inline Outcome runShell(const std::string &command, const std::string &input = "/dev/null") {
  static std::atomic<int> serial = 0;
  std::filesystem::path base =
      std::filesystem::temp_directory_path() /
      ("ombrix-shell-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::string out = base.string() + ".out", err = base.string() + ".err";
  std::string full = "(" + command + ") >" + out + " 2>" + err + " <" + input;
  int raw = std::system(full.c_str());
  int status = raw == -1          ? -1
               : WIFEXITED(raw)   ? WEXITSTATUS(raw)
               : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw)
                                  : -1;
  Outcome o{status, slurp(out), slurp(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return o;
}
