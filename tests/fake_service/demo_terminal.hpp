// A demo computer on the fake service whose remote terminals are real local
// shells on pseudo-terminals, so `vorn enter demo` can be tried by hand, timed,
// and driven by tests through the client's own pieces.
//
// It serves, under /api/computers/<slug>: the computer record (also listed in
// GET /api/computers), terminal creation (idempotent per request_id), resume
// tickets, the session list, ending a session, and the terminal WebSocket.
// Each session keeps a bounded window of its output for replay on resume.
//
// Handlers only start processes and threads, never wait: each session has a
// thread that reads its pty and reaps its shell, and each connection a thread
// that writes to the client while the WebSocket script reads from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "fake_service/fake_service.hpp"

namespace vorn::fake {

struct DemoOptions {
  std::string slug = "demo";
  // The login shell, run with -i; empty means $SHELL, else /bin/sh. A session
  // created with a command runs `/bin/sh -c <command>` instead.
  std::string shell;
  // Output kept per session for replay; older frames are dropped.
  std::size_t replay_bytes = 1 << 20;
  std::chrono::milliseconds keep_alive{5'000};
  // How long an ended session's shell may linger after its hang-up before it
  // and its process group are killed.
  std::chrono::milliseconds hangup_grace{1'000};
  // When set, every request must carry "Authorization: Bearer <api_key>": the
  // demo hands out shells, so the executable never serves them to whoever can
  // reach the loopback port.
  std::string api_key;
  // Sees every request the demo answers (the executable logs them).
  std::function<void(const Request&)> on_request;
};

// Owns the sessions. Destroying it ends them all: every shell is hung up,
// killed if it lingers, and reaped before the destructor returns. The routes
// stay registered and refuse new sessions from then on, so the service may
// outlive it.
class DemoTerminal {
 public:
  struct State;
  explicit DemoTerminal(std::shared_ptr<State> state);
  ~DemoTerminal();
  DemoTerminal(const DemoTerminal&) = delete;
  DemoTerminal& operator=(const DemoTerminal&) = delete;

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<DemoTerminal> serve_demo_terminal(FakeService& service, DemoOptions options = {});

}  // namespace vorn::fake
