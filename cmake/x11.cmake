# The Linux desktop: the X11 backend (Xlib and XTest) replaces none.cpp on
# every non-Windows build that finds them, and the trace channel that its
# OutputDebugStringA writes to (runner/watch.cpp reads it).
if(NOT WIN32)
  list(APPEND OMBRIX_CORE_SOURCES src/platform/posix_launcher.cpp src/platform/tracechannel.cpp
                                  src/platform/linux_services.cpp)
  set(OMBRIX_RUNNER_TRACE_SOURCES trace.cpp watch.cpp)
  find_package(X11 COMPONENTS Xtst)
  if(X11_FOUND AND X11_Xtst_FOUND)
    set(OMBRIX_X11 ON)
    set(OMBRIX_PLATFORM_SOURCES src/platform/x11.cpp)
    list(APPEND OMBRIX_PLATFORM_LIBRARIES X11::X11 X11::Xtst)
  else()
    message(WARNING "Xlib or XTest not found (Debian: libx11-dev libxtst-dev): "
                    "this build has no real desktop")
  endif()
endif()
