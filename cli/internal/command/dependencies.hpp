// What every command builder receives: the streams, their console flags and the
// environment snapshot. Actions read streams and environment only from here.
#pragma once

#include "platform/core/env.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {

struct Dependencies {
  io::Reader* in = nullptr;
  io::Writer* out = nullptr;
  io::Writer* err = nullptr;
  bool input_tty = false;
  bool output_tty = false;
  bool error_tty = false;
  Env env;
};

}  // namespace vorn::command
