// --watch-trace: listens on the trace channel of this user and copies every
// trace text that any Ombrix host sends to standard output, until stopped.
#include "runner.h"

#include "platform/tracechannel.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace runner {

namespace {
volatile sig_atomic_t stopping;
void stop(int) { stopping = 1; }
} // namespace

int watchTrace() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!ombrix::traceChannelPath(address.sun_path, true)) {
    std::fprintf(stderr,
                 "ombrix-run: no private directory for the trace channel (it must be owned by "
                 "you, with mode 0700): $XDG_RUNTIME_DIR/ombrix or /tmp/ombrix-%u\n",
                 unsigned(getuid()));
    return 2;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A live listener answers a connect; a socket file nobody holds is stale.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    std::fprintf(stderr, "ombrix-run: another --watch-trace listens on %s\n", address.sun_path);
    return 2;
  }
  if (fd >= 0) close(fd);
  unlink(address.sun_path);
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "ombrix-run: cannot listen on %s: %s\n", address.sun_path,
                 std::strerror(errno));
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = stop; // no SA_RESTART: recv returns and the loop ends
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  std::fprintf(stderr, "ombrix-run: watching the trace on %s (Ctrl+C ends)\n", address.sun_path);
  char text[4096];
  for (;;) {
    // Once stopped, what is still queued is printed before the end.
    ssize_t n = recv(fd, text, sizeof text, stopping ? MSG_DONTWAIT : 0);
    if (n > 0) {
      std::fwrite(text, 1, size_t(n), stdout);
      std::fflush(stdout);
    } else if (stopping || (n < 0 && errno != EINTR)) {
      break;
    }
  }
  unlink(address.sun_path);
  close(fd);
  return 0;
}

} // namespace runner
