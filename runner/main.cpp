// ombrix-run: the host program that runs a script file line by line through
// ombrixText, on the platform's desktop or, with --dry-run, the simulated one.
#include "runner.h"
#ifdef OMBRIX_GNOME_INSTALL
#include "gnome_install.h"
#endif

#include <ombrix.h>

#include "platform/desktop.h"
#include "platform/simulated.h"
#ifndef _WIN32
#include "platform/linux.h"
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include <io.h>
#endif

// Windows has no O_CLOEXEC (its handles are not inherited unless asked) and
// opens files in text mode unless told O_BINARY: the script must arrive
// byte for byte, carriage returns and byte 26 included.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

// With --keep-going a run can meet several failed lines and still ends with this one status; a
// line that finds no window counts as failed too.
constexpr int EXIT_LINE_FAILED = 1;
// Also the status when no desktop opens, the script cannot be read, memory runs out or standard
// output cannot be written, so 2 means the trouble lay outside the script's own lines.
constexpr int EXIT_USAGE = 2;

const char *usageText = R"(usage: ombrix-run [options] SCRIPT
Runs SCRIPT (or standard input for -) line by line through the Ombrix library.

options:
  --dry-run          run on the simulated desktop and print its log, with the
                     result of every line
  --window TITLE     dry run only: add a simulated window titled TITLE; a
                     trailing @MS makes it appear when the clock reaches MS ms;
                     then !hidden (never shown), !close=MS (closes at MS),
                     !blur=MS (another program takes the keys at MS)
  --target HANDLE    the target window of the first line (decimal or 0x hex)
  --keep-going       go on after a failed line
  --desktop WHICH    Linux: gnome, wayland, kde, x11 or auto (the default:
                     GNOME when GNOME Shell runs with Ombrix's extension, else
                     Wayland when WAYLAND_DISPLAY names a compositor that
                     offers what it needs, else KDE when KWin admits the
                     helper, else X11); OMBRIX_DESKTOP does the same for hosts
  --desktop-info     print which desktop would run and why, and exit
  --install-gnome-extension
                     install Ombrix's GNOME Shell extension for this user and
                     enable it (GNOME loads it at the next login), and exit
  --install-kde-desktop-file
                     write the .desktop file by which KWin admits Ombrix's
                     helper program into ~/.local/share/applications, and exit
  --trace            print the library's trace lines on standard error
  --watch-trace      print the trace lines of every other Ombrix host of this
                     user as they come, until interrupted (Linux)
  --version          print the version and exit
  --help             print this help and exit

exit status: 0 every line succeeded, 1 a line failed, 2 usage or script error
)";

// What parseOptions gathers from the command line. The defaults stand for options not given, and
// run relies on the combinations that parseOptions has already refused.
struct Options {
  bool dryRun = false;
  bool keepGoing = false;
  bool trace = false;
  bool watchTrace = false;
  bool desktopInfo = false;
  bool installKde = false;
  bool installGnome = false;
  std::string desktop; // --desktop: empty for OMBRIX_DESKTOP, else auto
  // Zero stands for no target given; run passes it to the first line and replaces it once a line
  // yields a window.
  uint32_t target = 0;
  std::vector<std::string> windows;
  std::string script;
};

struct UsageError {
  std::string message;
};

