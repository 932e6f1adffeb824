# The Linux desktops on Wayland: the wlroots backend (libwayland-client and
# xkbcommon, found with pkg-config), and the KDE one where Debian's
# plasma-wayland-protocols is there, with the client code of the protocols
# they speak generated at build time by wayland-scanner. linux.cmake adds
# what the Linux desktops share and the choice among them. Without
# libwayland the build has X11 only.
if(WIN32)
  return()
endif()

find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(WAYLAND_CLIENT IMPORTED_TARGET wayland-client)
  pkg_check_modules(XKBCOMMON IMPORTED_TARGET xkbcommon)
endif()
find_program(WAYLAND_SCANNER wayland-scanner)

# ombrix_wayland_protocol(XML OUTDIR HEADER_VAR CODE_VAR): the client header
# and the private code of the protocol described in XML, made in OUTDIR.
function(ombrix_wayland_protocol xml outdir header_var code_var)
  get_filename_component(base "${xml}" NAME_WE)
  set(header "${outdir}/${base}-client-protocol.h")
  set(code "${outdir}/${base}-protocol.c")
  add_custom_command(OUTPUT "${header}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND "${WAYLAND_SCANNER}" client-header "${xml}" "${header}"
    DEPENDS "${xml}" VERBATIM)
  add_custom_command(OUTPUT "${code}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND "${WAYLAND_SCANNER}" private-code "${xml}" "${code}"
    DEPENDS "${xml}" VERBATIM)
  set(${header_var} "${header}" PARENT_SCOPE)
  set(${code_var} "${code}" PARENT_SCOPE)
endfunction()

if(NOT (WAYLAND_CLIENT_FOUND AND XKBCOMMON_FOUND AND WAYLAND_SCANNER))
  message(WARNING "libwayland-client, xkbcommon or wayland-scanner not found (Debian: "
                  "libwayland-dev libwayland-bin libxkbcommon-dev): this build has no Wayland desktop")
  return()
endif()

set(OMBRIX_WAYLAND ON)
set(OMBRIX_PROTOCOL_DIR "${CMAKE_CURRENT_BINARY_DIR}/protocols")
set(protocol_files)
foreach(name virtual-keyboard-unstable-v1 wlr-foreign-toplevel-management-unstable-v1)
  ombrix_wayland_protocol("${CMAKE_CURRENT_SOURCE_DIR}/protocols/${name}.xml"
                          "${OMBRIX_PROTOCOL_DIR}" header code)
  list(APPEND protocol_files "${header}" "${code}")
endforeach()

list(APPEND OMBRIX_LINUX_SOURCES src/platform/wayland.cpp)
# wayland.cpp includes the generated code itself (see its end), so that the
# library's objects stay one C++ target.
set_source_files_properties(src/platform/wayland.cpp PROPERTIES
  INCLUDE_DIRECTORIES "${OMBRIX_PROTOCOL_DIR};${WAYLAND_CLIENT_INCLUDE_DIRS};${XKBCOMMON_INCLUDE_DIRS}"
  OBJECT_DEPENDS "${protocol_files}")
# Plain library names: the installed CMake package and ombrix.pc carry them
# as -l flags.
list(APPEND OMBRIX_PLATFORM_LIBRARIES ${WAYLAND_CLIENT_LIBRARIES} ${XKBCOMMON_LIBRARIES})

# KDE Plasma: the KDE desktop (src/platform/kde.cpp) and its helper program
# ombrix-kde-helper, which KWin admits to fake input and window management
# by the .desktop file naming it. The protocols come from Debian's
# plasma-wayland-protocols; without them the build has no KDE desktop.
find_package(PlasmaWaylandProtocols QUIET)
find_path(OMBRIX_PLASMA_PROTOCOLS_DIR fake-input.xml
  HINTS ${PLASMA_WAYLAND_PROTOCOLS_DIR} PATHS /usr/share/plasma-wayland-protocols)
if(NOT OMBRIX_PLASMA_PROTOCOLS_DIR)
  message(WARNING "plasma-wayland-protocols not found (Debian: plasma-wayland-protocols): "
                  "this build has no KDE desktop")
  return()
endif()
set(OMBRIX_KDE ON)
include(GNUInstallDirs)
set(OMBRIX_KDE_HELPER_PATH "${CMAKE_INSTALL_FULL_LIBEXECDIR}/ombrix-kde-helper")
set(kde_protocol_files)
foreach(name fake-input plasma-window-management)
  ombrix_wayland_protocol("${OMBRIX_PLASMA_PROTOCOLS_DIR}/${name}.xml" "${OMBRIX_PROTOCOL_DIR}"
                          header code)
  list(APPEND kde_protocol_files "${header}" "${code}")
endforeach()
list(APPEND OMBRIX_LINUX_SOURCES src/platform/kde.cpp)
set_source_files_properties(src/platform/kde.cpp PROPERTIES
  INCLUDE_DIRECTORIES "${XKBCOMMON_INCLUDE_DIRS}"
  COMPILE_DEFINITIONS "OMBRIX_KDE_HELPER_PATH=\"${OMBRIX_KDE_HELPER_PATH}\"")
# The helper is an ordinary program: it links libwayland-client alone.
# (Made in the top-level CMakeLists.txt, after the library.)
set(OMBRIX_KDE_HELPER_SOURCES helper/kde_helper.cpp ${kde_protocol_files})
