# Installation (cmake --install) and the Debian packages (cpack -G DEB).
#
# Two packages: varnek, the headless station (varnek-run, varnek-xml, varnek-sim, the HDLC port
# component, the device rules), which needs none of the desktop's libraries, and varnek-desktop,
# VARNEK01 with its desktop entry, on top of varnek. Programs go to bin/, the HDLC port component
# to lib/varnek/, which the programs' install run-path ($ORIGIN/../lib/varnek) puts on the
# dynamic loader's search path for the component's dlopen. Included at the end of the top-level
# file so every program target exists.

include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)

set(VARNEK_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Folder of the device rules, below the install prefix")
set(VARNEK_PACKAGE_MAINTAINER "VARNEK station maintainers <varnek-maintainers@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

varnek_man_pages(
  VARNEK01 "desktop program of the VARNEK phone download station"
  varnek-run "headless VARNEK phone download station"
  varnek-xml "check, stamp and show download XML files of the VARNEK station"
  varnek-sim "virtual VARNEK station of simulated phones")

# Stripped as Debian's own binaries are: also without the compiler's .comment and the .note
# section, which strip keeps.
function(varnek_strip_comments file component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR \"objcopy of ${file} failed: \${result}\")
      endif()
    endif()" COMPONENT ${component})
endfunction()

foreach(program VARNEK01 varnek-run varnek-xml varnek-sim)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(component station)
  if(program STREQUAL VARNEK01)
    set(component desktop)
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION bin COMPONENT ${component})
  varnek_strip_comments(bin/${program} ${component})
  if(${CMAKE_BINARY_DIR}/man/${program}.1.gz IN_LIST VARNEK_MAN_PAGES)
    install(FILES ${CMAKE_BINARY_DIR}/man/${program}.1.gz DESTINATION share/man/man1
      COMPONENT ${component})
  endif()
endforeach()
if(TARGET PcomVeltraHDLCPort)
  install(TARGETS PcomVeltraHDLCPort LIBRARY DESTINATION lib/varnek COMPONENT station)
  varnek_strip_comments(lib/varnek/$<TARGET_FILE_NAME:PcomVeltraHDLCPort> station)
endif()

set(packaging ${CMAKE_SOURCE_DIR}/packaging)
install(FILES ${packaging}/udev/70-varnek.rules DESTINATION ${VARNEK_UDEV_RULES_DIR}
  COMPONENT station)
# A second copy that stays where the station check can name it in its fix.
install(FILES ${packaging}/udev/70-varnek.rules DESTINATION share/varnek COMPONENT station)
if(TARGET VARNEK01)
  install(FILES ${packaging}/desktop/varnek01.desktop DESTINATION share/applications
    COMPONENT desktop)
  install(FILES ${packaging}/desktop/varnek01.svg DESTINATION share/icons/hicolor/scalable/apps
    COMPONENT desktop)
endif()

# Documentation as Debian wants it, in each package: copyright, the changelog compressed with
# gzip -9n (no name, no time stamp, so the package builds the same every time), README.
configure_file(${packaging}/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed: ${gzip_result}")
endif()
foreach(package varnek varnek-desktop)
  set(component station)
  if(package STREQUAL varnek-desktop)
    if(NOT TARGET VARNEK01)
      continue()
    endif()
    set(component desktop)
  endif()
  install(FILES ${packaging}/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION share/doc/${package} COMPONENT ${component})
  install(FILES ${packaging}/debian/${package}.lintian-overrides
    DESTINATION share/lintian/overrides RENAME ${package} COMPONENT ${component})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/varnek COMPONENT station)

# The Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL station)
if(TARGET VARNEK01)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
set(CPACK_PACKAGE_NAME varnek)
set(CPACK_PACKAGE_VENDOR "VARNEK station")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VARNEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_STATION_PACKAGE_NAME varnek)
set(CPACK_COMPONENT_STATION_DESCRIPTION
  "multi-position phone download station\n"
  "Writes complete software loads into many phones at once, one phone per USB\n"
  "hub port. Phones in Qualcomm emergency download mode get the boot-ROM\n"
  "download and the flash programmer's streaming download, then the Android\n"
  "fastboot phase. Contains the headless station varnek-run, the download\n"
  "file tool varnek-xml, the virtual station varnek-sim, the HDLC port\n"
  "component and device rules that give the logged-in user and the group\n"
  "plugdev access to the phones. The desktop program is in varnek-desktop.")
# The runtime libraries of Debian 12 the programs and the component link. QtCore is the
# settings store's (the same file as the desktop program's); it needs no display.
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS
  "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libqt6core6 (>= 6.4), libusb-1.0-0 (>= 2:1.0.16), libudev1 (>= 183), libsodium23 (>= 1.0.18), android-libsparse (>= 1:29), libtinyxml2-9 (>= 9.0)")
set(CPACK_DEBIAN_STATION_PACKAGE_CONTROL_EXTRA ${packaging}/debian/postinst ${packaging}/debian/postrm)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME varnek-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION
  "multi-position phone download station, desktop program\n"
  "VARNEK01, the desktop program of the VARNEK station: the setting dialog\n"
  "(user mode, download file, password in manufacture mode) and the main\n"
  "window with a row per phone, its progress bar and log, and a summary of\n"
  "the run. The station itself, the HDLC port component and the device rules\n"
  "are in varnek.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS
  "varnek (= ${PROJECT_VERSION}), libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), libxcb1, libusb-1.0-0 (>= 2:1.0.16), libudev1 (>= 183), libsodium23 (>= 1.0.18), android-libsparse (>= 1:29), libtinyxml2-9 (>= 9.0)")
foreach(var CPACK_COMPONENT_STATION_DESCRIPTION CPACK_COMPONENT_DESKTOP_DESCRIPTION)
  string(REPLACE ";" "" ${var} "${${var}}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