// A window handle: decimal, or hexadecimal after "0x"; digits only, no sign
// or blanks, at most 32 bits.
std::optional<uint32_t> parseHandle(std::string_view text) {
  // A bare "0x" is too short to count as hexadecimal: it is read as decimal, stops at the x and is
  // refused below.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string_view digits = hex ? text.substr(2) : text;
  uint32_t value = 0;
  // For an unsigned type from_chars takes no sign and skips no blanks, and it reports overflow:
  // 4294967295 is accepted, 4294967296 is not.
  auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  // The end must be reached as well, or "12ab" would pass as 12.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

// Reads the arguments in one pass, then checks how they combine, so their order on the command
// line does not matter to those checks. Throws UsageError for a bad command line; --help and
// --version end the program from inside the loop.
Options parseOptions(int argc, char **argv) {
  Options options;
  bool haveScript = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an option or script. Whatever follows is taken, even if it starts with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
      return argv[++i];
    };
    // Acts at once: arguments after it are not looked at, but an error in one before it has
    // already been thrown.
    if (arg == "--help" || arg == "-h") {
      std::cout << usageText;
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << "ombrix-run " << OMBRIX_VERSION << "\n";
      std::exit(0);
    } else if (arg == "--dry-run") {
      options.dryRun = true;
    } else if (arg == "--keep-going") {
      options.keepGoing = true;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--watch-trace") {
      options.watchTrace = true;
    } else if (arg == "--desktop") {
      options.desktop = value();
      // Only the option is checked here; a value from OMBRIX_DESKTOP goes to chooseLinuxDesktop as
      // it stands.
      if (options.desktop != "gnome" && options.desktop != "wayland" && options.desktop != "kde" &&
          options.desktop != "x11" && options.desktop != "auto")
        throw UsageError{"--desktop: gnome, wayland, kde, x11 or auto, not " + options.desktop};
    } else if (arg == "--desktop-info") {
      options.desktopInfo = true;
    } else if (arg == "--install-gnome-extension") {
      options.installGnome = true;
    } else if (arg == "--install-kde-desktop-file") {
      options.installKde = true;
    } else if (arg == "--window") {
      options.windows.push_back(value());
    } else if (arg == "--target") {
      std::string text = value();
      auto handle = parseHandle(text);
      if (!handle) throw UsageError{"--target: not a window handle: " + text};
      options.target = *handle;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      throw UsageError{"unknown option: " + arg};
    } else if (haveScript) {
      throw UsageError{"only one script at a time: " + arg};
    } else {
      // A lone "-" gets here too and later means standard input. haveScript is kept apart from the
      // text, so that even an empty argument counts as a script given.
      options.script = arg;
      haveScript = true;
    }
  }
  if (options.watchTrace) {
    if (haveScript || options.dryRun || options.trace || options.keepGoing ||
        !options.windows.empty() || options.target)
      throw UsageError{"--watch-trace takes no script and no other option"};
#ifdef _WIN32
    throw UsageError{"--watch-trace: on Windows, watch the trace with a debug-output viewer"};
#endif
    return options;
  }
  if (options.installKde) {
    // argc includes the program's name, so 2 means that this option stands alone.
    if (haveScript || argc != 2) throw UsageError{"--install-kde-desktop-file takes nothing else"};
    return options;
  }
  if (options.installGnome) {
    if (haveScript || argc != 2) throw UsageError{"--install-gnome-extension takes nothing else"};
#ifndef OMBRIX_GNOME_INSTALL
    throw UsageError{"--install-gnome-extension: this build has no GNOME desktop"};
#endif
    return options;
  }
  if (options.desktopInfo) {
    if (haveScript || options.dryRun)
      throw UsageError{"--desktop-info takes no script and no --dry-run"};
    return options;
  }
  // From here on a script is required: the modes that work without one have returned above.
  if (!haveScript) throw UsageError{"no script given"};
  if (!options.windows.empty() && !options.dryRun)
    throw UsageError{"--window needs --dry-run: it adds a simulated window"};
  return options;
}

