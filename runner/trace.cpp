// --trace on any desktop: the tracer stands in front of the chosen desktop
// and copies what the library writes to OutputDebugStringA to stderr.
#include "runner.h"

#include <cstdio>

namespace runner {

namespace {
const ombrix::Desktop *traced;
ombrix::Desktop tracing;
void traceOutput(const char *text) {
  traced->OutputDebugStringA(text);
  std::fputs(text, stderr);
}
} // namespace

Tracer::Tracer(bool enabled, const ombrix::Desktop *desktop)
    : desktop_(desktop), enabled_(enabled) {
  if (!enabled_) return;
  traced = desktop;
  tracing = *desktop;
  tracing.OutputDebugStringA = traceOutput;
  desktop_ = &tracing;
}

Tracer::~Tracer() { stop(); }

void Tracer::flush() { std::fflush(stderr); }

void Tracer::stop() { enabled_ = false; }

} // namespace runner
