// The simulated desktop, for dry runs and tests.
//
// Does: records each operation, in order, as one line of text handed to a
// sink; keeps a virtual clock that Sleep advances instead of pausing; offers
// a list of top-level windows, each appearing at a clock time of its own,
// and each of which may be hidden, close, or lose the keys to another
// program at a clock time (targetHasKeys tells, without a log line); types
// a printable ASCII character as the keys of a United States keyboard that
// type it (the Shift it needs goes up when the step ends, at its pause), any
// other character as one line "typeCharacter U+XXXX"; decodes text as UTF-8.
// Leaves out: any real effect. Keys change nothing, ShellExecuteA starts
// nothing, and no window has a program of its own beyond itself;
// wsprintfA formats but is not logged.
#include "platform/simulated.h"

#include "platform/utf8.h"

#include <cstdio>
#include <cstring>

namespace ombrix::simulated {

struct Window {
  uint32_t handle;
  uint64_t appearsAt;
  WindowEvents events;
  char title[256];
};

static struct {
  Window windows[MAX_WINDOWS];
  int windowCount;
  uint64_t clock;
  LogSink sink;
  void *sinkContext;
  bool stepShift; // a character's Shift, released when the step ends
} sim;

// Room for the longest line: four texts of up to 255 bytes, each escaped.
constexpr int LOG_LINE_SIZE = 4 * (2 + 4 * 255) + 64;

struct LogLine {
  char text[LOG_LINE_SIZE];
  int length;

