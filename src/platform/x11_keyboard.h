// The X11 keyboard: the layout read from XKB into the key search's tables
// (x11_keymap.h), the keys pressed with XTest and the shift keys around them,
// another group's key locked for one character, and spare keycodes bound
// for the keysyms the layout lacks, held until the target's program has read
// the keys typed through them. x11.cpp owns the connection, the target and
// the event loop, and calls these within its own X error handling.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace ombrix {

// On a new connection: XKB and its events, XInput 2 for the server times of
// our own keys, the layout. False without XKB.
bool keyboardOpen(Display *display, Window root);

// An event for the keyboard (XKB, XInput 2); false for any other.
bool keyboardEvent(XEvent &event);

// A TYPE line begins: its whole text (zero-terminated, key names and all),
// and the window its keys go to (0: wherever the focus is).
void keyboardBeginText(const char *text, Window target);

// A key of the script pressed or released (keybd_event): named keys, the
// modifiers and control characters.
void keyboardVirtualKey(uint8_t vk, bool down);

// One printable character, pressed and released, as the layout types it.
void keyboardCharacter(uint32_t character);

// A step is over: the shift keys as the script holds them, and the spare
// bindings that are no longer needed cleared.
void keyboardEndStep();

// Whether a key of the line found no key and no spare keycode (the line
// then fails); cleared when a new line begins.
bool keyboardFailed();
void keyboardClearFailure();

// At exit or unload: every key still pressed goes up, and the spare
// keycodes are cleared once the target has read their keys.
void keyboardClose();

// From x11.cpp: the events already read (`read`: and those waiting at the
// server), each offered to keyboardEvent first.
void x11ReadEvents(bool read);

} // namespace ombrix
