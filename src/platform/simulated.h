// The simulated desktop: a backend that performs nothing and records every
// operation as one line of text, with a virtual clock and a list of windows.
#pragma once

#include "platform/desktop.h"

#include <cstdint>

namespace ombrix::simulated {

extern const Desktop desktop;

constexpr int MAX_WINDOWS = 1024;
constexpr uint32_t FIRST_HANDLE = 0x00001001;

using LogSink = void (*)(void *context, const char *line);

// Back to the start: clock 0, no windows, no sink.
void reset();

// Every log line goes to `sink` (null: nowhere).
void setLogSink(LogSink sink, void *context);

constexpr uint64_t NEVER = UINT64_MAX;

// What happens to a window after it appeared, by clock time.
struct WindowEvents {
  bool hidden = false;          // never shown: not enumerated, takes no keys
  uint64_t closesAt = NEVER;    // from then on gone
  uint64_t losesKeysAt = NEVER; // another program takes the focus then,
                                // until the window is brought forward again
};

// Adds a top-level window that EnumWindows offers once the clock reaches
// `appearsAt`. Returns its handle, or 0 when the list is full.
uint32_t addWindow(const char *title, uint64_t appearsAt, WindowEvents events = {});

// Milliseconds slept so far.
uint64_t clock();

} // namespace ombrix::simulated
