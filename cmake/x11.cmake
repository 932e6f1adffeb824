# The Linux desktop: the X11 backend (Xlib, XTest and XInput) replaces none.cpp on
# every non-Windows build that finds them, and the trace channel that its
# OutputDebugStringA writes to (runner/watch.cpp reads it).
if(NOT WIN32)
  list(APPEND OMBRIX_CORE_SOURCES src/platform/posix_launcher.cpp src/platform/tracechannel.cpp
                                  src/platform/linux_services.cpp)
  set(OMBRIX_RUNNER_TRACE_SOURCES trace.cpp watch.cpp)
  find_package(X11 COMPONENTS Xtst Xi)
  if(X11_FOUND AND X11_Xtst_FOUND AND X11_Xi_FOUND)
    set(OMBRIX_X11 ON)
    set(OMBRIX_PLATFORM_SOURCES src/platform/x11.cpp src/platform/x11_keyboard.cpp src/platform/x11_keymap.cpp)
    list(APPEND OMBRIX_PLATFORM_LIBRARIES X11::X11 X11::Xtst X11::Xi)
  else()
    message(WARNING "Xlib, XTest or XInput not found (Debian: libx11-dev libxtst-dev libxi-dev): "
                    "this build has no real desktop")
  endif()
endif()
