# Writes INPUT into OUTPUT as a C++ byte array, kReference, in namespace
# vorn::help::detail. Bytes rather than a string literal: no length limit to
# meet and no delimiter that the text could contain.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
# Sixteen bytes a line, then each pair of digits as one element.
string(REGEX REPLACE "(................................)" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(content "// Generated at build time from reference.md.\n#include <cstddef>\n\nnamespace vorn::help::detail {\n\nextern const unsigned char kReference[];\nextern const std::size_t kReferenceSize;\n\nconst unsigned char kReference[] = {\n${bytes}\n};\nconst std::size_t kReferenceSize = sizeof(kReference);\n\n}  // namespace vorn::help::detail\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
