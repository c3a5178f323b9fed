/*
 * Tests the address rule and the time parser as plain functions, then create_proxy_ticket against
 * a fake HTTP service that records what it receives. The fixture builds a client with a test API
 * key and with HOME and XDG_CONFIG_HOME set to a path that does not exist.
 */
#include "internal/command/proxy/proxy_ticket.hpp"

#include <gtest/gtest.h>

#include "fake_service/fake_service.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;

// Each want is either the resulting address or the exact error text, so one comparison covers both
// outcomes; the last two cases show that ws or http under an https base is refused with the mapped
// scheme ws in the message.
TEST(ProxyTicket, AddressRules) {
  struct Case {
    std::string base, ws_url, want;
  } cases[] = {
      {"https://api.test", "https://edge.test/p?ticket=1", "wss://edge.test/p?ticket=1"},
      {"https://api.test/base/", "/proxy/ws?ticket=1", "wss://api.test/proxy/ws?ticket=1"},
      {"http://127.0.0.1:8080", "/proxy/ws?ticket=1", "ws://127.0.0.1:8080/proxy/ws?ticket=1"},
      {"http://api.test", "http://edge.test/p", "ws://edge.test/p"},
      {"http://api.test", "ws://edge.test/p", "ws://edge.test/p"},
      {"https://api.test", "wss://edge.test/p", "wss://edge.test/p"},
      {"https://api.test", "HTTPS://edge.test/p", "wss://edge.test/p"},
      {"https://api.test", "ftp://edge.test/p", "unsupported proxy protocol: ftp"},
      // The grant in the query never travels in plain text from an https setup.
      {"https://api.test", "ws://edge.test/p?ticket=1", "unsupported proxy protocol: ws"},
      {"https://api.test", "http://edge.test/p?ticket=1", "unsupported proxy protocol: ws"},
  };
  for (const auto& c : cases) {
    auto got = proxy_websocket_url(c.base, c.ws_url);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.base << " " << c.ws_url;
  }
}

// Expected values are built by chrono arithmetic from a single day, which makes each offset's
// direction visible: +01:00 subtracts an hour, -00:30 adds thirty minutes. The last two cases
// clamp to the clock's maximum and minimum instead of wrapping.
TEST(ProxyTicket, ParsesRfc3339TimesToTheNanosecond) {
  using namespace std::chrono;
  const auto base = sys_days(year{2030} / 1 / 2);
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2030-01-02T03:04:05Z", base + 3h + 4min + 5s},
      {"2030-01-02t03:04:05.5+01:00", base + 2h + 4min + 5s + 500ms},
      {"2030-01-02T03:04:05.123456789-00:30", base + 3h + 34min + 5s + 123456789ns},
      {"2030-01-02 03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05", std::nullopt},
      {"2030-02-30T03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05.Z", std::nullopt},
      {"tomorrow", std::nullopt},
      {"2999-01-01T00:00:00.999999999Z", system_clock::time_point::max()},
      {"0001-01-01T00:00:00+23:59", system_clock::time_point::min()},
  };
  // Comparing optionals checks refusal (nullopt) and value in one assertion.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_time(c.text), c.want) << c.text;
}

class ProxyTicketRequest : public ::testing::Test {
 protected:
  // The fake service's own base URL is plain http, which is why relative addresses below come back
  // as ws.
  api::Client client() {
    Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_API_KEY", "vk_test"}};
    return api::Client::make(env, fake.base_url()).value();
  }
  fake::FakeService fake;
};

// Blanks around ws_url are trimmed before resolution, the computer's space is percent-encoded in
// the path, and the relative address resolves against the fake's host and port.
TEST_F(ProxyTicketRequest, AsksForThePortAndResolvesTheAddress) {
  fake.route("POST", "/api/computers/my%20box/proxy-ticket",
             fake::Reply::json(200, R"({"ws_url":" /proxy/ws?ticket=abc ","expires_at":"2030-01-02T03:04:05Z"})"));
  auto ticket = create_proxy_ticket(Context::background(), client(), "my box", 22);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().text();
  EXPECT_EQ(ticket->address, "ws://127.0.0.1:" + std::to_string(fake.port()) + "/proxy/ws?ticket=abc");
  EXPECT_EQ(ticket->expires_at, parse_rfc3339_time("2030-01-02T03:04:05Z"));
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The request body must carry the remote port as a JSON integer.
  EXPECT_EQ(json::parse(sent[0].body).value().find("port")->as_int64(), 22);
}

// The four replies fail at four different stages: time parsing, blank expiry, absent ws_url, and
// the address scheme rule.
TEST_F(ProxyTicketRequest, RefusesRepliesWithoutAUsableAddressOrExpiry) {
  struct Case {
    std::string reply, want;
  } cases[] = {
      {R"({"ws_url":"/p","expires_at":"tomorrow"})", "server returned invalid response: response.expires_at"},
      {R"({"ws_url":"/p","expires_at":"  "})",
       "server returned invalid response: response.expires_at: expected non-empty string"},
      {R"({"expires_at":"2030-01-02T03:04:05Z"})",
       "server returned invalid response: response.ws_url: expected non-empty string"},
      {R"({"ws_url":"ftp://x/p","expires_at":"2030-01-02T03:04:05Z"})", "unsupported proxy protocol: ftp"},
  };
  for (const auto& c : cases) {
    fake.route("POST", "/api/computers/box/proxy-ticket", fake::Reply::json(200, c.reply));
    auto ticket = create_proxy_ticket(Context::background(), client(), "box", 22);
    ASSERT_FALSE(ticket.has_value()) << c.reply;
    EXPECT_EQ(ticket.error().text(), c.want) << c.reply;
  }
}

}  // namespace
}  // namespace vorn::command
