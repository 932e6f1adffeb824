// ombrix-bench-xtest: the floor of typing on X. Types the text of a file into
// the window with the keyboard focus through XTest, with the events ombrix
// sends for each character (Shift down when needed, key down, key up, Shift
// up) and no work between them: no pause, no flush, one XSync at the end.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ombrix-bench-xtest TEXT-FILE\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "ombrix-bench-xtest: cannot open the display\n");
    return 1;
  }

  // Each printable character's keycode, and whether it needs Shift, from the
  // server's keyboard mapping (first and second keysym of each keycode).
  KeyCode code[128] = {};
  bool shift[128] = {};
  int low, high, perCode;
  XDisplayKeycodes(display, &low, &high);
  KeySym *map = XGetKeyboardMapping(display, KeyCode(low), high - low + 1, &perCode);
  for (int c = 32; c < 127; ++c) {
    KeySym wanted = KeySym(c);
    for (int k = low; k <= high && !code[c]; ++k)
      for (int level = 0; level < 2 && level < perCode; ++level)
        if (map[(k - low) * perCode + level] == wanted) {
          code[c] = KeyCode(k);
          shift[c] = level == 1;
          break;
        }
  }
  XFree(map);
  KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);

  for (unsigned char c : text) {
    if (c >= 128 || !code[c]) {
      std::fprintf(stderr, "ombrix-bench-xtest: no key for byte %d\n", c);
      return 1;
    }
    if (shift[c]) XTestFakeKeyEvent(display, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(display, code[c], True, CurrentTime);
    XTestFakeKeyEvent(display, code[c], False, CurrentTime);
    if (shift[c]) XTestFakeKeyEvent(display, shiftCode, False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
