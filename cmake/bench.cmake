# Benchmarks (bench/): the library's own cost per line on a desktop that does
# nothing, and the programs of the end-to-end typing measure that
# scripts/bench runs on a virtual X server and under Wine.
option(OMBRIX_BENCH "Build the benchmarks" OFF)

if(OMBRIX_BENCH AND NOT WIN32)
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
