// The choice of desktop: the one a host picked, or the build's default.
#include "platform/desktop.h"

#include "platform/simulated.h"

namespace ombrix {

static const Desktop *current;

const Desktop &desktop() {
  if (!current) {
    current = platformDesktop();
    if (!current) current = &simulated::desktop;
  }
  return *current;
}

void useDesktop(const Desktop *chosen) { current = chosen; }

} // namespace ombrix
