// --install-gnome-extension: Ombrix's GNOME Shell extension into the user's
// extensions folder, and enabled in the user's settings; GNOME Shell loads
// it at the next login (a running shell does not see new extensions).
#include "gnome_install.h"

#include "gnome_extension.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/wait.h>

namespace runner {

namespace fs = std::filesystem;

namespace {

// The standard output of a command run by the shell, and whether it ended well.
bool capture(const std::string &command, std::string &out) {
  out.clear();
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::array<char, 512> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  int status = pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string quoted(const std::string &text) {
  std::string q = "'";
  for (char c : text)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// org.gnome.shell enabled-extensions with our uuid added (a GVariant string
// list as gsettings prints it: "@as []" or "['a', 'b']").
std::string withUuid(std::string list, const std::string &uuid) {
  while (!list.empty() && (list.back() == '\n' || list.back() == ' '))
    list.pop_back();
  if (list.rfind("@as ", 0) == 0) list = list.substr(4);
  if (list.find("'" + uuid + "'") != std::string::npos) return list;
  if (list == "[]" || list.size() < 2) return "['" + uuid + "']";
  return list.substr(0, list.size() - 1) + ", '" + uuid + "']";
}

} // namespace

int installGnomeExtension() {
  const char *dataHome = std::getenv("XDG_DATA_HOME");
  const char *home = std::getenv("HOME");
  fs::path base = dataHome && dataHome[0] ? fs::path(dataHome)
                  : home && home[0]       ? fs::path(home) / ".local" / "share"
                                          : fs::path();
  if (base.empty()) {
    std::cerr << "ombrix-run: neither XDG_DATA_HOME nor HOME is set: nowhere to install\n";
    return 1;
  }
  fs::path dir = base / "gnome-shell" / "extensions" / gnomeExtensionUuid;
  std::error_code error;
  fs::create_directories(dir, error);
  std::ofstream(dir / "metadata.json", std::ios::binary) << gnomeExtensionMetadata;
  std::ofstream script(dir / "extension.js", std::ios::binary);
  script << gnomeExtensionScript;
  script.close();
  if (error || !script) {
    std::cerr << "ombrix-run: cannot write the extension into " << dir.string() << "\n";
    return 1;
  }
  std::cout << "installed Ombrix's GNOME Shell extension in " << dir.string() << "\n";

  std::string list;
  bool enabled = capture("gsettings get org.gnome.shell enabled-extensions 2>/dev/null", list) &&
                 std::system(("gsettings set org.gnome.shell enabled-extensions " +
                              quoted(withUuid(list, gnomeExtensionUuid)) + " 2>/dev/null")
                                 .c_str()) == 0;
  if (!enabled) {
    std::cerr << "ombrix-run: could not enable it (gsettings failed); after the next login run:\n"
              << "  gnome-extensions enable " << gnomeExtensionUuid << "\n";
    return 1;
  }
  std::cout << "enabled it in org.gnome.shell enabled-extensions\n"
            << "GNOME Shell loads it at the next login: log out and in again.\n";
  return 0;
}

} // namespace runner
