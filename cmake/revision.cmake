# Writes the source revision into OUTPUT, touching it only when it changes, so an
# unchanged tree rebuilds nothing. A tree with uncommitted changes, or no git,
# gives a development form that is not a released build.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE rev RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  set(rev "development")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changes RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc2 EQUAL 0 OR NOT changes STREQUAL "")
    set(rev "${rev}-dirty")
  endif()
endif()
set(content "// Generated at build time.\nnamespace vorn::buildinfo::detail {\nextern const char kRevision[];\nconst char kRevision[] = \"${rev}\";\n}  // namespace vorn::buildinfo::detail\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