// A clock time in milliseconds: digits only, at most 12 of them.
std::optional<uint64_t> parseMs(std::string_view text) {
  uint64_t value = 0;
  // Twelve digits reach 999999999999 at most, which fits 64 bits with room to spare, so the
  // conversion below cannot overflow.
  if (text.empty() || text.size() > 12) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "Title@1500" appears at 1500 ms; a title without a trailing @digits, at
// 0. Trailing "!hidden", "!close=MS" and "!blur=MS" (another program takes
// the keys at MS) say what happens to it afterwards.
void addSimulatedWindow(const std::string &option) {
  // A view into option that is shortened from the right as each suffix is understood; what is left
  // at the end is the title.
  std::string_view title = option;
  ombrix::simulated::WindowEvents events;
  // Works from the last "!" leftwards. "Editor@1500!close=3000!blur=2000" gives losesKeysAt 2000,
  // then closesAt 3000, and leaves "Editor@1500". When an item is repeated, the leftmost one is
  // stored last and wins.
  for (size_t bang; (bang = title.rfind('!')) != std::string_view::npos;) {
    std::string_view item = title.substr(bang + 1);
    if (item == "hidden") {
      events.hidden = true;
    } else if (item.starts_with("close=") && parseMs(item.substr(6))) {
      events.closesAt = *parseMs(item.substr(6));
    } else if (item.starts_with("blur=") && parseMs(item.substr(5))) {
      events.losesKeysAt = *parseMs(item.substr(5));
    } else {
      // Stopping at the first unknown item keeps it and everything before it: "Stop!" stays whole,
      // since nothing follows its "!".
      break; // part of the title
    }
    title = title.substr(0, bang);
  }
  uint64_t appearsAt = 0;
  // Looked for only after the "!" items are gone, so the time must stand before them. In
  // "Editor!hidden@100" the item "hidden@100" is unknown, so the title becomes "Editor!hidden",
  // appearing at 100.
  size_t at = title.rfind('@');
  if (at != std::string_view::npos && parseMs(title.substr(at + 1))) {
    appearsAt = *parseMs(title.substr(at + 1));
    title = title.substr(0, at);
  }
  if (title.size() > 255) throw UsageError{"--window: a title holds at most 255 characters"};
  // The view may end in the middle of option, without a zero byte there, so a string is made of it
  // for c_str(); that temporary lives until the call returns.
  if (!ombrix::simulated::addWindow(std::string(title).c_str(), appearsAt, events))
    throw UsageError{"--window: too many simulated windows"};
}

// The whole script, or why it cannot be read. Read with the system's own
// calls, so that every read error shows (a stream would end quietly, and a
// closed standard input would read as an empty script). Reading stops after
// the chunk with the first NUL byte: such a script is refused anyway, and a
// device of zeros is not read forever.
std::optional<std::string> readScript(const std::string &path, std::string &why) {
  int fd = STDIN_FILENO;
#ifdef _WIN32
  if (path == "-") _setmode(fd, O_BINARY);
#endif
  if (path != "-") {
    // Asked before opening, because on Linux a directory opens for reading without complaint and
    // fails only at the first read.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      why = std::strerror(errno);
      return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) {
      why = "is a directory";
      return std::nullopt;
    }
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_BINARY);
    if (fd < 0) {
      why = std::strerror(errno);
      return std::nullopt;
    }
  }
  std::string content;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    // A read may return less than the chunk holds, as a pipe or terminal often does; only 0 means
    // the end.
    ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Taken before close, which could change errno. The loop is left rather than the function,
      // so that the file is still closed.
      why = std::strerror(errno);
      break;
    }
    if (got == 0) break;
    content.append(chunk.data(), size_t(got));
    if (std::memchr(chunk.data(), 0, size_t(got))) break;
  }
  // Standard input was not opened here, so it is left open.
  if (path != "-") close(fd);
  // After a read error the part already read is dropped: half a script must not run.
  if (!why.empty()) return std::nullopt;
  return content;
}

// Splits at line feeds only and leaves carriage returns in place. Empty lines are kept, so that
// index + 1 is the line number in the file; a final line feed adds no line: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void printLogLine(void *, const char *line) { std::cout << line << '\n'; }

} // namespace

// Does the work of main. Modes that need no script return early; otherwise the desktop is chosen,
// the script is read, and the lines run in order, each against the window found by an earlier one.
static int run(int argc, char **argv) {
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const UsageError &error) {
    std::cerr << "ombrix-run: " << error.message << "\nTry 'ombrix-run --help'.\n";
    return EXIT_USAGE;
  }

#ifndef _WIN32
  if (options.watchTrace) return runner::watchTrace();
  if (options.installKde) {
    char report[1024];
    // The same buffer receives the success and the failure text; the result decides which stream
    // it goes to.
    bool written = ombrix::writeKdeDesktopFile(report, sizeof report);
    (written ? std::cout : std::cerr) << (written ? "" : "ombrix-run: ") << report << "\n";
    return written ? 0 : EXIT_USAGE;
  }
#endif
#ifdef OMBRIX_GNOME_INSTALL
  if (options.installGnome) return runner::installGnomeExtension();
#endif

#ifndef _WIN32
  // The desktop choice: --desktop, else OMBRIX_DESKTOP, else the first that opens.
  std::string report(1200, '\0');
  // Null when neither the option nor the variable is set. It may point into options.desktop, which
  // must therefore stay unchanged until the choice is made.
  const char *which =
      options.desktop.empty() ? std::getenv("OMBRIX_DESKTOP") : options.desktop.c_str();
  auto chooseDesktop = [&] {
    const ombrix::Desktop *d = ombrix::chooseLinuxDesktop(which, report.data(), report.size());
    // Cuts the zero-filled buffer down to the text written. The buffer is then only as long as
    // that text, so the choice is made once per run: either for --desktop-info or for running the
    // script.
    report.resize(std::strlen(report.c_str()));
    return d;
  };
  if (options.desktopInfo) {
    const ombrix::Desktop *d = chooseDesktop();
    std::cout << "desktop: " << (d ? d->name : "none") << "\n" << report << "\n";
    return d ? 0 : EXIT_USAGE;
  }
#else
  if (options.desktopInfo) {
    std::cout << "desktop: " << ombrix::platformDesktop()->name << "\n";
    return 0;
  }
