/*
 * Checks the ticket functions against a fake service: creation retries with one request id and a
 * recorded backoff, stops on other failures and gives up at its limit. Resume keeps its own
 * session id and sends after_id only when given. The pure helpers are checked case by case:
 * decoding, URL resolution with the plaintext rule, the retry rule, random ids and redaction. The
 * fixture's `recorded` timing logs every requested delay and waits only 1 ms, so the backoff
 * sequence can be checked quickly.
 */
#include "internal/command/terminal/terminal_ticket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "fake_service/fake_service.hpp"
#include "internal/api/api.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;

// A relative ws_url with the ticket in its query, the form decode keeps as sent.
constexpr const char* kTicket =
    R"({"id":"term-1","ticket":"tk","expires_at":"2026-01-01T00:00:00Z","ws_url":"/api/ws/term-1?ticket=tk"})";

class TerminalTicketTest : public ::testing::Test {
 protected:
  api::Client client() {
    Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_API_KEY", "vk_test"}};
    return api::Client::make(env, fake.base_url()).value();
  }
  std::vector<json::Value> bodies() {
    std::vector<json::Value> out;
    // A body that fails to parse becomes an empty value, so a bad body fails the field checks
    // instead of throwing.
    for (const auto& r : fake.requests()) out.push_back(json::parse(r.body).value_or(json::Value()));
    return out;
  }

  fake::FakeService fake;
  std::vector<std::chrono::milliseconds> waits;
  TerminalTicketTiming recorded{.limit = 300s, .shorten = [this](std::chrono::milliseconds d) {
                                  waits.push_back(d);
                                  return 1ms;
                                }};
};

TEST_F(TerminalTicketTest, CreationRetriesUnavailableWithOneRequestId) {
  std::atomic<int> calls = 0;
  fake.route("POST", "/api/computers/box/terminals", [&](const fake::Request&) {
    // Three 503 replies and then success give exactly three waits, 250, 500 and 1000 ms, and four
    // requests.
    return ++calls <= 3 ? fake::Reply::json(503, R"({"detail":"terminal starting"})") : fake::Reply::json(201, kTicket);
  });
  auto ticket = create_terminal_ticket(Context::background(), client(), 120, 40, "box", "", recorded);
  ASSERT_TRUE(ticket) << ticket.error().text();
  EXPECT_EQ(ticket->session_id, "term-1");
  EXPECT_EQ(ticket->address, "/api/ws/term-1?ticket=tk");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms}));

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 4u);
  const std::string id = sent[0].find("request_id")->as_string();
  // The id must be a version 4 UUID and the same in every retried body.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  for (const auto& body : sent) {
    EXPECT_EQ(body.find("request_id")->as_string(), id);
    EXPECT_EQ(body.find("cols")->as_int64(), 120);
    EXPECT_EQ(body.find("rows")->as_int64(), 40);
    // An empty command is left out of the body entirely.
    EXPECT_EQ(body.find("command"), nullptr);
  }
}

TEST_F(TerminalTicketTest, CreationStopsAtOnceOnOtherFailures) {
  // A 404 is not retryable, so there must be one request and no wait.
  fake.route("POST", "/api/computers/box/terminals", fake::Reply::json(404, R"({"detail":"computer not found"})"));
  auto ticket = create_terminal_ticket(Context::background(), client(), 80, 24, "box", "make test", recorded);
  ASSERT_FALSE(ticket);
  const auto* detail = ticket.error().find<api::Error>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->status_code, 404);
  EXPECT_EQ(fake.count("POST", "/api/computers/box/terminals"), 1u);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(bodies()[0].find("command")->as_string(), "make test");
}

TEST_F(TerminalTicketTest, CreationGivesUpAtItsLimit) {
  fake.route("POST", "/api/computers/box/terminals", fake::Reply::json(503, R"({"detail":"busy"})"));
  // Each retry really waits 20 ms, so the 150 ms limit runs out after several requests.
  TerminalTicketTiming timing{.limit = 150ms, .shorten = [](std::chrono::milliseconds) { return 20ms; }};
  auto ticket = create_terminal_ticket(Context::background(), client(), 80, 24, "box", "", timing);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().text(), "terminal could not start within five minutes");
  ASSERT_NE(ticket.error().find<api::Error>(), nullptr);
  EXPECT_EQ(ticket.error().find<api::Error>()->code, "timeout");
  EXPECT_GE(fake.count("POST", "/api/computers/box/terminals"), 2u);
}

