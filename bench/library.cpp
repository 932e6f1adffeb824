// The library's own cost per line: ombrixText on a desktop that does nothing
// (no logging, no effects), for the kinds of line a script is made of.
// Reports nanoseconds per line and per character or window, and the heap
// allocations made during the calls, which must be zero.
#include <ombrix.h>

#include "entry/state.h"
#include "platform/desktop.h"
#include "platform/utf8.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Heap allocations while a line runs: malloc and friends are interposed
// (operator new goes through malloc), and count only while `counting` is set.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

static bool counting;
static long allocations;

extern "C" void *malloc(size_t size) noexcept {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) noexcept {
  if (counting) ++allocations;
  return __libc_calloc(count, size);
}
extern "C" void *realloc(void *block, size_t size) noexcept {
  if (counting) ++allocations;
  return __libc_realloc(block, size);
}

namespace {

constexpr int WINDOWS = 1000;
constexpr int TYPED = 1000;

// The do-nothing desktop: its windows are titles in an array, their handles
// the index plus one; every other operation returns at once.
char titles[WINDOWS][32];

void noKey(uint8_t, uint8_t, uint32_t, uintptr_t) {}
void enumWindows(ombrix::EnumCallback callback, intptr_t extra) {
  for (int i = 0; i < WINDOWS; ++i)
    if (!callback(ombrix::handleFromValue(uint32_t(i + 1)), extra)) return;
}
int windowText(ombrix::WindowHandle window, char *text, int maxCount) {
  uint32_t i = ombrix::handleValue(window) - 1;
  const char *title = i < WINDOWS ? titles[i] : "";
  int length = 0;
  while (length < maxCount - 1 && title[length])
    text[length] = title[length], ++length;
  text[length] = 0;
  return length;
}
void noWindow(ombrix::WindowHandle) {}
void noShell(ombrix::WindowHandle, const char *, const char *, const char *, const char *, int) {}
void noSleep(uint32_t) {}
void noOutput(const char *) {}
int noFormat(char *buffer, int, const char *, unsigned) { return buffer[0] = 0; }
bool hasKeys(ombrix::WindowHandle) { return true; }
void noCharacter(uint32_t, ombrix::UsKey) {}

const ombrix::Desktop nothing = {
    .name = "nothing",
    .keybd_event = noKey,
    .EnumWindows = enumWindows,
    .GetWindowTextA = windowText,
    .SetForegroundWindow = noWindow,
    .SetFocus = noWindow,
    .ShellExecuteA = noShell,
    .Sleep = noSleep,
    .OutputDebugStringA = noOutput,
    .wsprintfA = noFormat,
    .targetHasKeys = hasKeys,
    .typeCharacter = noCharacter,
    .decodeCharacter = ombrix::decodeUtf8,
    .beginText = ombrix::noBeginText,
    .displayLost = ombrix::neverLost,
};

// A fresh library on the do-nothing desktop, typing without pauses.
void freshLibrary() {
  for (int i = 0; i < WINDOWS; ++i)
    std::snprintf(titles[i], sizeof titles[i], "Window %04d - Editor", i);
  ombrix::resetModuleState();
  ombrix::useDesktop(&nothing);
  char delay[] = "TYPEDELAY 0";
  ombrixText(nullptr, delay);
}

// TYPE text of `count` random printable characters, "<" written as "<<".
std::string typeLine(int count) {
  std::mt19937 random(8);
  std::uniform_int_distribution<int> printable(32, 126);
  std::string line = "TYPE ";
  for (int i = 0; i < count; ++i) {
    char c = char(printable(random));
    line += c;
    if (c == '<') line += c;
  }
  return line;
}

// TYPE text of `count` random characters beyond ASCII, in UTF-8: Latin-1
// letters, Cyrillic, Greek and CJK ideographs.
std::string utf8Line(int count) {
  std::mt19937 random(9);
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {0xC0, 0xFF}, {0x410, 0x44F}, {0x391, 0x3C9}, {0x4E00, 0x4FFF}};
  std::uniform_int_distribution<size_t> range(0, std::size(ranges) - 1);
  std::string line = "TYPE ";
  for (int i = 0; i < count; ++i) {
    auto [first, last] = ranges[range(random)];
    uint32_t c = std::uniform_int_distribution<uint32_t>(first, last)(random);
    if (c < 0x800)
      line += {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
    else
      line += {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
  }
  return line;
}

// True when the interposed allocator sees an allocation made by new.
bool allocationsCounted() {
  allocations = 0;
  counting = true;
  delete new std::string(100, 'x');
  counting = false;
  return allocations > 0;
}

// Runs `lines` in turn, each call one iteration, checking the results.
// Sets ns_per_line, and ns_per_UNIT when a line stands for `units` units.
void runLines(benchmark::State &state, std::vector<std::string> lines,
              std::vector<OmbrixResult> expected, const char *unit = nullptr, double units = 1) {
  freshLibrary();
  bool counted = allocationsCounted();
  std::vector<std::vector<char>> buffers;
  for (const auto &l : lines)
    buffers.emplace_back(l.c_str(), l.c_str() + l.size() + 1);
  size_t next = 0;
  long calls = 0;
  allocations = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    counting = true;
    OmbrixResult result = ombrixText(nullptr, buffers[next].data());
    counting = false;
    if (result != expected[next]) {
      state.SkipWithError("a line returned an unexpected result");
      break;
    }
    next = next + 1 == buffers.size() ? 0 : next + 1;
    ++calls;
  }
  double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (!calls) return;
  // -1: allocations could not be counted in this build.
  state.counters["allocs_per_line"] = counted ? double(allocations) / double(calls) : -1;
  state.counters["ns_per_line"] = ns / double(calls);
  if (unit) state.counters[std::string("ns_per_") + unit] = ns / double(calls) / units;
}

void Type1000(benchmark::State &state) {
  runLines(state, {typeLine(TYPED)}, {RC_OK}, "char", TYPED);
}

void TypeUtf8_1000(benchmark::State &state) {
  runLines(state, {utf8Line(TYPED)}, {RC_OK}, "char", TYPED);
}

void Find1000(benchmark::State &state) {
  // Matches the last of the 1,000 windows, so every title is read.
  runLines(state, {"FIND TITLE(window 0999 - ed) CLASS(Edit)"}, {WINDOWS}, "window", WINDOWS);
}

void Open(benchmark::State &state) {
  runLines(state, {"OPEN PROGRAM(editor.exe) PARAM(notes.txt) DIRECTORY(D:\\work)"}, {RC_OK});
}

void Comment(benchmark::State &state) {
  runLines(state, {"* Opens an editor and types a letter into it."}, {RC_OK});
}

void UnknownCommand(benchmark::State &state) {
  runLines(state, {"PRESS ENTER"}, {RC_UNKNOWN_COMMAND});
}

// The five kinds in turn: the cost of an average line of such a script.
void Mix(benchmark::State &state) {
  runLines(state,
           {typeLine(TYPED), "FIND TITLE(window 0999 - ed) CLASS(Edit)",
            "OPEN PROGRAM(editor.exe) PARAM(notes.txt) DIRECTORY(D:\\work)",
            "* Opens an editor and types a letter into it.", "PRESS ENTER"},
           {RC_OK, WINDOWS, RC_OK, RC_OK, RC_UNKNOWN_COMMAND});
}

} // namespace

BENCHMARK(Type1000);
BENCHMARK(TypeUtf8_1000);
BENCHMARK(Find1000);
BENCHMARK(Open);
BENCHMARK(Comment);
BENCHMARK(UnknownCommand);
BENCHMARK(Mix);

BENCHMARK_MAIN();
