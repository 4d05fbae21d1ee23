# The Debian package, made by CPack from the install rules (`cpack -G DEB` in
# a build folder; scripts/package.sh does it all). Built with the windows it
# is "tarnwall"; built without them (-DTARNWALL_GUI=OFF) "tarnwall-headless",
# which replaces the other and is replaced by it. The dependencies are the
# shared libraries the programs link, found by dpkg-shlibdeps, and the Qt
# plugins the windows load at run time (below).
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
# dpkg-shlibdeps sees only linked libraries. The windows also load plugins:
# the SVG image and icon plugins that draw every picture (Debian 12 keeps them
# in libqt6svg6, Debian 13 in qt6-svg-plugins) and the X11 platform plugin.
# The packages that hold them on the build system are named, unless it is the
# package of Qt's Gui library, which the linked libraries bring already.
if(TARNWALL_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Gui)
  set(qt_plugins ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS})
  function(tarnwall_owner_package file result)
    execute_process(COMMAND dpkg-query -S ${file} OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
    if(failed EQUAL 0 AND owner MATCHES "^([^:, ]+)")
      set(${result} ${CMAKE_MATCH_1} PARENT_SCOPE)
    else()
      set(${result} "" PARENT_SCOPE)
    endif()
  endfunction()
  tarnwall_owner_package(${QT6_INSTALL_PREFIX}/${QT6_INSTALL_LIBS}/libQt6Gui.so.6 gui_package)
  set(plugin_packages "")
  foreach(plugin imageformats/libqsvg.so iconengines/libqsvgicon.so platforms/libqxcb.so)
    tarnwall_owner_package(${qt_plugins}/${plugin} owner)
    if(NOT owner)
      message(WARNING "${qt_plugins}/${plugin} belongs to no installed package: the Debian package will not depend on it"
                      " (scripts/install-deps.sh installs it)")
    elseif(NOT owner STREQUAL gui_package)
      list(APPEND plugin_packages ${owner})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES plugin_packages)
  string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${plugin_packages})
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
