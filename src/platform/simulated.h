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

// Adds a top-level window that EnumWindows offers once the clock reaches
// `appearsAt`. Returns its handle, or 0 when the list is full.
uint32_t addWindow(const char *title, uint64_t appearsAt);

// Milliseconds slept so far.
uint64_t clock();

} // namespace ombrix::simulated
