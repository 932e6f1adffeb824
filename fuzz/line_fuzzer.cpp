// The libFuzzer target: arbitrary bytes as script lines through ombrixText on
// the simulated desktop, with a few simulated windows present.
//
// The input is split into lines at line feeds and NUL bytes; each line goes,
// in its own heap buffer sized exactly to the line and its terminator, to one
// call, the way a host would pass it. After every call the target checks what
// a host relies on and aborts (a finding) where it does not hold:
// - the buffer is unchanged except that the first carriage return became 0;
// - the result is 0, the handle of a window that was on the desktop, or one
//   of the result codes of ombrix.h;
// - every Sleep value is below 2^31 (no negative value passed as unsigned);
// - never more than 12 keys are held within a call (key downs minus ups,
//   at the end of every typing step and of the call);
// - FIND enumerates the windows at most 60 times per call.
// Out-of-bounds reads and writes are ASan's to catch.
#include <ombrix.h>

#include "entry/state.h"
#include "platform/simulated.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr int MAX_HELD = 12;
constexpr int MAX_ENUMERATIONS = 60;

struct SimulatedWindow {
  const char *title;
  uint64_t appearsAt;
};

char longTitle[256];

// Present from the start, appearing during FIND's six seconds, and too late.
const SimulatedWindow windows[] = {
    {"Untitled - Editor", 0}, {"untitled - editor (2)", 0},
    {"Editor", 150},          {"", 0},
    {longTitle, 0},           {"\xC4\xD6 F\xEAnetre\t<CTRL>", 0},
    {"Late window", 3000},    {"Never", 1000000},
};
constexpr int WINDOW_COUNT = int(std::size(windows));

uint32_t handles[WINDOW_COUNT];

// What the log showed during the current call.
struct CallLog {
  int keysDown;     // key downs minus key ups
  int enumerations; // EnumWindows
} call;

[[noreturn]] void finding(const char *what, const char *detail) {
  std::fprintf(stderr, "finding: %s: %s\n", what, detail);
  std::abort();
}

bool startsWith(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void checkHeld(const char *line) {
  if (call.keysDown < 0) finding("a key released that the call had not pressed", line);
  if (call.keysDown > MAX_HELD) finding("more than 12 keys held", line);
}

void watch(void *, const char *line) {
  if (startsWith(line, "keybd_event ")) {
    const char *direction = std::strrchr(line, ' ') + 1;
    call.keysDown += std::strcmp(direction, "down") == 0 ? 1 : -1;
    // No text, however it is encoded, reaches the browser, media and launch
    // keys (0xA6 to 0xB7): no key name has them.
    unsigned long vk = std::strtoul(line + 12, nullptr, 16);
    if (vk >= 0xA6 && vk <= 0xB7) finding("a browser, media or launch key", line);
    // Within a step a typed character adds itself and Shift for a moment.
    if (call.keysDown > MAX_HELD + 2) finding("more than 12 keys held", line);
  } else if (startsWith(line, "Sleep ")) {
    unsigned long long value = std::strtoull(line + 6, nullptr, 10);
    if (value >= 0x80000000ull) finding("Sleep of a negative value", line);
    checkHeld(line); // every typing step ends with its pause
  } else if (std::strcmp(line, "EnumWindows") == 0) {
    if (++call.enumerations > MAX_ENUMERATIONS) finding("FIND past its 60 attempts", line);
  }
}

bool isResultCode(OmbrixResult result) {
  switch (result) {
  case RC_OK:
  case RC_UNKNOWN_KEYWORD:
  case RC_AMBIGUOUS_KEYWORD:
  case RC_KEYWORD_WITHOUT_VALUE:
  case RC_VALUE_TOO_LONG:
  case RC_POSITIONAL_MISSING:
  case RC_POSITIONAL_TYPE:
  case RC_DUPLICATE_PARAMETER:
  case RC_TARGET_LOST:
  case RC_UNKNOWN_COMMAND:
  case RC_BAD_KEY_NAME:
  case RC_BAD_TEXT:
  case RC_DISPLAY_LOST:
  case RC_CANNOT_TYPE: return true;
  default: return false;
  }
}

bool isVisibleWindow(OmbrixResult result) {
  for (int i = 0; i < WINDOW_COUNT; ++i)
    if (uint32_t(result) == handles[i] && windows[i].appearsAt <= ombrix::simulated::clock())
      return true;
  return false;
}

void start() {
  ombrix::resetModuleState();
  ombrix::simulated::reset();
  ombrix::useDesktop(&ombrix::simulated::desktop);
  ombrix::simulated::setLogSink(watch, nullptr);
  std::memset(longTitle, 'W', sizeof longTitle - 1);
  for (int i = 0; i < WINDOW_COUNT; ++i)
    handles[i] = ombrix::simulated::addWindow(windows[i].title, windows[i].appearsAt);
}

// One call, the way a host makes it; the target window is the last one FIND
// returned, as the runner passes it on.
void runLine(const uint8_t *bytes, size_t size, uint32_t &target) {
  char *line = static_cast<char *>(std::malloc(size + 1));
  std::memcpy(line, bytes, size);
  line[size] = 0;
  call = {};
  OmbrixResult result = ombrixText(ombrix::handleFromValue(target), line);
  const void *cr = std::memchr(bytes, '\r', size);
  size_t cut = cr ? size_t(static_cast<const uint8_t *>(cr) - bytes) : size;
  if (std::memcmp(line, bytes, cut) != 0 || line[cut] != 0 ||
      (cut < size && std::memcmp(line + cut + 1, bytes + cut + 1, size - cut - 1) != 0))
    finding("the line buffer changed beyond its first carriage return", "");
  std::free(line);
  char detail[32];
  std::snprintf(detail, sizeof detail, "0x%08X", uint32_t(result));
  if (!isResultCode(result) && !isVisibleWindow(result))
    finding("a result that is neither 0, a window nor a code", detail);
  if (call.keysDown > MAX_HELD) finding("more than 12 keys held at the end of the call", detail);
  if (isVisibleWindow(result)) target = uint32_t(result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  start();
  uint32_t target = 0;
  size_t begin = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '\n' && data[i] != 0) continue;
    runLine(data + begin, i - begin, target);
    begin = i + 1;
  }
  // A host's null line runs as an empty one.
  if (ombrixText(ombrix::handleFromValue(target), nullptr) != 0) finding("a null line failed", "");
  return 0;
}
