// The POSIX launcher without a display: which file a PROGRAM names for a
// given PATH and working directory, and what the started program inherits.
#include "platform/posix_launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FindProgram : public ::testing::Test {
protected:
  fs::path dir, home;
  std::optional<std::string> oldPath;

  void SetUp() override {
    home = fs::current_path();
    if (const char *p = std::getenv("PATH")) oldPath = p;
    dir = fs::temp_directory_path() / ("ombrix-find-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin1" / "ombrix-probe-dir");
    fs::create_directories(dir / "bin2");
    fs::create_directories(dir / "empty");
    file("bin1/ombrix-probe", fs::perms::owner_all);
    file("bin2/ombrix-probe", fs::perms::owner_all);
    file("bin2/ombrix-only2", fs::perms::owner_all);
    file("bin1/ombrix-plain", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    fs::current_path(home);
    if (oldPath)
      ::setenv("PATH", oldPath->c_str(), 1);
    else
      ::unsetenv("PATH");
    fs::remove_all(dir);
  }
  void file(const std::string &name, fs::perms mode) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    fs::permissions(dir / name, mode);
  }
};

TEST_F(FindProgram, PathsAndPathEntries) {
  const std::string d = dir.string();
  struct Case {
    const char *program;
    std::string path;     // PATH; "<unset>" for none
    std::string cwd;      // relative to the test directory
    std::string expected; // relative to the test directory; "" for not found
  } cases[] = {
      {"ombrix-probe", d + "/bin1:" + d + "/bin2", "", "bin1/ombrix-probe"},
      {"ombrix-probe", d + "/empty:" + d + "/bin2", "", "bin2/ombrix-probe"}, // the first with it
      {"ombrix-only2", d + "/bin1:" + d + "/bin2", "", "bin2/ombrix-only2"},
      {"ombrix-plain", d + "/bin1", "", ""},     // not executable
      {"ombrix-probe-dir", d + "/bin1", "", ""}, // a directory
      {"ombrix-missing", d + "/bin1:" + d + "/bin2", "", ""},
      {"ombrix-probe", "bin2", "", "bin2/ombrix-probe"},             // a relative entry
      {"ombrix-probe", d + "/empty::", "bin1", "bin1/ombrix-probe"}, // an empty entry: here
      {"ombrix-probe", "<unset>", "", ""}, // the default PATH has no such program
      {"bin2/ombrix-probe", d + "/bin1", "", "bin2/ombrix-probe"}, // a relative path, not PATH
      {"./ombrix-probe", d + "/bin2", "bin1", "bin1/ombrix-probe"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " with PATH=" + c.path + " in ./" + c.cwd);
    fs::current_path(dir / c.cwd);
    if (c.path == "<unset>")
      ::unsetenv("PATH");
    else
      ::setenv("PATH", c.path.c_str(), 1);
    char found[4096] = {};
    bool ok = ombrix::findProgram(c.program, found, sizeof found);
    EXPECT_EQ(ok, !c.expected.empty()) << found;
    if (ok && !c.expected.empty()) {
      EXPECT_EQ(found[0], '/') << found; // always absolute: the child changes directory
      EXPECT_TRUE(fs::equivalent(found, dir / c.expected)) << found;
    }
  }
  // An absolute path is taken as it is, whatever PATH says.
  ::setenv("PATH", "", 1);
  char found[4096] = {};
  std::string absolute = d + "/bin1/ombrix-probe";
  EXPECT_TRUE(ombrix::findProgram(absolute.c_str(), found, sizeof found));
  EXPECT_EQ(std::string(found), absolute);
}

// A path that does not fit the buffer finds nothing rather than a cut name.
TEST_F(FindProgram, TooSmallABufferFindsNothing) {
  std::string bin1 = (dir / "bin1").string();
  ::setenv("PATH", bin1.c_str(), 1);
  std::string full = bin1 + "/ombrix-probe";
  std::vector<char> exact(full.size() + 1), short1(full.size());
  EXPECT_TRUE(ombrix::findProgram("ombrix-probe", exact.data(), exact.size()));
  EXPECT_FALSE(ombrix::findProgram("ombrix-probe", short1.data(), short1.size()));
  EXPECT_FALSE(ombrix::findProgram(full.c_str(), short1.data(), short1.size()));
}

// The started program never writes into the host's standard descriptors:
// they are /dev/null, and when not even that can be opened (here: no
// descriptor left), none at all.
TEST(LaunchProgram, TheHostsStandardDescriptorsStayTheHosts) {
  using namespace std::chrono_literals;
  for (bool devNullOpens : {true, false}) {
    fs::path out = fs::temp_directory_path() /
                   ("ombrix-launch-" + std::to_string(::getpid()) + (devNullOpens ? "-a" : "-b"));
    fs::remove(out);
    std::string param = "-c \"echo leak; echo leak >&2; echo done > " + out.string() + "\"";
    int host[2];
    ASSERT_EQ(::pipe(host), 0);
    pid_t pid = ::fork();
    if (pid == 0) { // a host whose standard descriptors are the pipe
      for (int fd = 0; fd < 3; ++fd)
        ::dup2(host[1], fd);
      ::close(host[0]);
      ::close(host[1]);
      rlimit three{3, 3};
      if (!devNullOpens) ::setrlimit(RLIMIT_NOFILE, &three);
      ombrix::launchProgram("OPEN", "/bin/sh", param.c_str(), "");
      ::_exit(0);
    }
    ::close(host[1]);
    ::waitpid(pid, nullptr, 0);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !fs::exists(out) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(out)) << "the program did not run";
    std::this_thread::sleep_for(50ms); // its shell's own end
    char buffer[64];
    ::fcntl(host[0], F_SETFL, O_NONBLOCK);
    ssize_t n = ::read(host[0], buffer, sizeof buffer);
    EXPECT_LE(n, 0) << std::string(buffer, size_t(n > 0 ? n : 0));
    ::close(host[0]);
    fs::remove(out);
  }
}

} // namespace