  void add(const char *s) {
    while (*s && length < LOG_LINE_SIZE - 1)
      text[length++] = *s++;
    text[length] = 0;
  }
  void addFormat(const char *format, unsigned long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    add(buffer);
  }
  void addQuoted(const char *s) {
    add(" \"");
    for (; *s; ++s) {
      unsigned char c = static_cast<unsigned char>(*s);
      char one[2] = {static_cast<char>(c), 0};
      switch (c) {
      case '\\': add("\\\\"); break;
      case '"': add("\\\""); break;
      case '\n': add("\\n"); break;
      case '\r': add("\\r"); break;
      case '\t': add("\\t"); break;
      default:
        if (c < 32 || c >= 127)
          addFormat("\\x%02llX", c);
        else
          add(one);
      }
    }
    add("\"");
  }
  void addHandle(WindowHandle window) { addFormat(" 0x%08llX", handleValue(window)); }
};

static void emit(const LogLine &line) {
  if (sim.sink) sim.sink(sim.sinkContext, line.text);
}

static void logKey(uint8_t vk, bool up) {
  LogLine line{};
  line.add("keybd_event");
  line.addFormat(" 0x%02llX", vk);
  line.add(up ? " up" : " down");
  emit(line);
}

// The step is over (its pause, or any operation but the trace): the Shift a
// character took goes up.
static void endStep() {
  if (sim.stepShift) logKey(0x10, true);
  sim.stepShift = false;
}

static void simKeybdEvent(uint8_t vk, uint8_t, uint32_t flags, uintptr_t) {
  endStep();
  logKey(vk, flags & KEYEVENTF_KEYUP);
}

static void simTypeCharacter(uint32_t character, UsKey us) {
  endStep();
  if (us.vk) {
    if (us.shift) logKey(0x10, false);
    logKey(us.vk, false);
    logKey(us.vk, true);
    sim.stepShift = us.shift;
    return;
  }
  LogLine line{};
  line.add("typeCharacter");
  line.addFormat(" U+%04llX", character);
  emit(line);
}

static bool shown(const Window &w) {
  return !w.events.hidden && w.appearsAt <= sim.clock && sim.clock < w.events.closesAt;
}

static void simEnumWindows(EnumCallback callback, intptr_t extra) {
  endStep();
  LogLine line{};
  line.add("EnumWindows");
  emit(line);
  for (int i = 0; i < sim.windowCount; ++i) {
    const Window &w = sim.windows[i];
    if (!shown(w)) continue;
    if (!callback(handleFromValue(w.handle), extra)) break;
  }
}

// A window of the list, whether shown or not.
static Window *known(WindowHandle window) {
  for (int i = 0; i < sim.windowCount; ++i)
    if (sim.windows[i].handle == handleValue(window)) return &sim.windows[i];
  return nullptr;
}

static const Window *findWindow(WindowHandle window) {
  const Window *w = known(window);
  return w && w->appearsAt <= sim.clock && sim.clock < w->events.closesAt ? w : nullptr;
}

static int simGetWindowTextA(WindowHandle window, char *text, int maxCount) {
  int length = 0;
  if (maxCount <= 0) return 0;
  if (const Window *w = findWindow(window))
    while (length < maxCount - 1 && w->title[length])
      text[length] = w->title[length], ++length;
  text[length] = 0;
  endStep();
  LogLine line{};
  line.add("GetWindowTextA");
  line.addHandle(window);
  line.addQuoted(text);
  emit(line);
  return length;
}

static void logWindowCall(const char *name, WindowHandle window) {
  endStep();
  LogLine line{};
  line.add(name);
  line.addHandle(window);
  emit(line);
}

// Bringing a window forward after another program took the keys from it
// gives them back; a hidden or closed window cannot take them.
static void simSetForegroundWindow(WindowHandle window) {
  logWindowCall("SetForegroundWindow", window);
  if (Window *w = known(window); w && w->events.losesKeysAt <= sim.clock)
    w->events.losesKeysAt = NEVER;
}

static void simSetFocus(WindowHandle window) { logWindowCall("SetFocus", window); }

// A handle the list does not know is taken for a real window that has the
// keys: dry runs with --target only show what would be sent.
static bool simTargetHasKeys(WindowHandle target) {
  const Window *w = known(target);
  return !w || (shown(*w) && sim.clock < w->events.losesKeysAt);
}

static void simShellExecuteA(WindowHandle, const char *verb, const char *file,
                             const char *parameters, const char *directory, int showCommand) {
  endStep();
  LogLine line{};
  line.add("ShellExecuteA");
  line.addQuoted(verb);
  line.addQuoted(file);
  line.addQuoted(parameters);
  line.addQuoted(directory);
  line.addFormat(" %llu", static_cast<unsigned>(showCommand));
  emit(line);
}

static void simSleep(uint32_t milliseconds) {
  endStep();
  LogLine line{};
  line.addFormat("Sleep %llu", milliseconds);
  emit(line);
  sim.clock += milliseconds;
}

static void simOutputDebugStringA(const char *text) {
  LogLine line{};
  line.add("OutputDebugStringA");
  line.addQuoted(text);
  emit(line);
}

static int simWsprintfA(char *buffer, int size, const char *format, unsigned value) {
  return std::snprintf(buffer, size_t(size), format, value);
}

const Desktop desktop = {
    .name = "simulated",
    .keybd_event = simKeybdEvent,
    .EnumWindows = simEnumWindows,
    .GetWindowTextA = simGetWindowTextA,
    .SetForegroundWindow = simSetForegroundWindow,
    .SetFocus = simSetFocus,
    .ShellExecuteA = simShellExecuteA,
    .Sleep = simSleep,
    .OutputDebugStringA = simOutputDebugStringA,
    .wsprintfA = simWsprintfA,
    .targetHasKeys = simTargetHasKeys,
    .typeCharacter = simTypeCharacter,
    .decodeCharacter = decodeUtf8,
    .beginText = noBeginText,
    .displayLost = neverLost,
};

void reset() {
  sim.windowCount = 0;
  sim.clock = 0;
  sim.sink = nullptr;
  sim.sinkContext = nullptr;
  sim.stepShift = false;
}

void setLogSink(LogSink sink, void *context) {
  sim.sink = sink;
  sim.sinkContext = context;
}

uint32_t addWindow(const char *title, uint64_t appearsAt, WindowEvents events) {
  if (sim.windowCount == MAX_WINDOWS) return 0;
  Window &w = sim.windows[sim.windowCount];
  w.handle = FIRST_HANDLE + static_cast<uint32_t>(sim.windowCount);
  w.appearsAt = appearsAt;
  w.events = events;
  std::snprintf(w.title, sizeof w.title, "%s", title);
  ++sim.windowCount;
  return w.handle;
}

uint64_t clock() { return sim.clock; }

} // namespace ombrix::simulated
