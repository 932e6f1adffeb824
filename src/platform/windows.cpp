// The Windows desktop: the nine operations answered by the Windows services
// of the same names, on the caller's thread.
//
// Does: keybd_event with the given code, scan code and flags, extra
// information 0; EnumWindows over the top-level windows with the core's
// callback doing the work and the extra value passed through; GetWindowTextA;
// SetForegroundWindow and SetFocus on the handle as given, null included;
// ShellExecuteA with a null owner; Sleep; OutputDebugStringA (the
// debug-output channel that debuggers and debug viewers read); wsprintfA.
// Leaves out: examining any result; attaching to another thread's input, so
// SetFocus takes effect only for windows of the calling thread and another
// program's window gets the focus from its own activation, as on Windows;
// waiting for a started program; any state besides the enumeration's
// callback.
#include "platform/desktop.h"

// After desktop.h: <windows.h> defines KEYEVENTF_KEYUP and SW_SHOWNORMAL as
// macros of the same values, which would spoil the constants declared there.
#include <windows.h>

#include <shellapi.h>

namespace ombrix {

namespace {

void winKeybdEvent(uint8_t vk, uint8_t scan, uint32_t flags, uintptr_t extra) {
  ::keybd_event(vk, scan, flags, extra);
}

// EnumWindows calls a CALLBACK (stdcall on 32-bit) that returns BOOL; the
// core's plain callback is reached through this one. It is set for the
// duration of one enumeration (calls do not overlap).
EnumCallback enumCallback;

BOOL CALLBACK enumOne(HWND window, LPARAM extra) {
  return enumCallback(window, intptr_t(extra)) ? TRUE : FALSE;
}

void winEnumWindows(EnumCallback callback, intptr_t extra) {
  enumCallback = callback;
  ::EnumWindows(enumOne, LPARAM(extra));
  enumCallback = nullptr;
}

int winGetWindowTextA(WindowHandle window, char *text, int maxCount) {
  return ::GetWindowTextA(HWND(window), text, maxCount);
}

void winSetForegroundWindow(WindowHandle window) { ::SetForegroundWindow(HWND(window)); }

void winSetFocus(WindowHandle window) { ::SetFocus(HWND(window)); }

void winShellExecuteA(WindowHandle owner, const char *verb, const char *file,
                      const char *parameters, const char *directory, int showCommand) {
  ::ShellExecuteA(HWND(owner), verb, file, parameters, directory, showCommand);
}

void winSleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

void winOutputDebugStringA(const char *text) { ::OutputDebugStringA(text); }

// wsprintfA knows no buffer size (it writes up to 1024 bytes): it formats
// into one of that size, and what fits is copied.
int winWsprintfA(char *buffer, int size, const char *format, unsigned value) {
  char full[1024];
  int length = ::wsprintfA(full, format, value);
  if (size <= 0) return 0;
  if (length >= size) length = size - 1;
  if (length < 0) length = 0;
  for (int i = 0; i < length; ++i)
    buffer[i] = full[i];
  buffer[length] = 0;
  return length;
}

bool winTargetHasKeys(WindowHandle target) { return ::IsWindow(HWND(target)); }

const Desktop windowsDesktop = {
    .name = "windows",
    .keybd_event = winKeybdEvent,
    .EnumWindows = winEnumWindows,
    .GetWindowTextA = winGetWindowTextA,
    .SetForegroundWindow = winSetForegroundWindow,
    .SetFocus = winSetFocus,
    .ShellExecuteA = winShellExecuteA,
    .Sleep = winSleep,
    .OutputDebugStringA = winOutputDebugStringA,
    .wsprintfA = winWsprintfA,
    .targetHasKeys = winTargetHasKeys,
};

} // namespace

const Desktop *platformDesktop() { return &windowsDesktop; }

const char *platformDesktopProblem() { return ""; }

} // namespace ombrix