TEST_F(TerminalTicketTest, ResumeNamesTheLastOutputAndKeepsItsSession) {
  // The reply names another id, which the resume must ignore in favour of the one it asked for.
  fake.route("POST", "/api/computers/box/terminals/*",
             fake::Reply::json(200, R"({"id":"other","ticket":"t","expires_at":"e","ws_url":"wss://h/ws"})"));
  struct Case {
    std::optional<std::uint64_t> after;
    std::string body;
  } cases[] = {{std::nullopt, "{}"},
               {41, R"({"after_id":41})"},
               {18446744073709551615ULL, R"({"after_id":18446744073709551615})"}};
  for (const auto& c : cases) {
    auto ticket = resume_terminal(Context::background(), client(), "box", "term 1", c.after);
    ASSERT_TRUE(ticket) << ticket.error().text();
    EXPECT_EQ(ticket->session_id, "term 1");
    EXPECT_EQ(fake.requests().back().body, c.body);
    EXPECT_EQ(fake.requests().back().path, "/api/computers/box/terminals/term%201/ticket");
  }
  // ".." is refused as a path segment before any request, so the count stays at the three resumes.
  auto dotted = initial_terminal_ticket(Context::background(), client(), 80, 24, "box", "..", "");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST(TerminalTicketDecode, NamesTheFirstMissingField) {
  struct Case {
    std::string reply;
    std::optional<std::string_view> known;
    std::string error;  // empty: valid
  } cases[] = {
      {R"({"ticket":"t","expires_at":"e","ws_url":"/w"})", std::nullopt, "response.id"},
      {R"({"id":" ","ticket":"t","expires_at":"e","ws_url":"/w"})", std::nullopt, "response.id"},
      {R"({"id":"..","ticket":"t","expires_at":"e","ws_url":"/w"})", std::nullopt, "response.id"},
      {R"({"id":"s","expires_at":"e","ws_url":"/w"})", std::nullopt, "response.ticket"},
      {R"({"id":"s","ticket":"t","expires_at":"","ws_url":"/w"})", std::nullopt, "response.expires_at"},
      {R"({"id":"s","ticket":"t","expires_at":"e","ws_url":7})", std::nullopt, "response.ws_url"},
      {R"({"ticket":"t","expires_at":"e","ws_url":" /w "})", "known", ""},
      {R"({"id":"s","ticket":"t","expires_at":"e","ws_url":"/w"})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto ticket = decode_terminal_ticket(json::parse(c.reply).value(), c.known);
    if (c.error.empty()) {
      ASSERT_TRUE(ticket) << c.reply;
      EXPECT_EQ(ticket->address, "/w");
    } else {
      ASSERT_FALSE(ticket) << c.reply;
      EXPECT_NE(ticket.error().text().find("server returned invalid response: " + c.error), std::string::npos)
          << ticket.error().text();
    }
  }
}

TEST(TerminalWebSocketUrl, ResolvesAndRefusesPlaintextFromHttps) {
  const std::string refused = "terminal endpoint did not return a websocket URL";
  struct Case {
    const char* base;
    const char* address;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"https://api.vorn.test", "/api/ws/t1?ticket=SECRET", "wss://api.vorn.test/api/ws/t1?ticket=SECRET", true},
      {"https://api.vorn.test/v1/", "ws/t1", "wss://api.vorn.test/v1/ws/t1", true},
      {"http://127.0.0.1:8080", "/ws?ticket=SECRET", "ws://127.0.0.1:8080/ws?ticket=SECRET", true},
      {"http://127.0.0.1:8080", "http://10.0.0.2/ws", "ws://10.0.0.2/ws", true},
      {"https://api.vorn.test", "https://edge.vorn.test/ws", "wss://edge.vorn.test/ws", true},
      {"https://api.vorn.test", "wss://edge.vorn.test/ws", "wss://edge.vorn.test/ws", true},
      {"https://api.vorn.test", "http://edge.vorn.test/ws?ticket=SECRET", refused, false},
      {"https://api.vorn.test", "ws://edge.vorn.test/ws?ticket=SECRET", refused, false},
      {"https://api.vorn.test", "ftp://edge.vorn.test/ws?ticket=SECRET", refused, false},
      {"http://127.0.0.1:8080", "ftp://edge.vorn.test/ws", refused, false},
  };
  for (const auto& c : cases) {
    auto url = terminal_websocket_url(c.base, c.address);
    if (c.ok) {
      ASSERT_TRUE(url) << c.address << ": " << url.error().text();
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url) << c.address;
      EXPECT_EQ(url.error().text(), c.want);
    }
  }
  // The blank in the path makes the address unparsable; the error must not echo the ticket.
  auto broken = terminal_websocket_url("https://api.vorn.test", "wss://h/w s?ticket=SECRET");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().find("SECRET"), std::string::npos) << broken.error().text();
  // A relative address cannot be resolved against a base that is not a URL.
  EXPECT_FALSE(terminal_websocket_url("not a url", "/ws"));
}

TEST(TerminalRetryRule, RetriesTransientServiceFailuresOnly) {
  struct Case {
    int status;
    const char* code;
    bool retry;
  } cases[] = {{408, "request_timeout", true}, {425, "too_early", true}, {429, "rate_limited", true},
               {500, "server_error", true},    {503, "unavailable", true}, {400, "bad_request", false},
               {404, "not_found", false},      {0, "network_error", true}, {0, "timeout", true},
               {0, "interrupted", false}};
  for (const auto& c : cases) {
    auto err = api::make_error("x", c.code, 1, c.status);
    EXPECT_EQ(retryable_api_error(err), c.retry) << c.status << " " << c.code;
    // Wrapping with context must not change the decision.
    EXPECT_EQ(retryable_api_error(Error::wrap("context", err)), c.retry) << "wrapped " << c.code;
  }
  // A plain error whose text is "timeout" carries no API error, so it is not retried.
  EXPECT_FALSE(retryable_api_error(Error("timeout")));
}

TEST(TerminalRandomId, IsAVersion4Uuid) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = random_id();
  auto b = random_id();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, uuid)) << *a;
  // Two calls give different ids.
  EXPECT_NE(*a, *b);
}

TEST(TerminalRedaction, HidesRawAndUnescapedQueryValues) {
  struct Case {
    const char* message;
    const char* address;
    const char* want;
  } cases[] = {
      {"dial wss://h/ws?ticket=a%2Bb: refused", "wss://h/ws?ticket=a%2Bb",
       "dial wss://h/ws?ticket=[REDACTED]: refused"},
      {"token a+b leaked", "wss://h/ws?ticket=a%2Bb", "token [REDACTED] leaked"},
      {"keys stay: ticket flag", "wss://h/ws?ticket=&flag", "keys stay: ticket flag"},
      {"no query here", "wss://h/ws", "no query here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_query(c.message, c.address), c.want) << c.message;
}

}  // namespace
}  // namespace vorn::command
