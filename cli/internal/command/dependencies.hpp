// What every command builder receives: the streams, their console flags and the
// environment snapshot. Actions read streams and environment only from here.
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>

#include "platform/core/env.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {

// The environment snapshot, shared instead of copied: every action's closure
// holds Dependencies of its own, and the map copied into each of the tree's
// hundreds of closures cost more than building the rest of the tree, at every
// start. Read-only; a changed environment is a new snapshot.
class SharedEnv {
 public:
  SharedEnv() = default;
  SharedEnv(Env env) : env_(std::make_shared<const Env>(std::move(env))) {}
  SharedEnv(std::initializer_list<Env::value_type> entries) : SharedEnv(Env(entries)) {}

  const Env& get() const {
    static const Env empty;
    return env_ ? *env_ : empty;
  }
  operator const Env&() const { return get(); }

 private:
  std::shared_ptr<const Env> env_;
};

struct Dependencies {
  io::Reader* in = nullptr;
  io::Writer* out = nullptr;
  io::Writer* err = nullptr;
  bool input_tty = false;
  bool output_tty = false;
  bool error_tty = false;
  SharedEnv env;
};

}  // namespace vorn::command
