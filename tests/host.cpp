// ombrix-host: a host program as users write them. Loads libombrix.so with
// dlopen, runs a script line by line through ombrixText (FIND's window is
// the target of the lines after it) and prints "result 0xRRRRRRRR" per line.
//   ombrix-host LIBRARY SCRIPT [TARGET]
// Built with X11 (OMBRIX_HOST_X11), it installs X error handlers of its own
// first and fails (exit 3) if the library left them replaced or called
// them. It installs a SIGUSR1 handler, so that
// signals can interrupt the library's pauses. It fails (exit 5) if the
// library left it a child process (a zombie to reap) after OPEN. With
// OMBRIX_HOST_FORK_EXIT set it forks after every line a child that ends with
// exit(), as hosts' helper processes do, which must leave the library's X
// connection alone.
#ifdef OMBRIX_HOST_X11
#include <X11/Xlib.h>
#endif

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
#ifdef OMBRIX_HOST_X11
int hostErrors;
int hostError(Display *, XErrorEvent *) { return ++hostErrors, 0; }
int hostIOError(Display *) { std::exit(4); }
#endif
void onSignal(int) {}
} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ombrix-host LIBRARY SCRIPT [TARGET]\n");
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "ombrix-host: %s\n", dlerror());
    return 2;
  }
  using Text = int32_t (*)(void *, char *);
  auto ombrixText = reinterpret_cast<Text>(dlsym(library, "ombrixText"));
  if (!ombrixText) return 2;
#ifdef OMBRIX_HOST_X11
  XSetErrorHandler(hostError);
  XSetIOErrorHandler(hostIOError);
#endif
  struct sigaction action {};
  action.sa_handler = onSignal; // no SA_RESTART: a sleep returns early
  sigaction(SIGUSR1, &action, nullptr);

  std::ifstream script(argv[2], std::ios::binary);
  uintptr_t target = argc > 3 ? std::strtoul(argv[3], nullptr, 0) : 0;
  for (std::string line; std::getline(script, line);) {
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    int32_t result = ombrixText(reinterpret_cast<void *>(target), text.data());
    std::printf("result 0x%08X\n", uint32_t(result));
    std::fflush(stdout);
    if (line.rfind("FIND", 0) == 0 && result) target = uint32_t(result);
    if (std::getenv("OMBRIX_HOST_FORK_EXIT")) {
      pid_t child = fork();
      if (child == 0) std::exit(0);
      waitpid(child, nullptr, 0);
    }
  }
#ifdef OMBRIX_HOST_X11
  if (XSetErrorHandler(nullptr) != hostError || XSetIOErrorHandler(nullptr) != hostIOError ||
      hostErrors) {
    std::fprintf(stderr, "ombrix-host: the library changed or used the host's X error handlers\n");
    return 3;
  }
#endif
  if (waitpid(-1, nullptr, WNOHANG) != -1) {
    std::fprintf(stderr, "ombrix-host: the library left the host a child process\n");
    return 5;
  }
  return 0;
}
