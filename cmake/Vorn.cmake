# vorn_library(<name> SOURCES ... [DEPS ...])
#   One static library per package or platform facility; DEPS makes the direction
#   of dependencies explicit, and a package can only include what it links.
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/cli)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vorn_test(<name> SOURCES ... [DEPS ...])
#   A GoogleTest executable registered with ctest as one test.
function(vorn_test name)
  if(NOT VORN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cli ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "VORN_BIN=$<TARGET_FILE:vorn>;VORN_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()
