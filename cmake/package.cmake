# Installing and packaging: where `cmake --install` puts the header, the
# libraries, the runner, its manual page and the examples; the CMake package
# (find_package(Ombrix): Ombrix::ombrix, Ombrix::ombrix_static); the
# pkg-config file ombrix.pc.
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

install(TARGETS ombrix ombrix_static EXPORT OmbrixTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ombrix-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/ombrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The manual page carries the version of the build.
configure_file(man/ombrix-run.1.in ${CMAKE_CURRENT_BINARY_DIR}/ombrix-run.1 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrix-run.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/letter.ombrix DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS examples/host.py DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The CMake package. The static library carries the platform libraries it
# needs; where those are imported targets of a find module, the package
# finds them again on the consumer's side.
set(OMBRIX_PACKAGE_DEPENDENCIES "")
foreach(library IN LISTS OMBRIX_PLATFORM_LIBRARIES)
  if(library MATCHES "^X11::" AND NOT OMBRIX_PACKAGE_DEPENDENCIES MATCHES "X11")
    string(APPEND OMBRIX_PACKAGE_DEPENDENCIES "find_dependency(X11)\n")
  endif()
endforeach()
install(EXPORT OmbrixTargets NAMESPACE Ombrix:: DESTINATION ${OMBRIX_CMAKE_DIR})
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
configure_file(cmake/ombrix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ombrix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrix.pc DESTINATION ${OMBRIX_PC_DIR})
