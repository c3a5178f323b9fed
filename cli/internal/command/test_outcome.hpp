// What a command run in-process left behind, for the tests of every family.
#pragma once

#include <string>

namespace vorn::command::testing {

struct Outcome {
  int status = 0;
  std::string out, err;
};

}  // namespace vorn::command::testing
