// The United States keyboard as X keysyms: for each virtual-key code, the
// keysym its key gives unshifted and, for keys that type a character, the one
// it gives with Shift. The X11 desktop looks these up in the user's layout.
#pragma once

#include "platform/vk.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace ombrix {

struct VkKeys {
  uint8_t vk;
  unsigned long plain;
  unsigned long shifted = NoSymbol; // keys that type no character, and the keypad
};

// clang-format off
inline constexpr VkKeys usKeys[] = {
  {VK_BACK, XK_BackSpace}, {VK_TAB, XK_Tab}, {VK_CLEAR, XK_Clear}, {VK_RETURN, XK_Return},
  {VK_SHIFT, XK_Shift_L}, {VK_CONTROL, XK_Control_L}, {VK_MENU, XK_Alt_L}, {VK_PAUSE, XK_Pause},
  {VK_CAPITAL, XK_Caps_Lock}, {VK_ESCAPE, XK_Escape}, {VK_SPACE, XK_space},
  {VK_PRIOR, XK_Prior}, {VK_NEXT, XK_Next}, {VK_END, XK_End}, {VK_HOME, XK_Home},
  {VK_LEFT, XK_Left}, {VK_UP, XK_Up}, {VK_RIGHT, XK_Right}, {VK_DOWN, XK_Down},
  {VK_SELECT, XK_Select}, {VK_PRINT, XK_Print}, {VK_EXECUTE, XK_Execute},
  {VK_SNAPSHOT, XK_Print}, {VK_INSERT, XK_Insert}, {VK_DELETE, XK_Delete}, {VK_HELP, XK_Help},
  {VK_0, XK_0, XK_parenright}, {VK_0 + 1, XK_1, XK_exclam}, {VK_0 + 2, XK_2, XK_at},
  {VK_0 + 3, XK_3, XK_numbersign}, {VK_0 + 4, XK_4, XK_dollar}, {VK_0 + 5, XK_5, XK_percent},
  {VK_0 + 6, XK_6, XK_asciicircum}, {VK_0 + 7, XK_7, XK_ampersand},
  {VK_0 + 8, XK_8, XK_asterisk}, {VK_9, XK_9, XK_parenleft},
  {VK_LWIN, XK_Super_L}, {VK_RWIN, XK_Super_R}, {VK_APPS, XK_Menu},
  {VK_MULTIPLY, XK_KP_Multiply}, {VK_ADD, XK_KP_Add}, {VK_SEPARATOR, XK_KP_Separator},
  {VK_SUBTRACT, XK_KP_Subtract}, {VK_DECIMAL, XK_KP_Decimal}, {VK_DIVIDE, XK_KP_Divide},
  {VK_NUMLOCK, XK_Num_Lock}, {VK_SCROLL, XK_Scroll_Lock},
  {VK_OEM_1, XK_semicolon, XK_colon}, {VK_OEM_PLUS, XK_equal, XK_plus},
  {VK_OEM_COMMA, XK_comma, XK_less}, {VK_OEM_MINUS, XK_minus, XK_underscore},
  {VK_OEM_PERIOD, XK_period, XK_greater}, {VK_OEM_2, XK_slash, XK_question},
  {VK_OEM_3, XK_grave, XK_asciitilde}, {VK_OEM_4, XK_bracketleft, XK_braceleft},
  {VK_OEM_5, XK_backslash, XK_bar}, {VK_OEM_6, XK_bracketright, XK_braceright},
  {VK_OEM_7, XK_apostrophe, XK_quotedbl},
};

// Runs of consecutive codes with consecutive keysyms.
struct VkRun {
  uint8_t firstVk, lastVk;
  unsigned long firstPlain, firstShifted;
};
inline constexpr VkRun usRuns[] = {
  {VK_A, VK_Z, XK_a, XK_A},                    // letters
  {VK_NUMPAD0, VK_NUMPAD9, XK_KP_0, NoSymbol}, // the keypad's digits
  {VK_F1, VK_F24, XK_F1, NoSymbol},            // function keys
};
// clang-format on

struct KeysymMap {
  unsigned long plain[256], shifted[256];
  int count;
};

constexpr KeysymMap buildKeysymMap() {
  KeysymMap map{};
  for (const VkKeys &k : usKeys)
    map.plain[k.vk] = k.plain, map.shifted[k.vk] = k.shifted;
  for (const VkRun &r : usRuns)
    for (int vk = r.firstVk; vk <= r.lastVk; ++vk) {
      map.plain[vk] = r.firstPlain + unsigned(vk - r.firstVk);
      map.shifted[vk] = r.firstShifted ? r.firstShifted + unsigned(vk - r.firstVk) : NoSymbol;
    }
  for (unsigned long s : map.plain)
    map.count += s != NoSymbol;
  return map;
}

inline constexpr KeysymMap usKeysyms = buildKeysymMap();

constexpr size_t runKeys() {
  size_t n = 0;
  for (const VkRun &r : usRuns)
    n += size_t(r.lastVk - r.firstVk + 1);
  return n;
}
static_assert(usKeysyms.count == int(std::size(usKeys) + runKeys()),
              "a virtual-key code is mapped twice");
static_assert(usKeysyms.plain[VK_OEM_7] == XK_apostrophe && usKeysyms.shifted[VK_A] == XK_A &&
                  usKeysyms.plain[VK_NUMPAD9] == XK_KP_9 && usKeysyms.plain[VK_F24] == XK_F24,
              "the keysyms are tied to their virtual keys");

} // namespace ombrix
