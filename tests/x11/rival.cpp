// ombrix-rival: another program for the target tests, which appends every
// character it receives (as XLookupString gives it) to a file.
//   ombrix-rival OUTPUT ACTION [--pid N] [--machine NAME] [--transient-for WINDOW]
//                [--title TITLE] [--late]
// ACTION is one of:
//   window      a top-level window, made and mapped at once (--late: at
//               SIGUSR1), which takes the focus at SIGUSR1; --pid, --machine and
//               --transient-for set _NET_WM_PID, WM_CLIENT_MACHINE and
//               WM_TRANSIENT_FOR (none of them by default)
//   grab-root   at SIGUSR1, grabs the keyboard on the root window (a hot-key
//               tool, a launcher), no window of its own, the focus left alone
//   grab-popup  at SIGUSR1, maps an override-redirect window and grabs the
//               keyboard on it, the focus left alone (a password prompt)
//   grab-focus  the same, and it takes the focus too (a screen locker)
// Prints "window 0xID" (0 for grab-root and a window made later), then
// "ready" once its window is mapped (at once when it is made later), and
// "done" once the signal's action took effect; runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

volatile sig_atomic_t signalled = 0;

void say(const char *text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void waitViewable(Display *display, Window window) {
  for (int i = 0; i < 500; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable) return;
    usleep(2000);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ombrix-rival OUTPUT ACTION [OPTIONS]\n");
    return 2;
  }
  std::string action = argv[2], title = "Ombrix rival", machine;
  long pid = 0;
  Window transientFor = 0;
  bool late = action != "window";
  for (int i = 3; i < argc; ++i) {
    std::string option = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--pid")
      pid = std::atol(value), ++i;
    else if (option == "--machine")
      machine = value, ++i;
    else if (option == "--transient-for")
      transientFor = std::strtoul(value, nullptr, 0), ++i;
    else if (option == "--title")
      title = value, ++i;
    else if (option == "--late")
      late = true;
  }
  signal(SIGUSR1, [](int) { signalled = 1; });
  Display *display = XOpenDisplay(nullptr);
  if (!display) return 1;
  int out = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
  if (out < 0) return 1;
  Window root = DefaultRootWindow(display), window = 0;
  bool popup = action == "grab-popup" || action == "grab-focus";
  auto create = [&] {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = popup;
    attributes.background_pixel = WhitePixel(display, 0);
    attributes.event_mask = KeyPressMask | StructureNotifyMask;
    window =
        XCreateWindow(display, root, 40, 40, 200, 80, 1, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, window, title.c_str());
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display, window, &hints);
    if (pid) {
      XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char *>(&pid), 1);
    }
    if (!machine.empty()) {
      XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(machine.c_str()),
                      int(machine.size()));
    }
    if (transientFor) XSetTransientForHint(display, window, transientFor);
  };
  bool hasWindow = action == "window" || popup;
  if (hasWindow && !late) create(); // a late window is made when it is shown, as a dialog is
  std::printf("window 0x%lx\n", window);
  std::fflush(stdout);
  if (!late) {
    XMapRaised(display, window);
    waitViewable(display, window);
  }
  say("ready");
  bool acted = false;
  for (;;) {
    if (signalled && !acted) {
      acted = true;
      if (late && hasWindow) {
        create();
        XMapRaised(display, window);
        waitViewable(display, window);
      }
      if (action == "window" || action == "grab-focus")
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
      if (action != "window") {
        int result = GrabNotViewable;
        for (int i = 0; i < 200 && result != GrabSuccess; ++i, usleep(5000))
          result = XGrabKeyboard(display, window ? window : root, False, GrabModeAsync,
                                 GrabModeAsync, CurrentTime);
        if (result != GrabSuccess) std::fprintf(stderr, "ombrix-rival: no grab (%d)\n", result);
      }
      XSync(display, False);
      say("done");
    }
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      } else if (event.type == KeyPress) {
        char text[32];
        KeySym keysym;
        int n = XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
        if (n > 0 && write(out, text, size_t(n)) != n) return 1;
      }
    }
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, 5); // the signal interrupts it, or the next round looks
  }
}
