/*
 * Implements the bridge of one accepted proxy connection and the diagnostics record that all
 * connections share. bridge_proxy counts the connection, asks the API for a ticket and passes the
 * ticket's address to bridge_proxy_websocket. That function dials the WebSocket, splices bytes
 * both ways and feeds the byte counters through the splice hooks. Every failure goes into
 * ProxyDiagnostics::fail with the address's query values redacted, and nothing is returned to the
 * caller. The target status sits under one mutex and the last error under a shared mutex, while
 * the counters are atomics that many bridge threads update.
 */
#include "internal/command/proxy/proxy_bridge.hpp"

#include <cstdio>
#include <ctime>
#include <utility>

#include "internal/command/proxy/proxy_ticket.hpp"
#include "internal/command/terminal/terminal_ticket.hpp"
#include "platform/net/splice.hpp"

namespace vorn::command {

ProxyDiagnostics::ProxyDiagnostics() : target_status_("untested") {}

std::string ProxyDiagnostics::target_status() const {
  std::lock_guard lock(status_mu_);
  return target_status_;
}

void ProxyDiagnostics::set_target_status(std::string_view status) {
  std::lock_guard lock(status_mu_);
  target_status_ = std::string(status);
}

// The status is set under its own lock before the message and time are stored under the other
// lock, so the two are not updated as one step.
void ProxyDiagnostics::fail(std::string message) {
  set_target_status("failed");
  std::unique_lock lock(failure_mu_);
  last_error_ = std::move(message);
  last_error_at_ = rfc3339_nano(std::chrono::system_clock::now());
}

// Copies the message and time under a shared lock, so they come out as a matching pair and several
// readers can proceed at once.
ProxyDiagnostics::LastError ProxyDiagnostics::last_error() const {
  std::shared_lock lock(failure_mu_);
  return {last_error_, last_error_at_};
}

// Formats the whole seconds in UTC with strftime and prints the nanosecond remainder as nine
// digits with trailing zeros stripped. For example, 120 ms gives ".120000000", then ".12", and 7
// ns gives ".000000007". A zero remainder adds no fraction.
std::string rfc3339_nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rounds toward negative infinity, so even a time before the epoch leaves a remainder from
  // 0 to 999999999.
  auto secs = floor<seconds>(ns);
  long long fraction = (ns - secs).count();
  std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (fraction > 0) {
    char digits[32];
    std::snprintf(digits, sizeof digits, ".%09lld", fraction);
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// Returns the span from the first to the last byte outside the four blanks, inclusive, or "" when
// every byte is a blank.
std::string bytes_trim_space(std::string_view bytes) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = bytes.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = bytes.find_last_not_of(kSpace);
  return std::string(bytes.substr(first, last - first + 1));
}

// A WriteAfterClose or a close frame with code 1000 counts as an orderly end even when wrapped
// inside another error; every other error is unexpected.
bool unexpected_proxy_remote_error(const vorn::Error& err) {
  if (err.is<net::WriteAfterClose>()) return false;
  if (const auto* close = err.find<net::CloseFrame>(); close != nullptr && close->code == 1000) return false;
  return true;
}

void bridge_proxy_websocket(const Context& ctx, std::string_view address, net::TcpConnection& local,
                            ProxyDiagnostics& diagnostics, const ProxyBridgeOptions& options) {
  const std::string url(address);
  // Every recorded message passes through redact_url_query with the dialed address, so the ticket
  // URL's query values never reach the diagnostics.
  auto record = [&](std::string message) { diagnostics.fail(redact_url_query(std::move(message), address)); };
  auto ws = options.websocket ? net::WebSocket::dial(ctx, url, options.handshake_timeout, *options.websocket)
                              : net::WebSocket::dial(ctx, url, options.handshake_timeout);
  if (!ws) {
    std::string message = "WebSocket bridge failed: " + ws.error().text();
    // For a refused handshake, the response body (capped at kHandshakeBodyLimit bytes and then
    // trimmed) is appended unless it is blank. A blank body leaves just the handshake error.
    if (const auto* refused = ws.error().find<net::HandshakeFailure>()) {
      const std::string_view body = refused->body;
      if (auto text = bytes_trim_space(body.substr(0, net::kHandshakeBodyLimit)); !text.empty()) {
        message += ": " + text;
      }
    }
    record(std::move(message));
    return;
  }
  // A successful dial sets "passed" even when an earlier failure is still recorded; that last
  // error stays as it was.
  diagnostics.set_target_status("passed");

  net::Splice::Hooks hooks;
  hooks.sent = [&diagnostics](std::size_t n) { diagnostics.bytes_to_vm += static_cast<std::int64_t>(n); };
  hooks.received = [&diagnostics](std::size_t n) { diagnostics.bytes_from_vm += static_cast<std::int64_t>(n); };
  auto splice = net::Splice::start(local, **ws, std::move(hooks));
  if (!splice) {
    record("WebSocket bridge failed: " + splice.error().text());
    return;
  }
  auto end = (*splice)->wait(ctx);
  // After this no hook touches the diagnostics, which may go with the caller.
  (*splice)->stop();
  // Only an end that came from the remote side is recorded, and only when the context is still
  // live, the error is no context error and the close was not orderly. A local close never records
  // anything.
  if (end && end->remote && !ctx.done() && !is_context_error(end->error) &&
      unexpected_proxy_remote_error(end->error)) {
    record("WebSocket bridge failed: " + end->error.text());
  }
}

void bridge_proxy(const Context& ctx, const api::Client& client, std::string_view computer, int remote_port,
                  std::unique_ptr<net::TcpConnection> local, ProxyDiagnostics& diagnostics,
                  const ProxyBridgeOptions& options) {
  // Counted before the ticket request, so a connection whose ticket fails still shows in
  // total_connections.
  diagnostics.total_connections += 1;
  diagnostics.active_connections += 1;
  // On every return path, the destructor first closes the local connection and then decrements
  // active_connections, so the count drops only once the socket is closed.
  struct Leave {
    ProxyDiagnostics& d;
    std::unique_ptr<net::TcpConnection>& conn;
    ~Leave() {
      conn.reset();
      d.active_connections -= 1;
    }
  } leave{diagnostics, local};
  // A fresh ticket is requested for each accepted connection.
  auto ticket = create_proxy_ticket(ctx, client, computer, remote_port);
  if (!ticket) {
    diagnostics.fail("Proxy ticket request failed: " + ticket.error().text());
    return;
  }
  bridge_proxy_websocket(ctx, ticket->address, *local, diagnostics, options);
}

}  // namespace vorn::command
