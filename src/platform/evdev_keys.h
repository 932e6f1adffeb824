// The keys of a United States keyboard as Linux input codes (evdev), by
// the virtual-key code each stands for: what the Linux desktops that press
// keys by input code (Wayland, GNOME) send for keybd_event.
#pragma once

#include "platform/vk.h"

#include <cstdint>
#include <iterator>
#include <linux/input-event-codes.h>

namespace ombrix {

// Turns a readable list of key pairs into an array indexed by virtual-key code, all at compile
// time. usCodes holds the pairs in any order, and buildEvdevCodeMap spreads them over 256 slots
// and counts the filled ones. A lookup is then a single index into evdevCodes.code, with no
// search. Adding a key takes only a new pair in usCodes, as the map and its check follow from the
// list.
struct VkCode {
  uint8_t vk;
  // Needs 16 bits: some input codes exceed a byte, such as KEY_SELECT (353) and KEY_CLEAR (355).
  uint16_t code;
};

// clang-format off
inline constexpr VkCode usCodes[] = {
  {VK_BACK, KEY_BACKSPACE}, {VK_TAB, KEY_TAB}, {VK_CLEAR, KEY_CLEAR}, {VK_RETURN, KEY_ENTER},
  {VK_SHIFT, KEY_LEFTSHIFT}, {VK_CONTROL, KEY_LEFTCTRL}, {VK_MENU, KEY_LEFTALT},
  {VK_PAUSE, KEY_PAUSE}, {VK_CAPITAL, KEY_CAPSLOCK}, {VK_ESCAPE, KEY_ESC}, {VK_SPACE, KEY_SPACE},
  {VK_PRIOR, KEY_PAGEUP}, {VK_NEXT, KEY_PAGEDOWN}, {VK_END, KEY_END}, {VK_HOME, KEY_HOME},
  {VK_LEFT, KEY_LEFT}, {VK_UP, KEY_UP}, {VK_RIGHT, KEY_RIGHT}, {VK_DOWN, KEY_DOWN},
  {VK_SELECT, KEY_SELECT}, {VK_PRINT, KEY_PRINT}, {VK_EXECUTE, KEY_OPEN}, {VK_SNAPSHOT, KEY_SYSRQ},
  {VK_INSERT, KEY_INSERT}, {VK_DELETE, KEY_DELETE}, {VK_HELP, KEY_HELP},
  {0x30, KEY_0}, {0x31, KEY_1}, {0x32, KEY_2}, {0x33, KEY_3}, {0x34, KEY_4},
  {0x35, KEY_5}, {0x36, KEY_6}, {0x37, KEY_7}, {0x38, KEY_8}, {0x39, KEY_9},
  {0x41, KEY_A}, {0x42, KEY_B}, {0x43, KEY_C}, {0x44, KEY_D}, {0x45, KEY_E}, {0x46, KEY_F},
  {0x47, KEY_G}, {0x48, KEY_H}, {0x49, KEY_I}, {0x4A, KEY_J}, {0x4B, KEY_K}, {0x4C, KEY_L},
  {0x4D, KEY_M}, {0x4E, KEY_N}, {0x4F, KEY_O}, {0x50, KEY_P}, {0x51, KEY_Q}, {0x52, KEY_R},
  {0x53, KEY_S}, {0x54, KEY_T}, {0x55, KEY_U}, {0x56, KEY_V}, {0x57, KEY_W}, {0x58, KEY_X},
  {0x59, KEY_Y}, {0x5A, KEY_Z},
  {VK_LWIN, KEY_LEFTMETA}, {VK_RWIN, KEY_RIGHTMETA}, {VK_APPS, KEY_COMPOSE},
  {0x60, KEY_KP0}, {0x61, KEY_KP1}, {0x62, KEY_KP2}, {0x63, KEY_KP3}, {0x64, KEY_KP4},
  {0x65, KEY_KP5}, {0x66, KEY_KP6}, {0x67, KEY_KP7}, {0x68, KEY_KP8}, {0x69, KEY_KP9},
  {VK_MULTIPLY, KEY_KPASTERISK}, {VK_ADD, KEY_KPPLUS}, {VK_SEPARATOR, KEY_KPCOMMA},
  {VK_SUBTRACT, KEY_KPMINUS}, {VK_DECIMAL, KEY_KPDOT}, {VK_DIVIDE, KEY_KPSLASH},
  {0x70, KEY_F1}, {0x71, KEY_F2}, {0x72, KEY_F3}, {0x73, KEY_F4}, {0x74, KEY_F5},
  {0x75, KEY_F6}, {0x76, KEY_F7}, {0x77, KEY_F8}, {0x78, KEY_F9}, {0x79, KEY_F10},
  {0x7A, KEY_F11}, {0x7B, KEY_F12}, {0x7C, KEY_F13}, {0x7D, KEY_F14}, {0x7E, KEY_F15},
  {0x7F, KEY_F16}, {0x80, KEY_F17}, {0x81, KEY_F18}, {0x82, KEY_F19}, {0x83, KEY_F20},
  {0x84, KEY_F21}, {0x85, KEY_F22}, {0x86, KEY_F23}, {0x87, KEY_F24},
  {VK_NUMLOCK, KEY_NUMLOCK}, {VK_SCROLL, KEY_SCROLLLOCK},
  {VK_OEM_1, KEY_SEMICOLON}, {VK_OEM_PLUS, KEY_EQUAL}, {VK_OEM_COMMA, KEY_COMMA},
  {VK_OEM_MINUS, KEY_MINUS}, {VK_OEM_PERIOD, KEY_DOT}, {VK_OEM_2, KEY_SLASH},
  {VK_OEM_3, KEY_GRAVE}, {VK_OEM_4, KEY_LEFTBRACE}, {VK_OEM_5, KEY_BACKSLASH},
  {VK_OEM_6, KEY_RIGHTBRACE}, {VK_OEM_7, KEY_APOSTROPHE},
};
// clang-format on

struct EvdevCodeMap {
  // 0 means that no key stands for the virtual-key code, so callers must test for it before
  // sending. Any uint8_t is a valid index.
  uint16_t code[256];
  int count;
};

constexpr EvdevCodeMap buildEvdevCodeMap() {
  EvdevCodeMap map{};
  for (const VkCode &k : usCodes)
    map.code[k.vk] = k.code;
  // Counted from the filled slots, not while filling: a second pair for the same virtual key
  // overwrites the first and adds nothing to the count.
  for (uint16_t c : map.code)
    map.count += c != 0;
  return map;
}

inline constexpr EvdevCodeMap evdevCodes = buildEvdevCodeMap();
// Two pairs for 0x41, say, would fill one slot and leave count one below the list's length, which
// stops the build.
static_assert(evdevCodes.count == std::size(usCodes), "a virtual-key code is mapped twice");

} // namespace ombrix
