# The Debian package, made by CPack from the install rules (`cpack -G DEB` in
# a build folder; scripts/package.sh does it all). Built with the windows it
# is "tarnwall"; built without them (-DTARNWALL_GUI=OFF) "tarnwall-headless",
# which replaces the other and is replaced by it. The dependencies are the
# shared libraries the programs link, found by dpkg-shlibdeps.
set(TARNWALL_MAINTAINER "Tarnwall developers <tarnwall@example.org>"
    CACHE STRING "The package's Maintainer field")

if(TARNWALL_GUI)
  set(CPACK_PACKAGE_NAME tarnwall)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS tarnwall-headless)
  set(CPACK_DEBIAN_PACKAGE_REPLACES tarnwall-headless)
  set(summary "resident backup of folders on a schedule or on change")
else()
  set(CPACK_PACKAGE_NAME tarnwall-headless)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS tarnwall)
  set(CPACK_DEBIAN_PACKAGE_REPLACES tarnwall)
  set(summary "resident backup of folders on a schedule or on change (no windows)")
endif()
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARNWALL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${summary}")
# CPack puts the summary first and indents the rest as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tarnwall copies chosen folders to local disks, removable media, network
shares and FTP servers, as a mirror tree or an incrementally updated ZIP
archive, on a schedule or whenever the source folders change, and records
every run in an activity log.

It runs with a tray icon and windows on the desktop, or without windows as
a systemd user service, from a systemd timer or from cron.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Directories 0755 and files 0644/0755 whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
include(CPack)
