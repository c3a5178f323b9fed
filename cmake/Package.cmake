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
# md4c is loaded on demand (platform/markdown), so dpkg-shlibdeps cannot see it
# in the binary: its dependency is read from the same place, the shlibs entry of
# the package that owns the library the build compiled against.
get_filename_component(vorn_md4c_file "${VORN_MD4C_LIBRARY}" REALPATH)
execute_process(COMMAND dpkg-query -S "${vorn_md4c_file}" OUTPUT_VARIABLE vorn_md4c_owner
                RESULT_VARIABLE vorn_md4c_rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(vorn_md4c_rc EQUAL 0)
  string(REGEX REPLACE ": .*" "" vorn_md4c_owner "${vorn_md4c_owner}")
  execute_process(COMMAND dpkg-query --control-show "${vorn_md4c_owner}" shlibs OUTPUT_VARIABLE vorn_md4c_shlibs
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "^[^ \n]+ [^ \n]+ ([^\n]+)" vorn_md4c_line "${vorn_md4c_shlibs}")
  if(CMAKE_MATCH_1)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  else()
    string(REGEX REPLACE ":.*" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${vorn_md4c_owner}")
  endif()
endif()
# The bash completion script is read only by the bash-completion package's loader.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
# The package installs one ELF file; its own tree holds no libraries.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
