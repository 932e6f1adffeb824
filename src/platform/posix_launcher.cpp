// The POSIX program launcher behind OPEN on the Linux desktops, and the
// Windows command-line splitter it uses for PARAM.
//
// Divisions: the splitter; finding the program (before the fork, so that the
// child has nothing to look up); starting it detached (double fork, only
// async-signal-safe calls between fork and exec).
#include "platform/posix_launcher.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombrix {

// ---- Windows command-line splitting ----

static bool isBlank(char c) { return c == ' ' || c == '\t'; }

int splitCommandLine(const char *line, char *storage, int storageSize, char **argv, int maxArgs) {
  int count = 0, used = 0;
  bool full = false;
  auto put = [&](char c) {
    if (used < storageSize)
      storage[used++] = c;
    else
      full = true;
  };
  const char *p = line;
  for (;;) {
    while (isBlank(*p))
      ++p;
    if (*p == 0) break;
    if (count == maxArgs) return -1;
    argv[count++] = storage + used;
    bool quoted = false;
    while (*p && (quoted || !isBlank(*p))) {
      if (*p == '\\') {
        int n = 0;
        while (*p == '\\')
          ++n, ++p;
        for (int i = 0; i < (*p == '"' ? n / 2 : n); ++i)
          put('\\');
        if (*p == '"' && n % 2) put('"'), ++p; // an even count leaves the quote to act
      } else if (*p == '"') {
        if (quoted && p[1] == '"')
          put('"'), ++p;
        else
          quoted = !quoted;
        ++p;
      } else {
        put(*p++);
      }
    }
    put(0);
    if (full) return -1;
  }
  argv[count] = nullptr;
  return count;
}

// ---- Finding and starting the program ----

// OPEN's program, its arguments and directory, resolved before the fork.
constexpr int MAX_ARGS = 96; // PARAM holds at most 128 characters: 64 arguments
static struct {
  char path[PATH_MAX + 256];
  char storage[2 * 512];
  char *argv[MAX_ARGS + 2];
} launch;

static bool isExecutable(const char *path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
}

// The absolute path of `name` (a path, or a name looked up on PATH) if it
// is an executable file.
bool findProgram(const char *name, char *path, size_t size) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0; // then relative names find nothing
  if (std::strchr(name, '/')) {
    if (name[0] != '/' && !cwd[0]) return false;
    int n = name[0] == '/' ? std::snprintf(path, size, "%s", name)
                           : std::snprintf(path, size, "%s/%s", cwd, name);
    return n > 0 && size_t(n) < size && isExecutable(path);
  }
  const char *search = std::getenv("PATH");
  if (!search) search = "/usr/local/bin:/usr/bin:/bin";
  for (const char *entry = search;; ++entry) {
    const char *end = std::strchr(entry, ':');
    int length = end ? int(end - entry) : int(std::strlen(entry));
    const char *base = entry[0] == '/' ? "" : cwd; // "" or a relative entry: from here
    int n = std::snprintf(path, size, "%s%s%.*s/%s", base, base[0] ? "/" : "", length, entry, name);
    if ((entry[0] == '/' || cwd[0]) && n > 0 && size_t(n) < size && isExecutable(path)) return true;
    if (!end) return false;
    entry = end;
  }
}

// Between fork and exec only async-signal-safe calls: the host may have
// threads, and their locks stay taken in the child.
[[noreturn]] static void execDetached(const char *directory, int maxFd) {
  if (fork() != 0) _exit(0); // the grandchild is adopted by init: no zombie
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    sigaction(s, &standard, nullptr);
  if (directory[0] && chdir(directory) != 0) _exit(127);
  // The standard descriptors are never the host's: /dev/null, else the
  // reading end of an empty pipe (reads end, writes fail without a
  // signal), else none at all.
  int null = open("/dev/null", O_RDWR);
  int pipeEnds[2] = {-1, -1};
  if (null < 0 && pipe(pipeEnds) == 0) {
    close(pipeEnds[1]);
    null = pipeEnds[0];
  }
  for (int fd = 0; fd < 3; ++fd)
    if (null < 0)
      close(fd);
    else if (null != fd)
      dup2(null, fd);
  if (close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < maxFd; ++fd)
      close(fd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(launch.path, launch.argv);
  _exit(127);
}

void launchProgram(const char *verb, const char *file, const char *parameters,
                   const char *directory) {
  if (!verb || strcasecmp(verb, "OPEN") != 0 || !file || !file[0]) return;
  if (!parameters) parameters = "";
  if (!directory) directory = "";
  if (findProgram(file, launch.path, sizeof launch.path)) {
    launch.argv[0] = const_cast<char *>(file);
    if (splitCommandLine(parameters, launch.storage, sizeof launch.storage, launch.argv + 1,
                         MAX_ARGS) < 0)
      return;
  } else if (findProgram("xdg-open", launch.path, sizeof launch.path)) {
    // A document name that begins with "-" would read as an option of
    // xdg-open (which takes no "--"): "./-name" is the same file.
    int n = std::snprintf(launch.storage, sizeof launch.storage, "%s%s", file[0] == '-' ? "./" : "",
                          file);
    if (n < 0 || size_t(n) >= sizeof launch.storage) return;
    launch.argv[0] = const_cast<char *>("xdg-open");
    launch.argv[1] = launch.storage;
    launch.argv[2] = nullptr;
  } else {
    return;
  }
  rlimit files{};
  int maxFd =
      getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536;
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &saved); // no host handler runs in the child
  pid_t child = fork();
  if (child == 0) {
    setsid();
    execDetached(directory, maxFd);
  }
  if (child > 0)
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

} // namespace ombrix
