// The temporary proxy of `ssh`: a loopback listener whose every connection is
// bridged to one port of a computer through a proxy ticket of its own. Only
// connections whose other end belongs to this process's user are taken; any
// other is closed at once, before it has a ticket.
//
// It lives only inside the command. Its context comes from a background
// context, not the command's, so its bridges end only through close(), which
// cancels that context (ending any ticket request or dial in progress), shuts
// down every connection and joins the accept task and every handler: nothing
// of it runs once close() has returned.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/command/proxy/proxy_bridge.hpp"
#include "internal/command/proxy/proxy_ticket.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/core/task_group.hpp"
#include "platform/net/http_server.hpp"
#include "platform/net/tcp.hpp"

namespace vorn::command {

class TemporaryProxy {
 public:
  // The user that owns the other end of an accepted connection; none when it
  // cannot be found, which admits nobody.
  using PeerOwner = std::function<std::optional<uid_t>(const net::TcpConnection&)>;

  // A ticket first, under the command's context, then the listener on
  // 127.0.0.1 at a port the system chooses; either failure is returned and
  // leaves nothing behind.
  static Result<std::unique_ptr<TemporaryProxy>> start(const Context& ctx, const api::Client& client,
                                                       std::string computer, int remote_port,
                                                       ProxyBridgeOptions options = {},
                                                       PeerOwner peer_owner = net::loopback_peer_uid);
  ~TemporaryProxy();  // close()
  TemporaryProxy(const TemporaryProxy&) = delete;
  TemporaryProxy& operator=(const TemporaryProxy&) = delete;

  int port() const { return port_; }

  // Ends everything and returns the listener's close failure, if any. A
  // listener that had already failed is no failure. Idempotent.
  Status close();

  // Test seam: makes the listener fail as a broken one would, ending the
  // accept task.
  void break_listener_for_testing() { listener_->shutdown(); }

 private:
  TemporaryProxy(const api::Client& client, std::string computer, int remote_port, ProxyBridgeOptions options,
                 PeerOwner peer_owner);
  void accept_loop();
  void handle(std::shared_ptr<net::TcpConnection> conn, ProxyTicket ticket);

  const api::Client client_;
  const std::string computer_;
  const int remote_port_;
  const ProxyBridgeOptions options_;
  const PeerOwner peer_owner_;
  const Context ctx_;
  std::unique_ptr<net::TcpListener> listener_;
  int port_ = 0;
  ProxyTicket first_ticket_;  // the accept task's alone once started
  std::thread accept_;

  std::mutex mu_;
  std::set<std::shared_ptr<net::TcpConnection>> connections_;
  bool closed_ = false;
  Status close_result_;
  // Last, so its tasks are over before the members they use go.
  TaskGroup handlers_;
};

}  // namespace vorn::command
