# The Linux desktop on GNOME Shell: the GNOME backend (libdbus-1 and
# xkbcommon, found with pkg-config), beside the Wayland one that it goes
# with, and the files of Ombrix's GNOME Shell extension, which `cmake
# --install` puts in the system's extensions folder and ombrix-run carries
# inside itself for --install-gnome-extension.
if(WIN32 OR NOT OMBRIX_WAYLAND)
  return()
endif()

pkg_check_modules(DBUS IMPORTED_TARGET dbus-1)
if(NOT DBUS_FOUND)
  message(WARNING "libdbus-1 not found (Debian: libdbus-1-dev): this build has no GNOME desktop")
  return()
endif()

set(OMBRIX_GNOME ON)
set(OMBRIX_GNOME_EXTENSION_DIR "${CMAKE_CURRENT_SOURCE_DIR}/gnome/ombrix@ombrix.org")
list(APPEND OMBRIX_LINUX_SOURCES src/platform/gnome.cpp)
set_source_files_properties(src/platform/gnome.cpp PROPERTIES
  INCLUDE_DIRECTORIES "${DBUS_INCLUDE_DIRS};${XKBCOMMON_INCLUDE_DIRS}")
list(APPEND OMBRIX_PLATFORM_LIBRARIES ${DBUS_LIBRARIES})

# The extension's files inside ombrix-run, for --install-gnome-extension.
file(READ "${OMBRIX_GNOME_EXTENSION_DIR}/metadata.json" OMBRIX_GNOME_METADATA)
file(READ "${OMBRIX_GNOME_EXTENSION_DIR}/extension.js" OMBRIX_GNOME_SCRIPT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${OMBRIX_GNOME_EXTENSION_DIR}/metadata.json" "${OMBRIX_GNOME_EXTENSION_DIR}/extension.js")
configure_file(runner/gnome_extension.h.in "${CMAKE_CURRENT_BINARY_DIR}/generated/gnome_extension.h" @ONLY)