#endif

  const ombrix::Desktop *chosen = nullptr;
  if (options.dryRun) {
    ombrix::simulated::reset();
    try {
      for (const auto &w : options.windows)
        addSimulatedWindow(w);
    } catch (const UsageError &error) {
      std::cerr << "ombrix-run: " << error.message << "\n";
      return EXIT_USAGE;
    }
    ombrix::simulated::setLogSink(printLogLine, nullptr);
    chosen = &ombrix::simulated::desktop;
  } else {
#ifndef _WIN32
    chosen = chooseDesktop();
    // Fetched after the choice, which writes and resizes report.
    const char *problem = report.c_str();
#else
    chosen = ombrix::platformDesktop();
    const char *problem = ombrix::platformDesktopProblem();
#endif
    if (!chosen) {
      std::cerr << "ombrix-run: " << problem
                << "\nUse --dry-run to run the script on the simulated desktop.\n";
      return EXIT_USAGE;
    }
  }

  // The script is read and checked whole before its first line runs.
  std::string why;
  std::vector<std::string> lines;
  try {
    // Reading and splitting share one try, since both hold the script in memory and either can run
    // out of it.
    auto content = readScript(options.script, why);
    if (content && content->find('\0') != std::string::npos) {
      size_t lineNumber =
          1 + std::count(content->begin(), content->begin() + content->find('\0'), '\n');
      std::cerr << "ombrix-run: " << options.script << ":" << lineNumber
                << ": the line holds a NUL byte; the library would see only the text before it\n";
      return EXIT_USAGE;
    }
    if (content) lines = splitLines(*content);
  } catch (const std::bad_alloc &) {
    why = "it does not fit in memory";
  }
  if (!why.empty()) {
    std::cerr << "ombrix-run: " << (options.script == "-" ? "standard input" : options.script)
              << ": cannot read the script: " << why << "\n";
    return EXIT_USAGE;
  }

  // Comes after the script is read: readScript carries on after EINTR, so a signal merely caught
  // there would not end a wait on standard input.
  runner::catchStopSignals();
  // The library works through the desktop the tracer hands out, so the tracer must outlive the
  // last ombrixText call; both ways out of the code below stop it first.
  runner::Tracer tracer(options.trace, chosen);
  ombrix::useDesktop(tracer.desktop());

  uint32_t target = options.target;
  int status = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &text = lines[i];
    // ombrixText overwrites the line's first carriage return, so it gets a writable,
    // zero-terminated copy, and text stays whole for classify and the messages.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    OmbrixResult result = ombrixText(ombrix::handleFromValue(target), buffer.data());
    tracer.flush();
    std::cout.flush();
    // Asked before the result is judged, so a line cut short by a stop signal is not reported as a
    // failed one.
    if (int stopped = runner::stopStatus()) { // the line let its own keys go up
      tracer.stop();
      return stopped;
    }
    // The number alone is not enough: a result may be a window handle or a code, so the line's
    // text is passed along with it.
    auto outcome = runner::classify(text, result);
    if (options.dryRun) {
      std::cout << runner::resultLine(result) << '\n';
      // Flushed before anything goes to standard error, so that the two streams keep their order
      // on a shared terminal.
      std::cout.flush();
    }
    std::string where = options.script + ":" + std::to_string(i + 1) + ": ";
    std::string shown = runner::printable(text);
    if (outcome == runner::Outcome::Failed) {
      std::cerr << where << runner::resultName(result) << " (" << runner::hex8(result)
                << "): " << runner::resultMeaning(result) << shown << "\n";
    } else if (outcome == runner::Outcome::NoWindow) {
      std::cerr << where << "no window found: " << shown << "\n";
    } else if (outcome == runner::Outcome::Window) {
      // The result is signed, so a handle above 0x7FFFFFFF arrives negative; the cast restores it:
      // -2 becomes 0xFFFFFFFE. A line that finds no window leaves the earlier target in place.
      target = static_cast<uint32_t>(result);
    }
    if (outcome == runner::Outcome::Failed || outcome == runner::Outcome::NoWindow) {
      // Never set back to 0, so with --keep-going one failure still shows in the exit status after
      // later lines succeed.
      status = EXIT_LINE_FAILED;
      if (!options.keepGoing) break;
    }
  }
  tracer.stop();
  // A dry run's log is its product: losing it is not a success.
  if (!std::cout.flush()) {
    // The stream stays in its failed state, so a write that failed many lines ago is noticed here
    // too, and it outweighs the status gathered so far.
    std::cerr << "ombrix-run: cannot write to standard output\n";
    return EXIT_USAGE;
  }
  return status;
}

int main(int argc, char **argv) {
  // Catches what run's own handler does not cover, such as copying a line or building a message.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::cerr << "ombrix-run: out of memory\n";
    return EXIT_USAGE;
  }
}
