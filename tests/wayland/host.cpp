// ombrix-wlhost: a host program as users write them, for the Wayland tests.
// Loads libombrix.so with dlopen, runs a script line by line through
// ombrixText (FIND's window is the target of the lines after it) and prints
// "result 0xRRRRRRRR" per line.
//   ombrix-wlhost LIBRARY SCRIPT [TARGET]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ombrix-wlhost LIBRARY SCRIPT [TARGET]\n");
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "ombrix-wlhost: %s\n", dlerror());
    return 2;
  }
  using Text = int32_t (*)(void *, char *);
  auto ombrixText = reinterpret_cast<Text>(dlsym(library, "ombrixText"));
  if (!ombrixText) return 2;
  std::ifstream script(argv[2], std::ios::binary);
  uintptr_t target = argc > 3 ? std::strtoul(argv[3], nullptr, 0) : 0;
  for (std::string line; std::getline(script, line);) {
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    int32_t result = ombrixText(reinterpret_cast<void *>(target), text.data());
    std::printf("result 0x%08X\n", uint32_t(result));
    std::fflush(stdout);
    if (line.rfind("FIND", 0) == 0 && result) target = uint32_t(result);
  }
  return 0;
}
