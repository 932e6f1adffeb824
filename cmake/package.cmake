# Installing and packaging: where `cmake --install` puts the header, the
# libraries, the runner, its manual page and the examples; the CMake package
# (find_package(Ombrix): Ombrix::ombrix, Ombrix::ombrix_static); the
# pkg-config file ombrix.pc; on Windows the version resources of OMBRIX.dll
# and ombrix-run.exe and the ZIP package (cpack) of the build.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OMBRIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ombrix)

# Installed consumers see include/ and nothing of src/.
foreach(target ombrix ombrix_static)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
if(NOT WIN32)
  # libombrix.so.0 is what programs load; libombrix.so is for linking.
  set_target_properties(ombrix PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(ombrix_static PROPERTIES EXPORT_NAME ombrix_static)

install(TARGETS ombrix EXPORT OmbrixTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ombrix_static EXPORT OmbrixStaticTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ombrix-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/ombrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(WIN32)
  # The module definition file, for toolchains other than MinGW that make
  # their import library from it. On 32-bit Windows, callers of the __stdcall
  # ombrixText reference ombrixText@8 while OMBRIX.dll exports the plain name;
  # the linker's import library names only the plain symbol, so callers would
  # not link: there the import library is made again from a .def naming the
  # decorated symbol, which dlltool -k binds to the plain export.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(OMBRIX_IMPORT_DEF ${PROJECT_SOURCE_DIR}/cmake/ombrix-i686.def)
    add_custom_command(TARGET ombrix POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} -k -d ${OMBRIX_IMPORT_DEF} -D $<TARGET_FILE_NAME:ombrix>
              -l $<TARGET_LINKER_FILE:ombrix>
      VERBATIM)
    install(FILES ${OMBRIX_IMPORT_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME ombrix.def)
  else()
    install(FILES src/entry/ombrix.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
else()
  # The manual page carries the version of the build.
  configure_file(man/ombrix-run.1.in ${CMAKE_CURRENT_BINARY_DIR}/ombrix-run.1 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrix-run.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# On Windows the README and the examples lie at the top of the package.
if(WIN32)
  set(OMBRIX_DOC_DIR .)
else()
  set(OMBRIX_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
endif()

# KDE Plasma: the helper at the path the library starts it from, and the
# .desktop file by which KWin admits it.
if(OMBRIX_KDE)
  install(TARGETS ombrix-kde-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrix-kde-helper.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

install(FILES README.md DESTINATION ${OMBRIX_DOC_DIR})
# Ombrix's GNOME Shell extension for every user of the system (each enables
# it: see the README's GNOME section).
if(OMBRIX_GNOME)
  install(DIRECTORY gnome/ombrix@ombrix.org DESTINATION ${CMAKE_INSTALL_DATADIR}/gnome-shell/extensions)
endif()
install(DIRECTORY examples/ DESTINATION ${OMBRIX_DOC_DIR}/examples FILES_MATCHING PATTERN "*.ombrix")
install(PROGRAMS examples/host.py DESTINATION ${OMBRIX_DOC_DIR}/examples)

# The CMake package. The static library carries the platform libraries it
# needs; where those are imported targets of a find module (X11::X11,
# X11::Xtst), the consumer's side must find them again, so
# Ombrix::ombrix_static (the component "static") is there only where they are
# found, and a consumer of the shared library needs none of them.
set(OMBRIX_STATIC_NEEDS "")
foreach(library IN LISTS OMBRIX_PLATFORM_LIBRARIES)
  if(library MATCHES "^X11::")
    list(APPEND OMBRIX_STATIC_NEEDS ${library})
  endif()
endforeach()
install(EXPORT OmbrixTargets NAMESPACE Ombrix:: DESTINATION ${OMBRIX_CMAKE_DIR})
install(EXPORT OmbrixStaticTargets NAMESPACE Ombrix:: DESTINATION ${OMBRIX_CMAKE_DIR})
configure_package_config_file(cmake/OmbrixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OmbrixConfig.cmake INSTALL_DESTINATION ${OMBRIX_CMAKE_DIR})
# Before 1.0 a minor version may change what hosts rely on.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OmbrixConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OmbrixConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/OmbrixConfigVersion.cmake DESTINATION ${OMBRIX_CMAKE_DIR})

# ombrix.pc finds its prefix from where it lies, so an installed tree (or an
# unpacked package) may be moved. Platform libraries that pkg-config knows are
# listed as modules, the others as linker flags.
set(OMBRIX_PC_REQUIRES_PRIVATE "")
set(OMBRIX_PC_LIBS_PRIVATE "")
foreach(library IN LISTS OMBRIX_PLATFORM_LIBRARIES)
  if(library STREQUAL "X11::X11")
    list(APPEND OMBRIX_PC_REQUIRES_PRIVATE x11)
  elseif(library STREQUAL "X11::Xtst")
    list(APPEND OMBRIX_PC_REQUIRES_PRIVATE xtst)
  elseif(library STREQUAL "X11::Xi")
    list(APPEND OMBRIX_PC_REQUIRES_PRIVATE xi)
  elseif(library MATCHES "^X11::(.*)$")
    list(APPEND OMBRIX_PC_LIBS_PRIVATE -l${CMAKE_MATCH_1})
  elseif(TARGET ${library})
    message(WARNING "ombrix.pc: cannot express the link dependency ${library}")
  elseif(library MATCHES "^-")
    list(APPEND OMBRIX_PC_LIBS_PRIVATE ${library})
  else()
    list(APPEND OMBRIX_PC_LIBS_PRIVATE -l${library})
  endif()
endforeach()
list(JOIN OMBRIX_PC_REQUIRES_PRIVATE " " OMBRIX_PC_REQUIRES_PRIVATE)
list(JOIN OMBRIX_PC_LIBS_PRIVATE " " OMBRIX_PC_LIBS_PRIVATE)
set(OMBRIX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(OMBRIX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(OMBRIX_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(OMBRIX_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH up /prefix/${OMBRIX_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(OMBRIX_PC_PREFIX "\${pcfiledir}/${up}")
  set(OMBRIX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(OMBRIX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The library's name for -l is known once every target property is set.
configure_file(cmake/ombrix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ombrix.pc.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ombrix.pc INPUT ${CMAKE_CURRENT_BINARY_DIR}/ombrix.pc.in)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrix.pc DESTINATION ${OMBRIX_PC_DIR})

if(NOT WIN32)
  return()
endif()

# Version resources: product and version as the file's properties show them.
enable_language(RC)
function(ombrix_version_resource target type description)
  set(OMBRIX_RC_TYPE ${type})
  set(OMBRIX_RC_DESCRIPTION ${description})
  set(OMBRIX_RC_NAME ${target})
  set(OMBRIX_RC_FILE "$<TARGET_FILE_NAME:${target}>")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(cmake/version.rc.in ${rc}.in @ONLY)
  file(GENERATE OUTPUT ${rc} INPUT ${rc}.in)
  target_sources(${target} PRIVATE ${rc})
endfunction()
ombrix_version_resource(ombrix VFT_DLL "Ombrix library: drives desktop programs from script lines")
ombrix_version_resource(ombrix-run VFT_APP "Ombrix runner: runs a script file line by line")

# The Windows package: Ombrix-VERSION-win32.zip or -win64.zip, of everything
# installed above.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# The statically linked C++ runtime brings its debugging sections along.
set(CPACK_STRIP_FILES ON)
include(CPack)
