#include "internal/command/ssh/ssh_proxy.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

namespace vorn::command {

namespace {

// A ticket closer than this to its expiry might lapse during the dial.
constexpr std::chrono::seconds kTicketMargin{5};

bool from_this_user(const TemporaryProxy::PeerOwner& owner, const net::TcpConnection& conn) {
  auto uid = owner(conn);
  return uid && *uid == ::geteuid();
}

}  // namespace

TemporaryProxy::TemporaryProxy(const api::Client& client, std::string computer, int remote_port,
                               ProxyBridgeOptions options, PeerOwner peer_owner)
    : client_(client),
      computer_(std::move(computer)),
      remote_port_(remote_port),
      options_(options),
      peer_owner_(std::move(peer_owner)),
      ctx_(Context::background().with_cancel()) {}

Result<std::unique_ptr<TemporaryProxy>> TemporaryProxy::start(const Context& ctx, const api::Client& client,
                                                             std::string computer, int remote_port,
                                                             ProxyBridgeOptions options, PeerOwner peer_owner) {
  auto ticket = create_proxy_ticket(ctx, client, computer, remote_port);
  if (!ticket) return fail(ticket.error());
  auto listener = net::TcpListener::listen_loopback(0);
  if (!listener) return fail(listener.error());
  std::unique_ptr<TemporaryProxy> proxy(
      new TemporaryProxy(client, std::move(computer), remote_port, options, std::move(peer_owner)));
  proxy->listener_ = std::move(*listener);
  proxy->port_ = proxy->listener_->port();
  proxy->first_ticket_ = std::move(*ticket);
  try {
    proxy->accept_ = std::thread([p = proxy.get()] { p->accept_loop(); });
  } catch (...) {
    return fail("cannot start the temporary proxy's accept task");
  }
  return proxy;
}

TemporaryProxy::~TemporaryProxy() { (void)close(); }

void TemporaryProxy::accept_loop() {
  bool first = true;
  for (;;) {
    auto accepted = listener_->accept(ctx_);
    if (!accepted) return;  // closed, broken, or the proxy's context ended
    std::shared_ptr<net::TcpConnection> conn = std::move(*accepted);
    // Every connection that is meant for this port comes from our own ssh;
    // another user of this machine, or a peer whose owner cannot be found,
    // is let go before it can take a ticket.
    if (!from_this_user(peer_owner_, *conn)) {
      conn->shutdown();
      continue;
    }
    // The start ticket goes to exactly one connection; later ones ask their own.
    ProxyTicket ticket = first ? std::move(first_ticket_) : ProxyTicket{};
    first = false;

    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      connections_.insert(conn);
    }
    // close() joins this loop before the handlers, so none starts after it looked.
    if (!handlers_.start([this, conn, ticket = std::move(ticket)]() mutable { handle(std::move(conn), std::move(ticket)); })) {
      // Without a handler the connection is dropped, as a failed ticket drops it.
      std::lock_guard lock(mu_);
      connections_.erase(conn);
    }
  }
}

void TemporaryProxy::handle(std::shared_ptr<net::TcpConnection> conn, ProxyTicket ticket) {
  const auto now = std::chrono::system_clock::now();
  bool usable = !ticket.address.empty() && ticket.expires_at - now >= kTicketMargin;
  if (!usable) {
    auto fresh = create_proxy_ticket(ctx_, client_, computer_, remote_port_);
    // A connection without a ticket is dropped; ssh reports the drop itself.
    if (fresh) {
      ticket = std::move(*fresh);
      usable = true;
    }
  }
  if (usable) {
    // Per connection, and read by nobody: the command's outcome is ssh's.
    ProxyDiagnostics diagnostics;
    bridge_proxy_websocket(ctx_, ticket.address, *conn, diagnostics, options_);
  }
  conn->shutdown();
  std::lock_guard lock(mu_);
  connections_.erase(conn);
}

Status TemporaryProxy::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return close_result_;
    closed_ = true;
  }
  ctx_.cancel();
  listener_->shutdown();
  if (accept_.joinable()) accept_.join();
  {
    std::lock_guard lock(mu_);
    // Shut down, not closed: a handler may still be reading; each closes its
    // own connection when it lets go of it.
    for (const auto& conn : connections_) conn->shutdown();
  }
  handlers_.join_all();
  close_result_ = listener_->close();
  return close_result_;
}

}  // namespace vorn::command
