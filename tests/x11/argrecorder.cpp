// ombrix-argrecorder: a program for OPEN to start. Writes what it was given
// to the file named by $OMBRIX_RECORD: its working directory, its arguments
// (argv[1] on), whether it shares the session of $OMBRIX_HOST_SID, and the
// descriptors it holds beyond standard input, output and error.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits.h>
#include <string>

int main(int argc, char **argv) {
  const char *record = std::getenv("OMBRIX_RECORD");
  if (!record) return 1;
  std::string text;
  char cwd[PATH_MAX];
  text += std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  text += "name " + std::string(argv[0]) + "\n";
  for (int i = 1; i < argc; ++i)
    text += std::string("arg [") + argv[i] + "]\n";
  const char *hostSid = std::getenv("OMBRIX_HOST_SID");
  text += std::string("own session ") +
          (hostSid && getsid(0) != pid_t(std::atol(hostSid)) ? "yes" : "no") + "\n";
  char in[64] = {};
  if (readlink("/proc/self/fd/0", in, sizeof in - 1) < 0) in[0] = '?';
  text += std::string("stdin ") + in + "\n";
  DIR *fds = opendir("/proc/self/fd");
  text += "fds";
  for (dirent *e; fds && (e = readdir(fds));) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(fds)) text += " " + std::string(e->d_name);
  }
  text += "\n";
  if (fds) closedir(fds);
  std::string partial = std::string(record) + ".part";
  std::ofstream(partial) << text;
  return std::rename(partial.c_str(), record) == 0 ? 0 : 1;
}
