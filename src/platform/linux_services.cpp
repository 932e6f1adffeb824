// The clock, the pause and the trace operations of the Linux desktops.
#include "platform/linux_services.h"

#include "platform/interrupt.h"
#include "platform/tracechannel.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace ombrix {

uint64_t monotonicUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000;
}

void pauseUs(uint64_t us) {
  timespec left = {time_t(us / 1000000), long(us % 1000000) * 1000};
  // nanosleep writes the unslept time back into left, so an interrupted pause resumes with the
  // remainder unless stopSignal is set by then.
  while (!stopSignal && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int copyWindowText(const char *title, char *text, int maxCount) {
  if (maxCount <= 0) return 0;
  int length = 0;
  // With maxCount 5, "Editor" becomes "Edit" and returns 4; the cut counts bytes, so it can split
  // a multibyte character.
  while (title && length < maxCount - 1 && title[length])
    text[length] = title[length], ++length;
  text[length] = 0;
  return length;
}

void traceOutput(const char *text) {
  if (text) traceChannelSend(text);
}

int traceFormat(char *buffer, int size, const char *format, unsigned value) {
  // When the text is cut, the result is still its full length, so it can be size or more.
  return std::snprintf(buffer, size_t(size), format, value);
}

} // namespace ombrix
