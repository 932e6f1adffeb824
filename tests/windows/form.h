// What the Windows tests and their form program (form.cpp) share.
#pragma once

#include <windows.h>

// Sent to the form's window: the form brings itself to the front, as another
// program taking the front does.
constexpr UINT WM_TAKE_FRONT = WM_APP + 1;
// Sent to the form's window: the form opens a second top-level window of
// its own process, titled "TITLE second", with one edit field, and brings it
// to the front; with wParam 1 the form's window owns it (a modeless dialog),
// with 0 it is unowned (another document window of the same program).
constexpr UINT WM_OPEN_SECOND = WM_APP + 2;
// Sent to the form's window: the form disables its window (EnableWindow),
// as a program does while it is busy.
constexpr UINT WM_DISABLE_FRAME = WM_APP + 3;
