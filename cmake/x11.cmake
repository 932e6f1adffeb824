# The X11 desktop: the X11 backend (Xlib, XTest and XInput), on every
# non-Windows build that finds them. linux.cmake adds what the Linux
# desktops share and the choice among them.
if(NOT WIN32)
  find_package(X11 COMPONENTS Xtst Xi)
  if(X11_FOUND AND X11_Xtst_FOUND AND X11_Xi_FOUND)
    set(OMBRIX_X11 ON)
    list(APPEND OMBRIX_LINUX_SOURCES src/platform/x11.cpp src/platform/x11_keyboard.cpp
                                     src/platform/x11_keymap.cpp)
    list(APPEND OMBRIX_PLATFORM_LIBRARIES X11::X11 X11::Xtst X11::Xi)
  else()
    message(WARNING "Xlib, XTest or XInput not found (Debian: libx11-dev libxtst-dev libxi-dev): "
                    "this build has no X11 desktop")
  endif()
endif()
