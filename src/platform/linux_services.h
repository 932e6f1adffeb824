// What every Linux desktop shares beside the launcher: the monotonic clock,
// the pause that ends on a stop request, and the trace operations (the
// trace channel and the formatting of its lines).
#pragma once

#include <cstdint>

namespace ombrix {

// Microseconds and milliseconds of the monotonic clock.
uint64_t monotonicUs();
inline uint64_t monotonicMs() { return monotonicUs() / 1000; }

// Sleeps `us` microseconds, resuming after signals; ends early once a stop
// is requested (interrupt.h).
void pauseUs(uint64_t us);
inline void pauseMs(uint64_t ms) { pauseUs(ms * 1000); }

// GetWindowTextA's copy of a title that a backend keeps (null: none):
// at most maxCount - 1 bytes and the zero, as Windows does.
int copyWindowText(const char *title, char *text, int maxCount);

// OutputDebugStringA and wsprintfA of the Linux desktops: the trace channel
// (tracechannel.h), and snprintf.
void traceOutput(const char *text);
int traceFormat(char *buffer, int size, const char *format, unsigned value);

} // namespace ombrix
