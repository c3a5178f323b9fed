# What `make install` and the Debian package put on a machine: the binary, the
# completion scripts the binary itself prints, and the documents. Nothing built
# for tests (vorn-fake-service, the test programs) has an install rule.
include(GNUInstallDirs)

# `cmake --install` and cpack install what is built and build nothing: the
# Makefile builds only the installed targets first, so installing or packaging
# never compiles the test suite.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(VORN_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  CACHE STRING "Where the bash completion script is installed, relative to the prefix")
set(VORN_ZSH_COMPLETION_DIR ""
  CACHE STRING "Where the zsh completion script is installed, relative to the prefix (empty: by prefix)")
set(VORN_FISH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d"
  CACHE STRING "Where the fish completion script is installed, relative to the prefix")

set(vorn_completion_dir "${CMAKE_BINARY_DIR}/completions")
# Each shell's file name is the one its loader looks up for the command `vorn`.
set(vorn_completion_bash "${vorn_completion_dir}/vorn")
set(vorn_completion_zsh "${vorn_completion_dir}/_vorn")
set(vorn_completion_fish "${vorn_completion_dir}/vorn.fish")

set(vorn_completion_files "")
foreach(shell bash zsh fish)
  set(out "${vorn_completion_${shell}}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${vorn_completion_dir}"
    COMMAND ${CMAKE_COMMAND} -DVORN=$<TARGET_FILE:vorn> -DSHELL_NAME=${shell} -DOUTPUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/Completion.cmake
    DEPENDS vorn ${PROJECT_SOURCE_DIR}/cmake/Completion.cmake
    COMMENT "Writing the ${shell} completion script"
    VERBATIM)
  list(APPEND vorn_completion_files "${out}")
endforeach()
add_custom_target(vorn_completions ALL DEPENDS ${vorn_completion_files})

install(TARGETS vorn RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${vorn_completion_bash}" DESTINATION "${VORN_BASH_COMPLETION_DIR}")
# zsh's place depends on the prefix given at install time (cmake --install
# --prefix, or the package's /usr), not the one configured: Debian's zsh searches
# vendor-completions for the system's packages, and site-functions only under
# /usr/local.
install(CODE "
  set(vorn_zsh_dir \"${VORN_ZSH_COMPLETION_DIR}\")
  if(vorn_zsh_dir STREQUAL \"\" AND CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(vorn_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
  elseif(vorn_zsh_dir STREQUAL \"\")
    set(vorn_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${vorn_zsh_dir}\" TYPE FILE FILES \"${vorn_completion_zsh}\")
")
install(FILES "${vorn_completion_fish}" DESTINATION "${VORN_FISH_COMPLETION_DIR}")

# The installed README is the user's page, not the developer's one at the top of
# the tree: someone who installed vorn has no source tree, build or tests.
install(FILES "${PROJECT_SOURCE_DIR}/docs/user/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
set(vorn_docs "")
foreach(licence LICENSE LICENSE.md LICENCE COPYING)
  if(EXISTS "${PROJECT_SOURCE_DIR}/${licence}")
    list(APPEND vorn_docs "${PROJECT_SOURCE_DIR}/${licence}")
  endif()
endforeach()
if(vorn_docs)
  install(FILES ${vorn_docs} DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
