# The Debian package (`make package`): what Install.cmake installs, under /usr,
# with the dependencies dpkg-shlibdeps reads from the libraries the binary
# actually links, so they follow the link instead of a hand-kept list.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vorn")
set(CPACK_PACKAGE_VERSION "${VORN_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of Vorn Computers, small persistent Linux VMs")
set(CPACK_PACKAGE_DESCRIPTION "vorn signs in to Vorn Computers, creates and manages computers, enters their
persistent terminals, runs commands, moves files, forwards ports, and talks to
the account's operator assistant, with human and --json output.")
set(CPACK_PACKAGE_CONTACT "Vorn Computers")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package installs one ELF file; its own tree holds no libraries.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
