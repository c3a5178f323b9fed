// The root command tree, built fresh for every dispatch.
#pragma once

#include <memory>
#include <optional>

#include "internal/command/dependencies.hpp"
#include "internal/command/top_level.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"

namespace vorn::app {

// The first failure met while writing a help page; the dispatch reports it after
// the tree has run.
struct HelpState {
  std::optional<Error> err;
  void record(const Status& st) {
    if (!st && !err) err = st.error();
  }
};

struct Root {
  std::unique_ptr<cli::Command> command;
  std::shared_ptr<HelpState> help;
};

Root new_root(bool json_default, const command::Dependencies& deps,
              command::Registration registration = command::Registration::Built);

}  // namespace vorn::app
