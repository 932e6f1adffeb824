// ombrix-keyreport: the tests' own X client. Opens a titled window and
// appends every character it receives (as Xutf8LookupString gives it, in
// UTF-8) to a file.
//   ombrix-keyreport TITLE OUTPUT [MAP-AFTER-MS [WM-NAME]]
// TITLE goes to _NET_WM_NAME (none if empty) and to WM_NAME, unless WM-NAME
// is given. Prints "window 0xID" once the window exists and "mapped" once it
// is shown; runs until killed. Like a toolkit, it sets _NET_WM_USER_TIME to
// the time of each key press it handles. From the environment:
//   KEYREPORT_DEBUG=1        each key on stderr
//   KEYREPORT_NO_USER_TIME=1 no _NET_WM_USER_TIME (a plain Xlib program)
//   KEYREPORT_SLOW=1         3 to 15 ms of work per key before it is read
//   KEYREPORT_REPEATS=FILE   an "R" appended for each press that carries the
//                            time and key of the release right before it
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <clocale>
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
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none"); // Xlib's own input method: no server in between
  Display *display = XOpenDisplay(nullptr);
  if (!display) return 1;
  bool userTime = !std::getenv("KEYREPORT_NO_USER_TIME"), slow = std::getenv("KEYREPORT_SLOW");
  const char *repeatsFile = std::getenv("KEYREPORT_REPEATS");
  int repeats = repeatsFile ? open(repeatsFile, O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600) : -1;
  Atom userTimeAtom = XInternAtom(display, "_NET_WM_USER_TIME", False);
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
  XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                          window, XNFocusWindow, window, nullptr)
              : nullptr;
  unsigned seed = unsigned(getpid());
  unsigned lastReleaseCode = 0;
  Time lastReleaseTime = 0;
  std::printf("window 0x%lx\n", window);
  std::fflush(stdout);
  if (argc > 3 && std::atoi(argv[3]) > 0) usleep(useconds_t(std::atoi(argv[3])) * 1000);
  XMapRaised(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (XFilterEvent(&event, None)) continue;
    if (event.type == KeyRelease) {
      lastReleaseCode = event.xkey.keycode, lastReleaseTime = event.xkey.time;
      continue;
    }
    if (event.type == KeyPress) {
      if (repeats >= 0 && event.xkey.keycode == lastReleaseCode &&
          event.xkey.time == lastReleaseTime && write(repeats, "R", 1) != 1)
        return 1;
      lastReleaseCode = 0;
    }
    if (event.type == MapNotify) {
      std::printf("mapped\n");
      std::fflush(stdout);
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == KeyPress) {
      if (slow) {
        seed = seed * 1103515245u + 12345u;
        usleep(useconds_t(3000 + (seed >> 16) % 12001));
      }
      if (userTime) {
        long time = long(event.xkey.time);
        XChangeProperty(display, window, userTimeAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&time), 1);
        XFlush(display); // as a toolkit does after each event it handled
      }
      char text[64];
      KeySym keysym = NoSymbol;
      Status status;
      int n = ic ? Xutf8LookupString(ic, &event.xkey, text, sizeof text, &keysym, &status)
                 : XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
      if (std::getenv("KEYREPORT_DEBUG"))
        std::fprintf(stderr, "key %u sym %lx n %d\n", event.xkey.keycode, keysym, n);
      if (n > 0 && write(out, text, size_t(n)) != n) return 1;
    }
  }
}
