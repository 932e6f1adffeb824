// What the Windows tests and their form program (form.cpp) share.
#pragma once

#include <windows.h>

// Sent to the form's window: the form brings itself to the front, as another
// program taking the front does.
constexpr UINT WM_TAKE_FRONT = WM_APP + 1;
