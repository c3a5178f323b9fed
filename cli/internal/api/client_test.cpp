/*
 * Tests vorn::api::Client against the fake service of the ApiTest fixture, which supplies fake_,
 * env_, config_path() and a client() factory. The tests cover which source the base URL comes from
 * and which URLs are refused, the request_timeout table, and what each entry point sends and hands
 * back. They also cover the event stream's content-type check and how failures are told apart:
 * route timeouts, the caller's own cancel or deadline, network failures and malformed replies.
 * Deadline tests shrink route timeouts through ScopedTimeoutScale. Cancellation tests end the
 * context from a second thread once the fake has seen the request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api_test_fixture.hpp"
#include "internal/buildinfo/buildinfo.hpp"

namespace vorn::api {
namespace {

using namespace std::chrono_literals;
using testfix::expect_api_error;

// An API key in the environment, expected on the wire as "Bearer key_env".
const Env kKey{{"VORN_API_KEY", "key_env"}};

class ClientTest : public testfix::ApiTest {
 protected:
  // Parent directories come first, and truncation leaves only this content in the file.
  void write_config(const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(config_path()).parent_path());
    std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << content;
  }

  // The one request that reached the fake.
  fake::Request only_request() {
    auto reqs = fake_.requests();
    // EXPECT rather than ASSERT so the helper still returns: an empty fake::Request when nothing
    // arrived, the first one when several did.
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? fake::Request{} : reqs.front();
  }
};

// One row of the base URL table: an unset env or file leaves that source absent, and an unset want
// means Client::make must refuse.
struct BaseURLCase {
  const char* name;
  std::string flag;
  std::optional<std::string> env;
  std::optional<std::string> file;  // raw content of the configuration file
  std::optional<std::string> want;  // none: invalid
};

TEST_F(ClientTest, BaseURLComesFromFlagThenEnvironmentThenFile) {
  // A file that cannot load; in the flag and env rows it shows that the file is never read once an
  // earlier source wins.
  const std::string broken = "{not json";
  // Expected when flag, env and file are all absent, so a missing file still yields a base URL.
  const std::string def(buildinfo::default_api_endpoint());
  const std::vector<BaseURLCase> cases = {
      {"flag wins, file not read", "  http://flag.example///  ", "http://env.example", broken, "http://flag.example"},
      {"blank flag falls to env", "   ", " https://env.example/v1/ ", broken, "https://env.example/v1"},
      {"file when neither is set", "", std::nullopt, R"({"base_url":"http://file.example:8080/"})",
       "http://file.example:8080"},
      {"blank env falls to file", "", "  ", R"({"base_url":"http://file.example"})", "http://file.example"},
      {"default without a file", "", std::nullopt, std::nullopt, def},
      {"IPv6 literal with port", "http://[::1]:8080/", std::nullopt, std::nullopt, "http://[::1]:8080"},
      {"user info and query", "https://u:p@host.example/?a=b", std::nullopt, std::nullopt,
       "https://u:p@host.example/?a=b"},
      {"other scheme", "ftp://files.example", std::nullopt, std::nullopt, "ftp://files.example"},
      {"bare host", "api.example.com", std::nullopt, broken, std::nullopt},
      {"host and port without scheme", "localhost:8080", std::nullopt, std::nullopt, std::nullopt},
      {"bare host from env", "", "api.example.com", std::nullopt, std::nullopt},
      {"no host", "http://", std::nullopt, std::nullopt, std::nullopt},
      {"empty authority", "http:///path", std::nullopt, std::nullopt, std::nullopt},
      {"only a port", "http://:8080", std::nullopt, std::nullopt, std::nullopt},
      {"bad port", "http://host.example:80a", std::nullopt, std::nullopt, std::nullopt},
      {"space in host", "http://exa mple.com", std::nullopt, std::nullopt, std::nullopt},
      {"scheme starting with a digit", "1http://host", std::nullopt, std::nullopt, std::nullopt},
      {"no slashes", "mailto:someone@example.com", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case starts without a config file, so one row's file cannot leak into the next.
    std::filesystem::remove(config_path());
    if (tc.file) write_config(*tc.file);
    Env env = env_;
    if (tc.env) env["VORN_BASE_URL"] = *tc.env;
    auto c = Client::make(env, tc.flag);
    if (tc.want) {
      ASSERT_TRUE(c.has_value()) << c.error().text();
      EXPECT_EQ(c->base_url(), *tc.want);
    } else {
      // Each refusal is invalid_arguments with exit code 2 and no HTTP status.
      ASSERT_FALSE(c.has_value());
      expect_api_error(c.error(), "Vorn Computers API base URL is invalid", "invalid_arguments", 2, 0);
    }
  }
}

// With no flag or env, the broken file is the source, and its load error must come back unwrapped,
// not as an api Error.
TEST_F(ClientTest, BrokenConfigFileFailsWhenItIsTheSource) {
  write_config("{not json");
  auto c = Client::make(env_, "");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().find<Error>(), nullptr) << "a config failure is returned unchanged";
  EXPECT_FALSE(c.error().text().empty());
}

struct TimeoutCase {
  const char* method;
  const char* path;
  int seconds;
};

// Unlisted routes get 10 s. The method match is case-sensitive ("delete" gets 10, DELETE 30), and
// the query counts ("?wait=1" takes POST /api/computers from 180 to 10). File paths get 900 s for
// every method listed, and GET /api/workspaces/switch falls back to 10 where POST gets 180.
TEST(RequestTimeout, FirstMatchingRuleWins) {
  const std::vector<TimeoutCase> cases = {
      {"GET", "/api/computers", 10},
      {"POST", "/api/computers", 180},
      {"POST", "/api/computers?wait=1", 10},
      {"DELETE", "/api/computers/c_1", 30},
      {"delete", "/api/computers/c_1", 10},
      {"DELETE", "/api/computers/c_1/files/a.txt", 900},
      {"GET", "/api/computers/c_1/files/a.txt", 900},
      {"PUT", "/api/computers/c_1/files/", 900},
      {"POST", "/api/computers/c_1/start", 180},
      {"POST", "/api/computers/c_1/archive", 180},
      {"POST", "/api/computers/c_1/exec", 180},
      {"POST", "/api/computers/c_1/terminals", 180},
      {"POST", "/api/computers/c_1/terminals/t_1/ticket", 180},
      {"POST", "/api/computers/c_1/proxy-ticket", 180},
      {"POST", "/api/computers/c_1/service/run", 180},
      {"POST", "/api/computers/c_1/service/restart", 180},
      {"POST", "/api/auth/email/start", 180},
      {"POST", "/api/workspaces/switch", 180},
      {"POST", "/api/workspaces/switch/w_1", 180},
      {"GET", "/api/workspaces/switch", 10},
      {"POST", "/api/computers/c_1/service/stop", 30},
      {"POST", "/api/computers/c_1/service/clear", 30},
      {"DELETE", "/api/computers/c_1/service/stop", 30},
      {"POST", "/api/computers/c_1/stop", 10},
      {"GET", "/api/files", 10},
      {"GET", "/api/me", 10},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(request_timeout(tc.method, tc.path), std::chrono::seconds(tc.seconds)) << tc.method << " " << tc.path;
  }
}

// The body goes out compact with '<' unescaped, the query stays in the target, Content-Type and
// the env key's Authorization are set, and no User-Agent is added.
TEST_F(ClientTest, JSONRequestCarriesBodyCredentialAndNothingElseOfItsOwn) {
  fake_.route("POST", "/api/things", fake::Reply::json(201, R"({"id":"t_1"})"));
  auto c = client(kKey);
  auto r = c.json(Context::background(), "POST", "/api/things?dry=1",
                  json::Value::record({{"name", "a<b"}, {"size", 2}}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, json::Value::map({{"id", "t_1"}}));

  auto req = only_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/things?dry=1");
  EXPECT_EQ(req.body, R"({"name":"a<b","size":2})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer key_env");
  EXPECT_EQ(req.header("User-Agent"), std::nullopt);
}

// long_poll_json serves here as a call with no body: no Content-Type header and an empty request
// body.
TEST_F(ClientTest, WithoutBodyNoContentType) {
  fake_.route("GET", "/api/things", fake::Reply::json(200, "{}"));
  auto r = client(kKey).long_poll_json(Context::background(), "GET", "/api/things");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto req = only_request();
  EXPECT_EQ(req.header("Content-Type"), std::nullopt);
  EXPECT_TRUE(req.body.empty());
}

// The client has no key and nothing stored, yet public_json succeeds and sends no Authorization.
TEST_F(ClientTest, PublicJSONSendsNoCredentialAndNeedsNone) {
  fake_.route("POST", "/api/auth/email/start", fake::Reply::json(200, R"({"sent":true})"));
  auto c = client();  // nothing stored, no key
  auto r = c.public_json(Context::background(), "POST", "/api/auth/email/start",
                         json::Value::record({{"email", "a@example.com"}}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(only_request().header("Authorization"), std::nullopt);

  // The same call with a credential-bearing client fails before anything is sent.
  auto denied = c.json(Context::background(), "POST", "/api/auth/email/start");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().find<Error>()->code, "authentication_required");
  // Still one request: the authentication_required failure came from the client before sending.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(ClientTest, StreamDownloadAndBytesHandBackTheBody) {
  fake::Reply chunked;
  chunked.headers = {{"Content-Type", "application/x-ndjson"}};
  // Two chunks 20 ms apart, so stream hands back a body that is still arriving.
  chunked.chunks = {{"{\"n\":1}\n", 0ms}, {"{\"n\":2}\n", 20ms}};
  fake_.route("POST", "/api/computers/c_1/exec", chunked);
  // NUL bytes in the body show that download and bytes return it byte for byte.
  fake_.route("GET", "/api/computers/c_1/files/a.bin", fake::Reply{.status = 200, .body = std::string("\0\1\2x", 4)});

  auto c = client(kKey);
  auto s = c.stream(Context::background(), "POST", "/api/computers/c_1/exec", json::Value::record({{"cmd", "ls"}}));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ((*s)->content_type(), "application/x-ndjson");
  auto all = io::read_all(**s);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(*all, "{\"n\":1}\n{\"n\":2}\n");
  (*s)->close();
  char buf[4];
  // After close, read returns an error, not a 0-byte end.
  EXPECT_FALSE((*s)->read(buf).has_value()) << "a closed body reads no more";

  auto d = c.download(Context::background(), "GET", "/api/computers/c_1/files/a.bin");
  ASSERT_TRUE(d.has_value()) << d.error().text();
  auto got = io::read_all(**d);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string("\0\1\2x", 4));

  auto b = c.bytes(Context::background(), "GET", "/api/computers/c_1/files/a.bin");
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(*b, std::string("\0\1\2x", 4));

  // A 404 with a JSON detail becomes api_error with that detail as message and status 404.
  fake_.route("GET", "/api/computers/c_1/files/missing", fake::Reply::json(404, R"({"detail":"file not found"})"));
  auto missing = c.bytes(Context::background(), "GET", "/api/computers/c_1/files/missing");
  ASSERT_FALSE(missing.has_value());
  expect_api_error(missing.error(), "file not found", "api_error", 1, 404);
}

TEST_F(ClientTest, DiscardLeavesTheBodyUnread) {
  // A body that is no JSON and never ends: only the status counts.
  fake::Reply endless;
  endless.chunks = {{"not json", 0ms}};
  // The connection stays open after the chunk, so reading this body to the end would never finish.
  endless.hold_open = true;
  fake_.route("DELETE", "/api/secrets/prod", endless);
  auto c = client(kKey);
  // Returns once the status is in; hanging here would mean the body was being read.
  auto done = c.discard(Context::background(), "DELETE", "/api/secrets/prod");
  EXPECT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(only_request().header("Authorization").value_or(""), "Bearer key_env");

  fake_.route("DELETE", "/api/secrets/gone", fake::Reply::json(404, R"({"detail":"secret set not found"})"));
  auto missing = c.discard(Context::background(), "DELETE", "/api/secrets/gone");
  ASSERT_FALSE(missing.has_value());
  expect_api_error(missing.error(), "secret set not found", "api_error", 1, 404);
}

TEST_F(ClientTest, UploadStreamsTheReaderWithoutContentType) {
  fake_.route("PUT", "/api/computers/c_1/files/a.txt", fake::Reply::json(200, R"({"size":5})"));
  // The fake must see exactly the reader's bytes and no Content-Type.
  io::StringReader data("hello");
  auto r = client(kKey).upload(Context::background(), "PUT", "/api/computers/c_1/files/a.txt", data);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, json::Value::map({{"size", 5}}));
  auto req = only_request();
  EXPECT_EQ(req.body, "hello");
  EXPECT_EQ(req.header("Content-Type"), std::nullopt);
  EXPECT_EQ(req.header("Authorization"), "Bearer key_env");
}

struct ContentTypeCase {
  std::optional<std::string> content_type;
  bool accepted;
};

TEST_F(ClientTest, EventStreamChecksTheContentTypeAndSendsItsHeaders) {
  // Case, surrounding spaces and parameters are ignored; a longer type or no header at all is
  // refused.
  const std::vector<ContentTypeCase> cases = {
      {"text/event-stream", true},
      {"text/event-stream; charset=utf-8", true},
      {"  Text/Event-Stream ;charset=utf-8", true},
      {"application/json", false},
      {"text/event-streams", false},
      {std::nullopt, false},
  };
  auto c = client(kKey);
  // Grows by 41 per case (0, 41, 82, ...), so each Last-Event-Id check can only match the request
  // just sent.
  std::int64_t last = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content_type.value_or("(none)"));
    fake::Reply reply;
    if (tc.content_type) reply.headers = {{"Content-Type", *tc.content_type}};
    reply.chunks = {{"id: 1\ndata: {}\n\n", 0ms}};
    fake_.route("GET", "/api/goals/g_1/events", reply);
    // Counted before the call, so the new request is reqs.back() and exactly one was added.
    auto before = fake_.requests().size();
    auto s = c.event_stream(Context::background(), "/api/goals/g_1/events", last);
    auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, "GET");
    // Headers are checked for refused types too, since the type check only runs after the request
    // was sent.
    EXPECT_EQ(reqs.back().header("Accept"), "text/event-stream");
    EXPECT_EQ(reqs.back().header("Last-Event-Id"), std::to_string(last));
    EXPECT_EQ(reqs.back().header("Authorization"), "Bearer key_env");
    if (tc.accepted) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
      auto all = io::read_all(**s);
      ASSERT_TRUE(all.has_value());
      EXPECT_EQ(*all, "id: 1\ndata: {}\n\n");
    } else {
      ASSERT_FALSE(s.has_value());
      // A refused type still reports the reply's status, 200.
      expect_api_error(s.error(), "server returned an unexpected content type", "invalid_response", 1, 200);
    }
    last += 41;
  }
}

TEST_F(ClientTest, UnreachableServiceIsANetworkError) {
  Env env = env_;
  env["VORN_API_KEY"] = "key_env";
  // A port nothing listens on: the fake's own, once it has gone.
  std::string base;
  {
    // The fake lives only inside this block; once it is destroyed, nothing answers at its address.
    fake::FakeService gone;
    base = gone.base_url();
  }
  // make checks only the URL's shape, so the dead address is accepted and the failure comes from
  // the request.
  auto c = Client::make(env, base);
  ASSERT_TRUE(c.has_value());
  auto r = c->json(Context::background(), "GET", "/api/me");
  ASSERT_FALSE(r.has_value());
  const Error* e = r.error().find<Error>();
  ASSERT_NE(e, nullptr);
  // No reply arrived, so status is 0; the failure is network_error with exit code 1.
  EXPECT_EQ(e->code, "network_error");
  EXPECT_EQ(e->exit_code, 1);
  EXPECT_EQ(e->status_code, 0);
  EXPECT_FALSE(e->message.empty());
}

// Route deadlines, shortened through the seam: 10 s become 300 ms.
class DeadlineTest : public ClientTest {
 protected:
  // At 0.03 the 10 s default becomes 300 ms and the 900 s transfer timeout 27 s.
  testfix::ScopedTimeoutScale scale_{0.03};
};

// How late the slow replies below would come: far beyond the shortened deadline,
// so a request that ends before it was ended by its deadline, on any machine.
// The fake stops waiting as soon as the client goes, so the delay costs nothing.
constexpr auto kLate = 60s;

// Headers would arrive 60 s late; the error must be the route's timeout (code timeout, no status),
// not the caller's DeadlineExceeded.
TEST_F(DeadlineTest, DeadlinePassingBeforeTheHeadersTimesOut) {
  fake::Reply slow = fake::Reply::json(200, "{}");
  slow.header_delay = kLate;
  fake_.route("GET", "/api/me", slow);
  auto start = std::chrono::steady_clock::now();
  auto r = client(kKey).json(Context::background(), "GET", "/api/me");
  ASSERT_FALSE(r.has_value());
  expect_api_error(r.error(), "request timed out", "timeout", 1, 0);
  EXPECT_FALSE(r.error().is<DeadlineExceeded>()) << "a route deadline is not the caller's";
  // Finishing well before kLate shows the deadline ended the call, not the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLate);
}

TEST_F(DeadlineTest, DiscardKeepsTheRouteDeadline) {
  fake::Reply slow = fake::Reply::json(204, "");
  // 3 s lies past the scaled route deadline, so the test shows discard keeps request_timeout
  // instead of running without a deadline.
  slow.header_delay = 3s;
  fake_.route("DELETE", "/api/secrets/prod", slow);
  auto r = client(kKey).discard(Context::background(), "DELETE", "/api/secrets/prod");
  ASSERT_FALSE(r.has_value());
  expect_api_error(r.error(), "request timed out", "timeout", 1, 0);
}

TEST_F(DeadlineTest, DeadlinePassingDuringTheBodyTimesOut) {
  fake::Reply slow;
  slow.headers = {{"Content-Type", "application/json"}};
  // Headers and half the object arrive at once and the rest 60 s later, so the route deadline must
  // also cover reading the body.
  slow.chunks = {{"{\"a\":", 0ms}, {"1}", kLate}};
  fake_.route("GET", "/api/me", slow);
  auto start = std::chrono::steady_clock::now();
  auto r = client(kKey).json(Context::background(), "GET", "/api/me");
  ASSERT_FALSE(r.has_value());
  expect_api_error(r.error(), "request timed out", "timeout", 1, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLate);
}

TEST_F(DeadlineTest, DownloadedBodyKeepsItsDeadlineUntilClosed) {
  // Sized so the 900 s transfer timeout scales to 0.3 s, shorter than the 3 s gap between chunks.
  testfix::ScopedTimeoutScale download_scale(0.3 / 900);
  fake::Reply slow;
  slow.chunks = {{"part one,", 0ms}, {"part two", 3s}};
  fake_.route("GET", "/api/computers/c_1/files/big", slow);
  auto d = client(kKey).download(Context::background(), "GET", "/api/computers/c_1/files/big");
  // download itself succeeds; the deadline ends the later read_all, so it outlives the call that
  // set it.
  ASSERT_TRUE(d.has_value()) << d.error().text();
  auto r = io::read_all(**d);
  ASSERT_FALSE(r.has_value());
  expect_api_error(r.error(), "request timed out", "timeout", 1, 0);
}

TEST_F(DeadlineTest, StreamsHaveNoRouteDeadline) {
  fake::Reply slow;
  // The 600 ms gap is twice the 300 ms scaled default, yet the stream completes because stream
  // passes no route deadline.
  slow.chunks = {{"a", 0ms}, {"b", 600ms}};
  fake_.route("GET", "/api/computers/c_1/service/logs", slow);
  auto s = client(kKey).stream(Context::background(), "GET", "/api/computers/c_1/service/logs");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto all = io::read_all(**s);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(*all, "ab");
}

// Cancels the context from another thread once the fake has seen the request.
class Canceller {
 public:
  // Waits up to 5 s for the fake to see the request, sleeps extra, then cancels its copy of the
  // context, which also ends the caller's; fake is captured by reference and must outlive the
  // Canceller.
  Canceller(const fake::FakeService& fake, Context ctx, std::string method, std::string path,
            std::chrono::milliseconds extra = 0ms)
      : thread_([&fake, ctx, method, path, extra] {
          fake.wait_for(method, path, 5s);
          std::this_thread::sleep_for(extra);
          ctx.cancel();
        }) {}
  // Joining here means leaving the enclosing block waits until the cancel has happened.
  ~Canceller() { thread_.join(); }

 private:
  std::thread thread_;
};

void expect_interrupted(const vorn::Error& err) {
  // Cancelled before a reply: an api Error with exit code 130 and no status that still
  // is<Canceled>.
  expect_api_error(err, "command interrupted", "interrupted", 130, 0);
  EXPECT_TRUE(err.is<Canceled>());
}

// While reading a body, the caller's ended context comes back as its own error
// (the runner reports it as "command interrupted").
void expect_context_canceled(const vorn::Error& err) {
  EXPECT_TRUE(err.is<Canceled>()) << err.text();
  // Unlike expect_interrupted, the cancel comes back bare, not wrapped in an api Error.
  EXPECT_EQ(err.find<Error>(), nullptr) << err.text();
}

TEST_F(ClientTest, CancellingWhileWaitingForTheReplyInterrupts) {
  fake::Reply slow = fake::Reply::json(200, "{}");
  slow.header_delay = kLate;
  fake_.route("GET", "/api/me", slow);
  auto ctx = Context::background().with_cancel();
  auto start = std::chrono::steady_clock::now();
  // Holds a value up front so it can be assigned in the inner block, whose end joins the Canceller
  // before the checks.
  Result<json::Value> r = json::Value();
  {
    Canceller cancel(fake_, ctx, "GET", "/api/me");
    r = client(kKey).json(ctx, "GET", "/api/me");
  }
  ASSERT_FALSE(r.has_value());
  expect_interrupted(r.error());
  // Ended by the cancel, before the route's own deadline could have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, request_timeout("GET", "/api/me"));
}

TEST_F(ClientTest, CancellingWhileReadingTheBodyInterrupts) {
  fake::Reply slow;
  // The second chunk is 5 s late, so the cancel lands while the body is being read; both routes
  // share this reply.
  slow.chunks = {{"first,", 0ms}, {"second", 5s}};
  fake_.route("GET", "/api/computers/c_1/files/big", slow);
  fake_.route("GET", "/api/computers/c_1/service/logs", slow);
  auto c = client(kKey);

  // Through Bytes, which reads the whole body itself.
  {
    auto ctx = Context::background().with_cancel();
    Result<std::string> r = std::string();
    {
      // 100 ms extra lets the headers and first chunk reach bytes, so the cancel finds it inside
      // read_all.
      Canceller cancel(fake_, ctx, "GET", "/api/computers/c_1/files/big", 100ms);
      r = c.bytes(ctx, "GET", "/api/computers/c_1/files/big");
    }
    ASSERT_FALSE(r.has_value());
    expect_context_canceled(r.error());
  }

  // Through a stream the caller reads: headers and the first piece are in hand.
  {
    auto ctx = Context::background().with_cancel();
    auto s = c.stream(ctx, "GET", "/api/computers/c_1/service/logs");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    char buf[64];
    auto first = (*s)->read(buf);
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(*first, 0u);
    std::thread later([ctx] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    // Starts at 1 so the loop runs; it stops on an error or a 0-byte read, and only the error is
    // expected.
    Result<std::size_t> n = std::size_t{1};
    while (n && *n > 0) n = (*s)->read(buf);
    later.join();
    ASSERT_FALSE(n.has_value());
    expect_context_canceled(n.error());
  }
}

TEST_F(ClientTest, CallerDeadlineIsNotARouteTimeOut) {
  // The caller's own deadline ending a stream is the caller's business: it comes
  // back as the caller's own deadline, never as "request timed out".
  fake::Reply slow;
  slow.chunks = {{"a", 0ms}, {"b", 5s}};
  fake_.route("GET", "/api/stream", slow);
  // 200 ms ends long before the 5 s gap in the body closes.
  auto ctx = Context::background().with_timeout(200ms);
  auto s = client(kKey).stream(ctx, "GET", "/api/stream");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto r = io::read_all(**s);
  ASSERT_FALSE(r.has_value());
  // Neither an api Error nor a route timeout: the caller's DeadlineExceeded comes through as it
  // is.
  EXPECT_EQ(r.error().find<Error>(), nullptr);
  EXPECT_TRUE(r.error().is<DeadlineExceeded>());
}

}  // namespace
}  // namespace vorn::api

namespace vorn::api {
namespace {

TEST_F(ClientTest, JunkAfterTheObjectFailsWithoutWaitingForTheEnd) {
  // A long poll has no deadline: the reply's junk must end it, not the connection.
  fake::Reply junk;
  // Whitespace after the object would be allowed; the 'x' is not, and the connection stays open
  // after it.
  junk.chunks = {{"{\"ok\":true}", 0ms}, {" \n x", 0ms}};
  junk.hold_open = true;
  fake_.route("GET", "/api/poll", junk);
  auto start = std::chrono::steady_clock::now();
  auto r = client(kKey).long_poll_json(Context::background(), "GET", "/api/poll");
  ASSERT_FALSE(r.has_value());
  expect_api_error(r.error(), "server returned invalid JSON", "invalid_response", 1, 200);
  // The 5 s bound shows the junk ended the call, not a closed connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vorn::api
