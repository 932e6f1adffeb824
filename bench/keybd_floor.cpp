// ombrix-bench-keybd: the floor of typing on Windows. Finds the window whose
// title begins with TITLE, brings it forward and types the text of a file
// with the events ombrix sends for each character (its own key map: Shift
// down when needed, key down, key up, Shift up) through keybd_event, with no
// work in between: no pause, no trace.
// The library's key map comes first: windows.h makes VK_SHIFT a macro.
#include "actions/keymaps.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

static const char *wanted;
static HWND found;

static BOOL CALLBACK match(HWND window, LPARAM) {
  char title[256];
  GetWindowTextA(window, title, sizeof title);
  if (std::strncmp(title, wanted, std::strlen(wanted)) != 0) return TRUE;
  found = window;
  return FALSE;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ombrix-bench-keybd TITLE TEXT-FILE\n");
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  wanted = argv[1];
  EnumWindows(match, 0);
  if (!found) {
    std::fprintf(stderr, "ombrix-bench-keybd: no window titled %s\n", wanted);
    return 1;
  }
  SetForegroundWindow(found);
  SetFocus(found);
  const ombrix::CharKeyMap &map = ombrix::charKeyMap;
  for (unsigned char c : text) {
    BYTE vk = map.vk[c];
    if (map.shift[c]) keybd_event(VK_SHIFT, 0, 0, 0);
    keybd_event(vk, 0, 0, 0);
    keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
    if (map.shift[c]) keybd_event(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0);
  }
  return 0;
}
