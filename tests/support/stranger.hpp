// A connection to a loopback port from another user of this machine (uid and
// gid 65534), for the checks that only the port's own user gets through.
// Needs root, which can become that user.
#pragma once

#include <chrono>
#include <string_view>

namespace vorn::testing {

enum class StrangerSaw {
  closed,     // the connection was closed with nothing written to it
  answered,   // at least a byte came back
  nothing,    // neither within the limit
  not_run,    // the child could not become the user or connect
};

// Connects from a child process running as the other user, sends `bytes` and
// waits up to `limit` for an answer or the close. Returns once the child ended.
StrangerSaw connect_as_stranger(int port, std::string_view bytes, std::chrono::milliseconds limit);

}  // namespace vorn::testing
