# Benchmarks (bench/): the library's own cost per line on a desktop that does
# nothing, and the programs of the end-to-end typing measure that
# scripts/bench runs on a virtual X server (Linux build) and under Wine
# (Windows build).
option(OMBRIX_BENCH "Build the benchmarks" OFF)

if(OMBRIX_BENCH AND WIN32)
  # A window with an edit control that reports the text it receives.
  add_executable(ombrix-bench-edit bench/edit_receiver.c)
  # The floor: the same key events through keybd_event, with no work in between.
  add_executable(ombrix-bench-keybd bench/keybd_floor.cpp)
  target_link_libraries(ombrix-bench-keybd PRIVATE ombrix_static)
  set_target_properties(ombrix-bench-edit ombrix-bench-keybd
    PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
elseif(OMBRIX_BENCH)
  find_package(benchmark REQUIRED)
  find_package(X11 REQUIRED)

  add_executable(ombrix-bench-library bench/library.cpp)
  target_link_libraries(ombrix-bench-library PRIVATE ombrix_static benchmark::benchmark)

  # A real X client that reports the text it receives.
  add_executable(ombrix-bench-receiver bench/receiver.cpp)
  target_link_libraries(ombrix-bench-receiver PRIVATE X11::X11)

  # The floor: the same key events through XTest, with no work in between.
  add_executable(ombrix-bench-xtest bench/xtest.cpp)
  target_link_libraries(ombrix-bench-xtest PRIVATE X11::X11 X11::Xtst)

  set_target_properties(ombrix-bench-library ombrix-bench-receiver ombrix-bench-xtest
    PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

# The Wayland typing measure (bench/wayland.py): the Wayland tests' receiving
# client, and the floor: the library's virtual-keyboard requests in a loop.
set(OMBRIX_XDG_SHELL_XML /usr/share/wayland-protocols/stable/xdg-shell/xdg-shell.xml)
if(OMBRIX_BENCH AND OMBRIX_WAYLAND AND EXISTS ${OMBRIX_XDG_SHELL_XML})
  ombrix_wayland_protocol(${OMBRIX_XDG_SHELL_XML} ${CMAKE_BINARY_DIR}/bench/protocols
                          xdg_header xdg_code)
  add_executable(ombrix-bench-wlreceiver tests/wayland/client.cpp ${xdg_code} ${xdg_header})
  target_include_directories(ombrix-bench-wlreceiver PRIVATE ${CMAKE_BINARY_DIR}/bench/protocols)
  add_executable(ombrix-bench-wlfloor bench/wayland_floor.cpp
    ${OMBRIX_PROTOCOL_DIR}/virtual-keyboard-unstable-v1-protocol.c
    ${OMBRIX_PROTOCOL_DIR}/virtual-keyboard-unstable-v1-client-protocol.h)
  target_include_directories(ombrix-bench-wlfloor PRIVATE ${OMBRIX_PROTOCOL_DIR})
  foreach(target ombrix-bench-wlreceiver ombrix-bench-wlfloor)
    target_link_libraries(${target} PRIVATE PkgConfig::WAYLAND_CLIENT PkgConfig::XKBCOMMON)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endforeach()
endif()
