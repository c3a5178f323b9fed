# Run at build time: writes `vorn completion <shell>` to a file, so the installed
# scripts are exactly what the built binary prints and cannot drift from it.
# cmake -DVORN=<binary> -DSHELL_NAME=<shell> -DOUTPUT=<file> -P Completion.cmake
execute_process(
  COMMAND "${VORN}" completion "${SHELL_NAME}"
  OUTPUT_FILE "${OUTPUT}.tmp"
  RESULT_VARIABLE status
  ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "vorn completion ${SHELL_NAME} failed (${status}): ${err}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
