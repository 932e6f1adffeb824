// ombrix-keyreport: the tests' own X client. Opens a titled window and
// appends every character it receives (as XLookupString gives it) to a file.
//   ombrix-keyreport TITLE OUTPUT [MAP-AFTER-MS [WM-NAME]]
// TITLE goes to _NET_WM_NAME (none if empty) and to WM_NAME, unless WM-NAME
// is given. Prints "window 0xID" once the window exists and "mapped" once it
// is shown; runs until killed. KEYREPORT_DEBUG=1 shows each key on stderr.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ombrix-keyreport TITLE OUTPUT [MAP-AFTER-MS]\n");
    return 2;
  }
  Display *display = XOpenDisplay(nullptr);
  if (!display) return 1;
  int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
  if (out < 0) return 1;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 300, 120, 1,
                                      BlackPixel(display, 0), WhitePixel(display, 0));
  const char *title = argv[1];
  XStoreName(display, window, argc > 4 ? argv[4] : title);
  if (title[0])
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(title), int(std::strlen(title)));
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(display, window, &hints);
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
  std::printf("window 0x%lx\n", window);
  std::fflush(stdout);
  if (argc > 3 && std::atoi(argv[3]) > 0) usleep(useconds_t(std::atoi(argv[3])) * 1000);
  XMapRaised(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) {
      std::printf("mapped\n");
      std::fflush(stdout);
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == KeyPress) {
      char text[32];
      KeySym keysym;
      int n = XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
      if (std::getenv("KEYREPORT_DEBUG"))
        std::fprintf(stderr, "key %u sym %lx n %d\n", event.xkey.keycode, keysym, n);
      if (n > 0 && write(out, text, size_t(n)) != n) return 1;
    }
  }
}
