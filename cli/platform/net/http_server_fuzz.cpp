// libFuzzer target: whatever bytes a client sends before it ends its side, the
// server answers with whole replies only, each framed by its Content-Length,
// with a status from the few it gives, a refusal only as the last one, and the
// connection's end after it; no handler sees a body beyond the bound.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/http_server.hpp"

namespace {

using namespace vorn;
using namespace vorn::net;

constexpr std::size_t kBound = 512;

void check(bool ok) {
  if (!ok) std::abort();
}

HttpServer& server() {
  static HttpServer* s = [] {
    auto listener = TcpListener::listen_loopback(0);
    check(listener.has_value());
    ServerOptions options;
    options.max_header_bytes = kBound;
    options.max_body_bytes = kBound;
    options.read_header_timeout = std::chrono::seconds(5);
    auto served = HttpServer::serve(
        std::move(*listener),
        [](const ServerRequest& r) {
          check(r.body.size() <= kBound);
          check(r.path.size() <= r.target.size() && r.target.starts_with(r.path));
          ServerResponse out;
          // A reply to HEAD announces a length it does not carry.
          if (r.method != "HEAD") out.body = r.body;
          return out;
        },
        options);
    check(served.has_value());
    return served->release();
  }();
  return *s;
}

// One reply from the front of `in`; false when `in` does not start with one.
bool take_reply(std::string_view& in, int& status) {
  const auto end = in.find("\r\n\r\n");
  if (end == std::string_view::npos || !in.starts_with("HTTP/1.1 ") || end < 12) return false;
  const std::string_view head = in.substr(0, end);
  status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::size_t length = 0;
  bool framed = false;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const auto line = head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (line.starts_with("Content-Length: ")) {
      length = std::strtoul(std::string(line.substr(16)).c_str(), nullptr, 10);
      framed = true;
    }
  }
  if (!framed && status != 100) return false;
  if (in.size() - end - 4 < length) return false;
  in.remove_prefix(end + 4 + length);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Larger inputs could fill both directions' buffers while nobody reads.
  if (size > 64 * 1024) return 0;
  Context ctx = Context::background().with_timeout(std::chrono::seconds(30));
  auto conn = dial_loopback(ctx, server().port());
  check(conn.has_value());
  // A refusal may end the connection before all of it is written.
  (void)(*conn)->write(ctx, std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown((*conn)->fd(), SHUT_WR);
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = (*conn)->read(ctx, buf);
    check(n.has_value() || !ctx.done());  // the server always ends the connection
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  std::string_view rest = out;
  while (!rest.empty()) {
    int status = 0;
    check(take_reply(rest, status));
    check(status == 100 || status == 200 || status == 400 || status == 413 || status == 431);
    if (status >= 400) check(rest.empty());
  }
  return 0;
}
