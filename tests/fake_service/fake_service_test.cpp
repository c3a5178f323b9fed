// What the fake does on the wire for clients other than vorn (the benches set
// curl beside it), where the client tests through vorn do not look.
#include "fake_service/fake_service.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/core/context.hpp"
#include "platform/net/tcp.hpp"

namespace vorn::fake {
namespace {

using namespace std::chrono_literals;

// Reads until `needle` has arrived, or the connection or the context ends.
std::string read_until(const Context& ctx, net::TcpConnection& conn, std::string_view needle) {
  std::string seen;
  std::array<char, 4096> buf{};
  while (seen.find(needle) == std::string::npos) {
    auto n = conn.read(ctx, buf);
    if (!n || *n == 0) break;
    seen.append(buf.data(), *n);
  }
  return seen;
}

// curl waits a second for "100 Continue" before it sends an upload's body, so
// a fake that never asks for it adds that second to every upload it times.
TEST(FakeServiceWire, AClientExpectingContinueIsAskedForTheBodyUnlessTheRouteRefusesIt) {
  struct Case {
    const char* name;
    BodyRule rule;
    bool asked;
  };
  for (const Case& c : {Case{"read", BodyRule::kRead, true}, Case{"discarded", BodyRule::kDiscard, true},
                        Case{"refused", BodyRule::kRefuse, false}}) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.route(
        "PUT", "/up",
        [](const Request& r) { return Reply::json(200, R"({"bytes":)" + std::to_string(r.body_size) + "}"); }, c.rule);
    // Bounds the test only if the fake never answers at all.
    Context ctx = Context::background().with_timeout(20s);
    auto conn = net::dial_loopback(ctx, fake.port());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE((*conn)->write(ctx, "PUT /up HTTP/1.1\r\nHost: fake\r\nContent-Length: 5\r\n"
                                    "Expect: 100-continue\r\n\r\n"));
    std::string first = read_until(ctx, **conn, "\r\n\r\n");
    if (!c.asked) {
      EXPECT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;
      continue;
    }
    ASSERT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE((*conn)->write(ctx, "hello"));
    std::string reply = read_until(ctx, **conn, R"({"bytes":5})");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"bytes":5})")) << reply;
  }
}

}  // namespace
}  // namespace vorn::fake
