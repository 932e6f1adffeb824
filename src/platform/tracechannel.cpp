// The trace channel (see tracechannel.h). The directory check is what keeps
// typed text private: a socket can only be in a directory that the user owns
// and nobody else may enter, so no other user can plant a listener there.
// The check is made on a descriptor of the directory opened without
// following a link, and the text goes through that descriptor
// (/proc/self/fd/N/trace), so that renaming a parent directory between the
// check and the connect cannot send it elsewhere.
//
// Cost while nobody listens: one stat() of the socket's path per text. The
// choice of directory is remembered per value of XDG_RUNTIME_DIR, and a
// socket that a listener left behind when it died is remembered too.
#include "platform/tracechannel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ombrix {

constexpr int TRACE_WAIT_MS = 200; // at most, once, for a listener that is behind
constexpr int RUNTIME_SIZE = TRACE_PATH_SIZE;

static struct {
  // The directory chosen for the value of XDG_RUNTIME_DIR in `runtime`.
  bool chosen;
  char runtime[RUNTIME_SIZE];
  char directory[TRACE_PATH_SIZE], path[TRACE_PATH_SIZE];
  // A socket nobody answered on: skipped until it changes.
  ino_t deadInode;
  timespec deadChange;
  // A wait for the listener ran out: no more waits until it reads again.
  bool stalled;
} channel;

static bool isPrivate(const struct stat &info) {
  return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

static bool isPrivateDirectory(const char *path) {
  struct stat info;
  return lstat(path, &info) == 0 && isPrivate(info);
}

// $XDG_RUNTIME_DIR/ombrix where that directory is the user's and private,
// else /tmp/ombrix-UID; false if the name does not fit.
static bool chooseDirectory(char *directory) {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  int n;
  if (runtime && runtime[0] == '/' && isPrivateDirectory(runtime))
    n = std::snprintf(directory, TRACE_PATH_SIZE, "%s/ombrix", runtime);
  else
    n = std::snprintf(directory, TRACE_PATH_SIZE, "/tmp/ombrix-%u", unsigned(getuid()));
  return n >= 0 && n < TRACE_PATH_SIZE - 12;
}

bool traceChannelPath(char *path, bool create) {
  char directory[TRACE_PATH_SIZE];
  path[0] = 0;
  if (!chooseDirectory(directory)) return false;
  if (create) mkdir(directory, 0700); // fails harmlessly when it exists
  if (!isPrivateDirectory(directory)) return false;
  if (std::snprintf(path, TRACE_PATH_SIZE, "%s/trace", directory) >= TRACE_PATH_SIZE) path[0] = 0;
  return path[0] != 0;
}

// The socket's path for the current XDG_RUNTIME_DIR (no system call once
// chosen), or null.
static const char *socketPath() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) runtime = "";
  if (!channel.chosen || std::strncmp(runtime, channel.runtime, RUNTIME_SIZE) != 0) {
    std::snprintf(channel.runtime, RUNTIME_SIZE, "%s", runtime);
    channel.chosen = true;
    channel.path[0] = 0;
    if (chooseDirectory(channel.directory) &&
        std::snprintf(channel.path, TRACE_PATH_SIZE, "%s/trace", channel.directory) >=
            TRACE_PATH_SIZE)
      channel.path[0] = 0;
  }
  return channel.path[0] ? channel.path : nullptr;
}

// Sends through the directory's descriptor; false if nobody answered.
static bool sendThrough(int directory, const char *text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d/trace", directory);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  // A socket of the call's own: a descriptor kept across calls could be
  // closed by the host and reused for one of its connections.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  bool answered = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  if (answered) {
    // A listener that is behind (its queue holds a few datagrams) gets a
    // moment to catch up, once; after a wait in vain, texts are dropped
    // until it reads again, rather than every host held up.
    size_t length = std::strlen(text);
    if (send(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      channel.stalled = false;
    } else if (errno == EAGAIN && !channel.stalled) {
      pollfd ready = {fd, POLLOUT, 0};
      if (poll(&ready, 1, TRACE_WAIT_MS) == 1)
        send(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
      else
        channel.stalled = true;
    }
  }
  close(fd);
  return answered;
}

void traceChannelSend(const char *text) {
  int saved = errno;
  const char *path = socketPath();
  struct stat info;
  // The one system call while nobody listens.
  if (path && stat(path, &info) == 0 && S_ISSOCK(info.st_mode) &&
      !(info.st_ino == channel.deadInode && info.st_ctim.tv_sec == channel.deadChange.tv_sec &&
        info.st_ctim.tv_nsec == channel.deadChange.tv_nsec)) {
    int directory = open(channel.directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat own;
    if (directory >= 0 && fstat(directory, &own) == 0 && isPrivate(own) &&
        !sendThrough(directory, text)) {
      channel.deadInode = info.st_ino;
      channel.deadChange = info.st_ctim;
    }
    if (directory >= 0) close(directory);
  }
  errno = saved;
}

} // namespace ombrix
