// --trace on Windows: the library writes its trace to the debug-output
// channel with OutputDebugStringA, and the runner reads it back from there
// as debug viewers do, on a thread of its own.
//
// The channel: a reader creates the shared memory DBWIN_BUFFER (4096 bytes: a
// process id, then the text) and the events DBWIN_BUFFER_READY and
// DBWIN_DATA_READY. A writer waits for BUFFER_READY, fills the buffer and sets
// DATA_READY; the reader copies the text and sets BUFFER_READY again. Only
// this process's texts are printed. flush() waits until every text the
// library wrote through the runner's desktop has come back, so trace lines
// and the runner's own messages keep their order.
//
// On the simulated desktop (--dry-run), or when another reader holds the
// channel already, the texts are copied to standard error in-process instead.
#include "runner.h"

#include "platform/desktop.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace runner {

namespace {

constexpr DWORD BUFFER_SIZE = 4096;
constexpr DWORD FLUSH_TIMEOUT_MS = 2000;

struct DbwinBuffer {
  DWORD processId;
  char text[BUFFER_SIZE - sizeof(DWORD)];
};

const ombrix::Desktop *traced;
ombrix::Desktop tracing;
std::atomic<long> written, readBack;
bool inProcess;

HANDLE mapping, bufferReady, dataReady, stopReading, reader;
const DbwinBuffer *buffer;

void traceOutput(const char *text) {
  if (inProcess) {
    traced->OutputDebugStringA(text);
    std::fputs(text, stderr);
    return;
  }
  ++written;
  traced->OutputDebugStringA(text);
}

DWORD WINAPI readChannel(void *) {
  DWORD self = GetCurrentProcessId();
  HANDLE waits[] = {stopReading, dataReady};
  while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    if (buffer->processId == self) {
      char text[sizeof buffer->text + 1];
      std::memcpy(text, buffer->text, sizeof buffer->text);
      text[sizeof buffer->text] = 0;
      std::fputs(text, stderr);
      ++readBack;
    }
    SetEvent(bufferReady);
  }
  return 0;
}

void closeChannel() {
  if (buffer) UnmapViewOfFile(buffer);
  for (HANDLE *h : {&reader, &stopReading, &dataReady, &bufferReady, &mapping}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  buffer = nullptr;
}

// False when the channel cannot be opened or another reader has it.
bool openChannel() {
  mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, BUFFER_SIZE,
                               "DBWIN_BUFFER");
  bool taken = GetLastError() == ERROR_ALREADY_EXISTS;
  bufferReady = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
  taken = taken || GetLastError() == ERROR_ALREADY_EXISTS;
  dataReady = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
  taken = taken || GetLastError() == ERROR_ALREADY_EXISTS;
  stopReading = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (mapping && !taken)
    buffer = static_cast<const DbwinBuffer *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  if (!mapping || !bufferReady || !dataReady || !stopReading || !buffer || taken) {
    closeChannel();
    return false;
  }
  reader = CreateThread(nullptr, 0, readChannel, nullptr, 0, nullptr);
  if (!reader) {
    closeChannel();
    return false;
  }
  SetEvent(bufferReady);
  return true;
}

} // namespace

Tracer::Tracer(bool enabled, const ombrix::Desktop *desktop)
    : desktop_(desktop), enabled_(enabled) {
  if (!enabled_) return;
  inProcess = desktop != ombrix::platformDesktop();
  if (!inProcess && !openChannel()) {
    std::fputs("ombrix-run: another program reads the debug-output channel; the trace is "
               "copied here from inside the runner\n",
               stderr);
    inProcess = true;
  }
  traced = desktop;
  tracing = *desktop;
  tracing.OutputDebugStringA = traceOutput;
  desktop_ = &tracing;
}

Tracer::~Tracer() { stop(); }

void Tracer::flush() {
  if (enabled_ && !inProcess) {
    // Each text is back within moments; a reader that has stopped answering
    // must not hang the runner.
    DWORD start = GetTickCount();
    while (readBack < written && GetTickCount() - start < FLUSH_TIMEOUT_MS)
      Sleep(1);
  }
  std::fflush(stderr);
}

void Tracer::stop() {
  if (!enabled_) return;
  flush();
  enabled_ = false;
  if (reader) {
    SetEvent(stopReading);
    WaitForSingleObject(reader, INFINITE);
  }
  closeChannel();
}

} // namespace runner
