// What the tests that run programs share: a program's exit status and
// output, and a whole file as text.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct Outcome {
  int status;
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
