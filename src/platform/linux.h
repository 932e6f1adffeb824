// The Linux desktops and the choice between them: each backend offers an
// opener, and linux.cpp picks one (GNOME, Wayland, KDE, else X11) at run time.
#pragma once

#include <cstddef>

#include "platform/desktop.h"

namespace ombrix {

// Each opener connects to its display server once and keeps the connection
// for the life of the process; on failure it returns null and says why in
// `why` (a few words for a user, naming what was tried).
const Desktop *openGnomeDesktop(char *why, size_t size);
// Whether the last openGnomeDesktop found no sign of a GNOME session (no
// Wayland display, no session bus, neither XDG_CURRENT_DESKTOP nor the bus
// naming GNOME), rather than a GNOME Shell it cannot use.
bool gnomeWasAbsent();
const Desktop *openWaylandDesktop(char *why, size_t size);
const Desktop *openX11Desktop(char *why, size_t size);
// KDE Plasma (KWin), through the helper program; *kdeSession says whether
// the session is KDE's (XDG_CURRENT_DESKTOP, or KWin behind the socket),
// so that a failure there is worth telling.
const Desktop *openKdeDesktop(char *why, size_t size, bool *kdeSession);
// Writes the .desktop file by which KWin admits the helper, for this user;
// `report` says where, or why not.
bool writeKdeDesktopFile(char *report, size_t size);

// The desktop `choice` names ("gnome", "wayland", "kde", "x11", or "auto" / null /
// "" for the first that opens), or null. `report` says which desktop
// was chosen and why, or what was tried and why none opened. The first
// call decides; later calls give the same desktop and report.
const Desktop *chooseLinuxDesktop(const char *choice, char *report, size_t size);

} // namespace ombrix
