# Hardening: the test that no allocation happens inside ombrixText, and the
# libFuzzer targets with their coverage builds (OMBRIX_FUZZ, clang only).
# The sanitizer build itself is the asan preset: it sets the compiler flags
# for every target.

# The no-heap guarantee: a test executable of its own that counts every
# allocation while a long script runs on the simulated desktop. (It replaces
# glibc's allocator, so not in the Windows build.)
if(OMBRIX_TESTS AND NOT WIN32)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(no_heap_test tests/no_heap_test.cpp)
  target_link_libraries(no_heap_test PRIVATE ombrix_static GTest::gtest)
  gtest_discover_tests(no_heap_test DISCOVERY_MODE PRE_TEST)
endif()

option(OMBRIX_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(OMBRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OMBRIX_FUZZ needs clang (use the fuzz preset)")
  endif()
  set(OMBRIX_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer -g)
  # The library once more, instrumented for coverage and the sanitizers.
  add_library(ombrix_fuzz_objects OBJECT ${OMBRIX_CORE_SOURCES} src/platform/none.cpp)
  target_include_directories(ombrix_fuzz_objects PUBLIC include src)
  target_compile_options(ombrix_fuzz_objects PRIVATE ${OMBRIX_LIBRARY_FLAGS} ${OMBRIX_FUZZ_FLAGS})

  add_executable(ombrix_line_fuzzer fuzz/line_fuzzer.cpp $<TARGET_OBJECTS:ombrix_fuzz_objects>)
  target_include_directories(ombrix_line_fuzzer PRIVATE include src)
  target_compile_options(ombrix_line_fuzzer PRIVATE ${OMBRIX_FUZZ_FLAGS})
  target_link_options(ombrix_line_fuzzer PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)

  # The argument splitter of the X11 desktop's OPEN, where this build has it.
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/platform/posix_launcher.cpp)
    add_executable(ombrix_cmdline_fuzzer fuzz/cmdline_fuzzer.cpp src/platform/posix_launcher.cpp)
    target_include_directories(ombrix_cmdline_fuzzer PRIVATE src)
    target_compile_options(ombrix_cmdline_fuzzer PRIVATE ${OMBRIX_FUZZ_FLAGS})
    target_link_options(ombrix_cmdline_fuzzer PRIVATE
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  endif()

  # The targets once more with source-based coverage and no sanitizer, to
  # replay the corpora through and measure what the fuzzing reached.
  set(OMBRIX_COVERAGE_FLAGS -fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer)
  add_executable(ombrix_line_fuzzer_coverage fuzz/line_fuzzer.cpp ${OMBRIX_CORE_SOURCES}
                                             src/platform/none.cpp)
  if(TARGET ombrix_cmdline_fuzzer)
    add_executable(ombrix_cmdline_fuzzer_coverage fuzz/cmdline_fuzzer.cpp src/platform/posix_launcher.cpp)
  endif()
  foreach(t ombrix_line_fuzzer_coverage ombrix_cmdline_fuzzer_coverage)
    if(TARGET ${t})
      target_include_directories(${t} PRIVATE include src)
      target_compile_options(${t} PRIVATE ${OMBRIX_COVERAGE_FLAGS})
      target_link_options(${t} PRIVATE ${OMBRIX_COVERAGE_FLAGS})
    endif()
  endforeach()
endif()
