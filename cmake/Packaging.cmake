# Installation (cmake --install) and the Debian package (cpack -G DEB).
#
# Programs go to bin/, the HDLC port component to lib/varnek/, which the programs' install
# run-path ($ORIGIN/../lib/varnek) puts on the dynamic loader's search path for the component's
# dlopen. Included at the end of the top-level file so every program target exists.

set(VARNEK_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Folder of the device rules, below the install prefix")
set(VARNEK_PACKAGE_MAINTAINER "VARNEK station maintainers <varnek-maintainers@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

foreach(program VARNEK01 varnek-run varnek-xml varnek-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
if(TARGET PcomVeltraHDLCPort)
  install(TARGETS PcomVeltraHDLCPort LIBRARY DESTINATION lib/varnek)
endif()

set(packaging ${CMAKE_SOURCE_DIR}/packaging)
install(FILES ${packaging}/udev/70-varnek.rules DESTINATION ${VARNEK_UDEV_RULES_DIR})
# A second copy that stays where the station check can name it in its fix.
install(FILES ${packaging}/udev/70-varnek.rules DESTINATION share/varnek)
if(TARGET VARNEK01)
  install(FILES ${packaging}/desktop/varnek01.desktop DESTINATION share/applications)
  install(FILES ${packaging}/desktop/varnek01.svg DESTINATION share/icons/hicolor/scalable/apps)
endif()

# Documentation as Debian wants it: README, copyright, and the changelog compressed with
# gzip -9n (no name, no time stamp, so the package builds the same every time).
configure_file(${packaging}/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed: ${gzip_result}")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${packaging}/debian/copyright
  ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION share/doc/varnek)
install(FILES ${packaging}/debian/lintian-overrides
  DESTINATION share/lintian/overrides RENAME varnek)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnek)
set(CPACK_PACKAGE_VENDOR "VARNEK station")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VARNEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multi-position phone download station")
set(CPACK_PACKAGE_DESCRIPTION
  "Writes complete software loads into many phones at once, one phone per USB\n"
  "hub port. Phones in Qualcomm emergency download mode get the boot-ROM\n"
  "download and the flash programmer's streaming download, then the Android\n"
  "fastboot phase. Contains the desktop program VARNEK01, the headless station\n"
  "varnek-run, the download file tool varnek-xml, the virtual station varnek-sim,\n"
  "the HDLC port component and device rules that give the logged-in user and\n"
  "the group plugdev access to the phones.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries of Debian 12 the programs and the component link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), libxcb1, libusb-1.0-0 (>= 2:1.0.16), libudev1 (>= 183), libsodium23 (>= 1.0.18), android-libsparse (>= 1:29), libtinyxml2-9 (>= 9.0)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging}/debian/postinst ${packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
