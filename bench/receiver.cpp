// ombrix-bench-receiver: a real X client that reports the text it receives.
//
// Opens one top-level window with the given title, gives it the keyboard
// focus and prints "ready 0xWINDOW". Every key press is read through
// Xutf8LookupString and its UTF-8 appended to the output file; like a
// toolkit, it sets _NET_WM_USER_TIME to the time of each key press. It stops
// after COUNT characters, or when no key has come for IDLE ms (START ms
// before the first), and prints "done CHARACTERS FIRST_NS LAST_NS CHANGES":
// the monotonic clock at the first and the last character received, and the
// keymap changes the server announced meanwhile (XKB map and new-keyboard
// notifications).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int usage() {
  std::fprintf(stderr, "usage: ombrix-bench-receiver --title T --count N --output FILE "
                       "[--idle MS] [--start MS]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::string title = "ombrix-bench receiver", output;
  long count = -1, idleMs = 2000, startMs = 30000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--title")
      title = argv[i + 1];
    else if (option == "--count")
      count = std::atol(argv[i + 1]);
    else if (option == "--output")
      output = argv[i + 1];
    else if (option == "--idle")
      idleMs = std::atol(argv[i + 1]);
    else if (option == "--start")
      startMs = std::atol(argv[i + 1]);
    else
      return usage();
  }
  if (count < 0 || output.empty() || argc % 2 == 0) return usage();

  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none"); // Xlib's own input method: no server in between
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "ombrix-bench-receiver: cannot open the display\n");
    return 1;
  }
  int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 640, 200, 0,
                                      BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, title.c_str());
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
  Atom userTime = XInternAtom(display, "_NET_WM_USER_TIME", False);
  XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                          window, XNFocusWindow, window, nullptr)
              : nullptr;
  XMapRaised(display, window);
  for (XEvent event;;) {
    XNextEvent(display, &event);
    if (event.type == MapNotify) break;
  }
  int xkbEvent = -1, opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(display, &opcode, &xkbEvent, &error, &major, &minor))
    XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                    XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
  long changes = 0;
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::printf("ready 0x%lx\n", window);
  std::fflush(stdout);

  std::string text;
  text.reserve(size_t(count) + 64);
  long long first = 0, last = 0, started = nowNs();
  long characters = 0;
  while (characters < count) {
    if (!XPending(display)) {
      long long waited = (nowNs() - (last ? last : started)) / 1000000;
      long long limit = last ? idleMs : startMs;
      if (waited >= limit) break;
      pollfd fd = {ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, int(limit - waited));
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (XFilterEvent(&event, None)) continue;
    if (event.type == xkbEvent) {
      ++changes;
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == KeyPress) {
      long time = long(event.xkey.time);
      XChangeProperty(display, window, userTime, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char *>(&time), 1);
      // Sent once the events read so far are handled, as a toolkit's main loop does.
      if (XEventsQueued(display, QueuedAlready) == 0) XFlush(display);
      char bytes[64];
      KeySym keysym;
      Status status;
      int n = ic ? Xutf8LookupString(ic, &event.xkey, bytes, sizeof bytes, &keysym, &status)
                 : XLookupString(&event.xkey, bytes, sizeof bytes, &keysym, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i)
          characters += (bytes[i] & 0xC0) != 0x80;
        last = nowNs();
        if (!first) first = last;
        text.append(bytes, size_t(n));
      }
    }
  }

  FILE *file = std::fopen(output.c_str(), "wb");
  if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file)) {
    std::fprintf(stderr, "ombrix-bench-receiver: cannot write %s\n", output.c_str());
    return 1;
  }
  std::printf("done %ld %lld %lld %ld\n", characters, first, last, changes);
  std::fflush(stdout);
  XCloseDisplay(display);
  return 0;
}
