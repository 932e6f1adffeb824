# What the Linux desktops share: the POSIX launcher, the trace channel that
# their OutputDebugStringA writes to (runner/watch.cpp reads it), the clock,
# pause and trace operations (linux_services.cpp), and the choice among the
# backends this build found (src/platform/linux.cpp), which replaces
# none.cpp. x11.cmake, wayland.cmake and gnome.cmake add only their
# backends, in OMBRIX_LINUX_SOURCES; included after them.
if(WIN32)
  return()
endif()

list(APPEND OMBRIX_CORE_SOURCES src/platform/posix_launcher.cpp src/platform/tracechannel.cpp
                                src/platform/linux_services.cpp)
set(OMBRIX_RUNNER_TRACE_SOURCES trace.cpp watch.cpp)
set(OMBRIX_PLATFORM_SOURCES ${OMBRIX_LINUX_SOURCES} src/platform/linux.cpp)
set(linux_definitions)
foreach(desktop X11 WAYLAND KDE GNOME)
  if(OMBRIX_${desktop})
    list(APPEND linux_definitions OMBRIX_WITH_${desktop})
  endif()
endforeach()
set_source_files_properties(src/platform/linux.cpp PROPERTIES COMPILE_DEFINITIONS "${linux_definitions}")
