/* ombrix.h: the library's one export and the result codes it returns.
   Usable from C and C++. */
#ifndef OMBRIX_H
#define OMBRIX_H

#include <stdint.h>

#if defined(_WIN32)
/* The Windows API convention (__stdcall on 32-bit). OMBRIX.dll exports the
   function by its plain name through src/entry/ombrix.def, so no dllexport:
   that would export the decorated name (ombrixText@8) as well. */
#define OMBRIX_CALL __stdcall
#define OMBRIX_API
#else
#define OMBRIX_CALL
#if defined(OMBRIX_BUILDING_DLL)
#define OMBRIX_API __attribute__((visibility("default")))
#else
#define OMBRIX_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A window of the desktop: an HWND on Windows, an X window id on X11. */
typedef void *OmbrixWindow;

/* 0, a window handle (FIND), or one of the codes below. */
typedef int32_t OmbrixResult;

#define RC_OK 0
#define RC_UNKNOWN_KEYWORD 0x8000004
#define RC_AMBIGUOUS_KEYWORD 0x8000005
#define RC_KEYWORD_WITHOUT_VALUE 0x8000006
#define RC_VALUE_TOO_LONG 0x8000007
#define RC_POSITIONAL_MISSING 0x8000008
#define RC_POSITIONAL_TYPE 0x8000009
#define RC_DUPLICATE_PARAMETER 0x800000A
/* The target window was gone, did not come to the front, or lost the keys
   to another program during the line: the rest of its keys were dropped. */
#define RC_TARGET_LOST 0x800000B
#define RC_UNKNOWN_COMMAND 0x800000C
#define RC_BAD_KEY_NAME 0x800000D
/* The TYPE text is not valid in its encoding (UTF-8, or the host's code page
   on Windows): a stray or cut byte, an overlong form, a surrogate. Nothing
   of the line was typed. */
#define RC_BAD_TEXT 0x800000E
/* The connection to the desktop (the X server, the Wayland compositor) was
   lost: nothing more can be typed or found until the host starts anew. */
#define RC_DISPLAY_LOST 0x800000F
/* A character of the TYPE text cannot be typed on this desktop: its keyboard
   layout has no key for it and the desktop no other way. Nothing of the
   line was typed. */
#define RC_CANNOT_TYPE 0x8000010

/* Runs one script line against `window`. The line must be writable and
   zero-terminated: its first carriage return is overwritten with a zero byte.
   Calls must not overlap. */
OMBRIX_API OmbrixResult OMBRIX_CALL ombrixText(OmbrixWindow window, char *line);

/* The function's type, for hosts that look it up at run time
   (GetProcAddress(module, "ombrixText"), dlsym). */
typedef OmbrixResult(OMBRIX_CALL *OmbrixTextFunction)(OmbrixWindow window, char *line);

#ifdef __cplusplus
}
#endif

#endif
