# What both MinGW-w64 toolchain files share: Debian's cross compilers named
# by OMBRIX_MINGW_TRIPLET, in their POSIX thread flavour (GoogleTest needs
# std::mutex, which the win32 flavour of GCC 12 lacks; the runtime is linked
# statically, so no thread DLL comes along), the cross sysroot for find_*,
# and Wine to run the built programs (CTest runs the tests through it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${OMBRIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OMBRIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OMBRIX_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OMBRIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(OMBRIX_WINE wine)
if(OMBRIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OMBRIX_WINE})
endif()
