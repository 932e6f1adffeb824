# The Windows build (MinGW-w64 toolchains, presets win32 and win64): the
# Windows desktop instead of none.cpp, OMBRIX.dll exporting ombrixText by its
# plain name, the runner's debug-output trace reader, and the tests that run
# under Wine.
if(NOT WIN32)
  return()
endif()

set(OMBRIX_PLATFORM_SOURCES src/platform/windows.cpp)
set(OMBRIX_PLATFORM_LIBRARIES user32 shell32)
set(OMBRIX_RUNNER_TRACE_SOURCES trace_windows.cpp)

# The compiler's runtime goes into every binary: a host copies OMBRIX.dll
# alone, and the programs run under Wine without MinGW's DLLs beside them.
add_link_options(-static -static-libgcc -static-libstdc++)

# GoogleTest built from Debian's sources for the cross compiler, without our
# warning flags (it is not our code).
if(OMBRIX_TESTS AND NOT TARGET GTest::gtest_main)
  get_directory_property(ombrix_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${ombrix_options}")
endif()

# Runs once the top-level targets exist. (tests/CMakeLists.txt adds the
# Windows tests of tests/windows/.)
function(ombrix_windows_targets)
  # OMBRIX.dll, no "lib" prefix; the module definition file names its one
  # export (stdcall-decorated on 32-bit, exported undecorated).
  set(def ${PROJECT_SOURCE_DIR}/src/entry/ombrix.def)
  set_target_properties(ombrix PROPERTIES PREFIX "" OUTPUT_NAME OMBRIX LINK_DEPENDS ${def})
  target_sources(ombrix PRIVATE ${def})
  target_link_options(ombrix PRIVATE -Wl,--enable-stdcall-fixup -Wl,--no-undefined)
endfunction()
cmake_language(DEFER CALL ombrix_windows_targets)
