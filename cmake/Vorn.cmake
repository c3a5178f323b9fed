# vorn_library(<name> SOURCES ... [DEPS ...])
#   One static library per package or platform facility; DEPS makes the direction
#   of dependencies explicit, and a package can only include what it links.
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/cli)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Every test program, and each case registered alone, is stopped after this
# many seconds, so a hang fails by its name in minutes instead of running into
# CI's limit for the whole job. The slowest program (vorn_command_test) takes
# under a minute under ASan + UBSan with ctest -j 2 on two cores; this leaves
# room for a machine several times slower.
set(VORN_TEST_TIMEOUT 600)

# vorn_test(<name> SOURCES ... [DEPS ...] [ALONE <Suite.Test> ...])
#   A GoogleTest executable registered with ctest as one test. A test that skips
#   itself where the machine cannot run it (root-only checks, a tool that is not
#   installed) is named after ALONE: it is registered on its own as
#   <name>.<Suite.Test>, which ctest reports as skipped when GoogleTest skipped
#   it, and the executable's own entry leaves it out. A name that matches no test
#   fails, so none is lost; the executable's entry stays when every case is
#   alone, so a case added later without being named still runs. Each name is
#   a whole name, not a pattern: ctest counts a skip before a failure, so a
#   skipped case run beside a failing one would hide the failure.
function(vorn_test name)
  if(NOT VORN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ALONE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cli ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(environment "VORN_BIN=$<TARGET_FILE:vorn>;VORN_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
  if(ARG_ALONE)
    list(JOIN ARG_ALONE ":" alone)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${alone})
    foreach(test IN LISTS ARG_ALONE)
      if(NOT test MATCHES "^[A-Za-z0-9_/]+\\.[A-Za-z0-9_/]+$")
        message(FATAL_ERROR "vorn_test(${name}): ALONE takes whole test names, not patterns: ${test}")
      endif()
      add_test(NAME ${name}.${test} COMMAND ${name} --gtest_filter=${test})
      set_tests_properties(${name}.${test} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${VORN_TEST_TIMEOUT}
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" FAIL_REGULAR_EXPRESSION "Running 0 tests")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${VORN_TEST_TIMEOUT})
endfunction()
