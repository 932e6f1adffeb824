// The trace channel (see tracechannel.h). The directory check is what keeps
// typed text private: a socket can only be in a directory that the user owns
// and nobody else may enter, so no other user can plant a listener there.
#include "platform/tracechannel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ombrix {

constexpr int TRACE_WAIT_MS = 200; // at most, per text, for a listener that is behind

static bool isPrivateDirectory(const char *path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
         (info.st_mode & 077) == 0;
}

bool traceChannelPath(char *path, bool create) {
  char directory[TRACE_PATH_SIZE];
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  int n;
  if (runtime && runtime[0] == '/' && isPrivateDirectory(runtime))
    n = std::snprintf(directory, sizeof directory, "%s/ombrix", runtime);
  else
    n = std::snprintf(directory, sizeof directory, "/tmp/ombrix-%u", unsigned(getuid()));
  path[0] = 0;
  if (n < 0 || n >= int(sizeof directory) - 12) return false;
  if (create) mkdir(directory, 0700); // fails harmlessly when it exists
  if (!isPrivateDirectory(directory)) return false;
  if (std::snprintf(path, TRACE_PATH_SIZE, "%s/trace", directory) >= TRACE_PATH_SIZE) path[0] = 0;
  return path[0] != 0;
}

void traceChannelSend(const char *text) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!traceChannelPath(address.sun_path, false)) return;
  int saved = errno;
  // A socket of the call's own: a descriptor kept across calls could be
  // closed by the host and reused for one of its connections.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    // A listener that is behind (its queue holds a few datagrams) gets a
    // moment to catch up, as a debugger does on Windows; then the text is
    // dropped rather than the host held up.
    size_t length = std::strlen(text);
    if (send(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EAGAIN) {
      pollfd ready = {fd, POLLOUT, 0};
      if (poll(&ready, 1, TRACE_WAIT_MS) == 1) send(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  if (fd >= 0) close(fd);
  errno = saved;
}

} // namespace ombrix
