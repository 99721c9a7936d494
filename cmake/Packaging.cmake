# The Debian package, built by CPack from what `cmake --install` puts in place:
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-release -j2 && cd build-release && cpack -G DEB
# The driver library goes into the package's private folder, where the
# programs find it by a path relative to themselves (cmake/Install.cmake).
set(CPACK_PACKAGE_NAME quillferflash)
set(CPACK_PACKAGE_VENDOR "Quillfer")
set(CPACK_PACKAGE_CONTACT "Quillfer Flash Utility developers <flash-utility@quillfer.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash tool for Quillfer PCI Express I/O cards")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Reads, shows, changes and reprograms the 32 KiB flash image of Quillfer
PCI Express I/O cards, keeping the upper half of the flash intact, and
saves and loads images as raw files. A window for the bench and a
command line for scripts and production lines, with the card driver
library libnuvrax, which serves real cards through PCI sysfs and
simulated ones for training and tests.")
# Dependencies from the libraries the binaries load (dpkg-shlibdeps, from
# dpkg-dev), and adduser, whose addgroup the postinst calls for the group
# that shares the cards' state.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# libnuvrax.so.1 is private to the package (cmake/Install.cmake): no shlibs
# file offers it to other packages, and the loader's cache never lists it, so
# neither an ldconfig trigger nor maintainer scripts that call ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

# The machine's card list is the administrator's: dpkg keeps their changes on
# upgrade and leaves the file on removal (until purge). postinst makes the
# group and the state folders (cmake/Install.cmake names them), postrm removes
# them on purge, keeping journals of saves that never finished.
foreach(qf_control_file conffiles postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/${qf_control_file}.in
                 ${CMAKE_CURRENT_BINARY_DIR}/packaging/${qf_control_file} @ONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/postinst
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The copyright notice and the changelog, where Debian keeps them.
set(qf_changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${qf_changelog}
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/../packaging/changelog > ${qf_changelog}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../packaging/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(package_changelog ALL DEPENDS ${qf_changelog})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../packaging/copyright ${qf_changelog}
        DESTINATION ${QF_INSTALL_DOCDIR})

include(CPack)
