// The choice of the Linux desktop, made once per process: GNOME when the
// session bus has GNOME Shell with Ombrix's extension, else Wayland when
// WAYLAND_DISPLAY names a compositor that offers what the Wayland backend
// needs, else KDE when KWin admits the helper, else X11 when DISPLAY opens.
// OMBRIX_DESKTOP (gnome, wayland, kde, x11, auto) forces one for hosts of
// libombrix.so; ombrix-run's --desktop does the same.
#include "platform/linux.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ombrix {

static struct {
  bool decided;
  const Desktop *desktop;
  char report[1200];
} choice;

#ifndef OMBRIX_WITH_WAYLAND
const Desktop *openWaylandDesktop(char *why, size_t size) {
  std::snprintf(why, size, "this build has no Wayland desktop");
  return nullptr;
}
#endif
#ifndef OMBRIX_WITH_KDE
const Desktop *openKdeDesktop(char *why, size_t size, bool *kdeSession) {
  *kdeSession = false;
  std::snprintf(why, size, "this build has no KDE desktop");
  return nullptr;
}
bool writeKdeDesktopFile(char *report, size_t size) {
  std::snprintf(report, size, "this build has no KDE desktop");
  return false;
}
#endif
#ifndef OMBRIX_WITH_X11
const Desktop *openX11Desktop(char *why, size_t size) {
  std::snprintf(why, size, "this build has no X11 desktop");
  return nullptr;
}
#endif

#ifndef OMBRIX_WITH_GNOME
const Desktop *openGnomeDesktop(char *why, size_t size) {
  std::snprintf(why, size, "this build has no GNOME desktop");
  return nullptr;
}
bool gnomeWasAbsent() { return true; }
#endif

static bool named(const char *text, const char *name) { return text && !std::strcmp(text, name); }

// KDE's opener also says whether the session is KDE's at all.
static bool kdeSession;
static const Desktop *openKde(char *why, size_t size) {
  return openKdeDesktop(why, size, &kdeSession);
}
static bool kdeWasAbsent() { return !kdeSession; }

// The desktops, in the order auto tries them: a desktop's own session
// first, the generic ones last. `absent`, where given, says that the last
// open found no sign of that desktop's session at all: auto then passes
// over it without a word.
struct Candidate {
  const char *name;
  const Desktop *(*open)(char *why, size_t size);
  bool (*absent)();
};
static constexpr Candidate candidates[] = {
    {"gnome", openGnomeDesktop, gnomeWasAbsent},
    {"wayland", openWaylandDesktop, nullptr},
    {"kde", openKde, kdeWasAbsent},
    {"x11", openX11Desktop, nullptr},
};

static void append(char *text, size_t size, const char *format, const char *a, const char *b) {
  size_t used = std::strlen(text);
  if (used < size) std::snprintf(text + used, size - used, format, a, b);
}

static void decide(const char *which) {
  bool automatic = !which || !which[0] || named(which, "auto");
  bool known = automatic;
  // Room for the reasons behind "no desktop to use: ".
  char reasons[sizeof choice.report - 20] = "", passed[sizeof choice.report] = "";
  for (const Candidate &c : candidates) {
    if (!automatic && !named(which, c.name)) continue;
    known = true;
    char why[700] = "";
    choice.desktop = c.open(why, sizeof why);
    if (choice.desktop) {
      std::snprintf(choice.report, sizeof choice.report, "%s: %s", c.name, why);
      if (passed[0]) append(choice.report, sizeof choice.report, " (%s%s)", passed, "");
      return;
    }
    if (automatic && c.absent && c.absent()) continue;
    append(reasons, sizeof reasons, reasons[0] ? "; %s%s" : "%s%s", why, "");
    append(passed, sizeof passed, passed[0] ? "; not %s: %s" : "not %s: %s", c.name, why);
  }
  if (!known)
    std::snprintf(
        choice.report, sizeof choice.report,
        "no desktop to use: \"%s\" is not gnome, wayland, kde, x11 or auto (OMBRIX_DESKTOP)",
        which);
  else
    std::snprintf(choice.report, sizeof choice.report, "no desktop to use: %s", reasons);
}

const Desktop *chooseLinuxDesktop(const char *which, char *report, size_t size) {
  if (!choice.decided) {
    choice.decided = true;
    decide(which);
  }
  if (report && size) std::snprintf(report, size, "%s", choice.report);
  return choice.desktop;
}

const Desktop *platformDesktop() {
  return chooseLinuxDesktop(std::getenv("OMBRIX_DESKTOP"), nullptr, 0);
}

const char *platformDesktopProblem() {
  chooseLinuxDesktop(std::getenv("OMBRIX_DESKTOP"), nullptr, 0);
  return choice.report;
}

} // namespace ombrix
