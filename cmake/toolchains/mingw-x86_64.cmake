# 64-bit Windows (x86_64) with Debian's MinGW-w64 cross compiler.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OMBRIX_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
