// The choice of the Linux desktop, made once per process: Wayland when
// WAYLAND_DISPLAY names a compositor that offers what the Wayland backend
// needs, else KDE when KWin admits the helper, else X11 when DISPLAY
// opens. OMBRIX_DESKTOP (wayland, kde, x11, auto)
// forces one for hosts of libombrix.so; ombrix-run's --desktop does the same.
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

static bool named(const char *text, const char *name) { return text && !std::strcmp(text, name); }

static void decide(const char *which) {
  char wayland[200] = "", x11[200] = "", kde[700] = "", notKde[704] = "";
  bool automatic = !which || !which[0] || named(which, "auto");
  if (!automatic && !named(which, "wayland") && !named(which, "kde") && !named(which, "x11")) {
    std::snprintf(choice.report, sizeof choice.report,
                  "no desktop to use: \"%s\" is not wayland, kde, x11 or auto (OMBRIX_DESKTOP)",
                  which);
    return;
  }
  if (automatic || named(which, "wayland")) {
    choice.desktop = openWaylandDesktop(wayland, sizeof wayland);
    if (choice.desktop) {
      std::snprintf(choice.report, sizeof choice.report, "wayland: %s", wayland);
      return;
    }
  }
  if (automatic || named(which, "kde")) {
    bool kdeSession = false;
    choice.desktop = openKdeDesktop(kde, sizeof kde, &kdeSession);
    if (choice.desktop) {
      std::snprintf(choice.report, sizeof choice.report, "kde: %s", kde);
      return;
    }
    if (!automatic) {
      std::snprintf(choice.report, sizeof choice.report, "no desktop to use: %s", kde);
      return;
    }
    if (kdeSession) std::snprintf(notKde, sizeof notKde, "; %s", kde); // worth telling
  }
  if (automatic || named(which, "x11")) {
    choice.desktop = openX11Desktop(x11, sizeof x11);
    if (choice.desktop) {
      if (automatic)
        std::snprintf(choice.report, sizeof choice.report, "x11: %s (not wayland: %s%s)", x11,
                      wayland, notKde);
      else
        std::snprintf(choice.report, sizeof choice.report, "x11: %s", x11);
      return;
    }
  }
  if (automatic)
    std::snprintf(choice.report, sizeof choice.report, "no desktop to use: %s%s; %s", wayland,
                  notKde, x11);
  else
    std::snprintf(choice.report, sizeof choice.report, "no desktop to use: %s",
                  named(which, "x11") ? x11 : wayland);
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
