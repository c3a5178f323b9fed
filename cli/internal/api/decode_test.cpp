/*
 * Tests how replies are decoded. Error replies must become errors that carry their message, code,
 * status and Retry-After. A success body must be exactly one JSON object. The object's end must be
 * found however the bytes are split, and body sizes must be bounded. Fixture tests route a reply
 * on the fake server and call the client; each case replaces the same route and reuses one client.
 * The DecodeJSONResponse tests instead call detail::decode_json_response directly on a PieceReader
 * or StringReader, so they check the decoder alone without any transport.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api_test_fixture.hpp"
#include "internal/api/transport.hpp"

namespace vorn::api {
namespace {

using namespace std::chrono_literals;
using testfix::expect_api_error;

// Environment holding an API key, passed to client() by every fixture test so requests get past
// the key lookup.
const Env kKey{{"VORN_API_KEY", "key_env"}};

// Inherits fake_ and client() from testfix::ApiTest; it adds nothing of its own.
class DecodeTest : public testfix::ApiTest {};

// One error reply and what the resulting Error must hold; an empty retry_after means the Error
// must have none.
struct ErrorCase {
  const char* name;
  fake::Reply reply;
  std::string message;
  std::string code;
  std::string retry_after;
};

// Adds headers after whatever fake::Reply::json set, so a case can add Retry-After while keeping
// the JSON reply's own headers.
fake::Reply reply_with(int status, std::string body, std::vector<fake::Header> headers = {}) {
  fake::Reply r = fake::Reply::json(status, std::move(body));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

TEST_F(DecodeTest, NonSuccessRepliesBecomeErrors) {
  // 200 characters is over the 128-character cap on Retry-After, so the expected value is its
  // first 128.
  const std::string long_retry(200, '7');
  fake::Reply html = reply_with(502, "<html><body><h1>502 Bad Gateway</h1></body></html>");
  // Headers are replaced, not appended. The body's first non-space byte is '<', so the error
  // decoder stops at once and falls back to "http 502".
  html.headers = {{"Content-Type", "text/html"}};
  fake::Reply cut_after_object = reply_with(500, "{\"detail\":\"boom\"}   and more");
  // The object is 17 bytes, so a cut after 20 falls in the trailing spaces. The object's end is
  // found before the cut, so "boom" is used and the broken read never surfaces.
  cut_after_object.cut_after = 20;

  // Cases cover the decoder's rules. detail is used as-is when non-empty, while code and
  // resolution are trimmed and ignored when blank. Without a code, 401 gives
  // authentication_required and other statuses give api_error. Members of other types count as
  // absent, and only the first value of the body is read.
  const std::vector<ErrorCase> cases = {
      {"detail only", reply_with(401, R"({"detail":"token expired"})"), "token expired", "authentication_required", ""},
      {"detail, code and resolution",
       reply_with(409, R"({"detail":"name taken","code":" name_conflict ","resolution":"  pick another name "})"),
       "name taken. pick another name", "name_conflict", ""},
      {"retry after", reply_with(429, R"({"detail":"slow down"})", {{"Retry-After", " 30 "}}), "slow down", "api_error",
       "30"},
      {"long retry after", reply_with(429, "{}", {{"Retry-After", long_retry}}), "http 429", "api_error",
       long_retry.substr(0, 128)},
      {"html page", html, "http 502", "api_error", ""},
      {"empty body 401", reply_with(401, ""), "http 401", "authentication_required", ""},
      {"blank members", reply_with(400, R"({"detail":"","code":"  ","resolution":" "})"), "http 400", "api_error", ""},
      {"members of other types", reply_with(422, R"({"detail":5,"code":7,"resolution":true})"), "http 422",
       "api_error", ""},
      {"detail kept untrimmed", reply_with(500, R"({"detail":"  spaced  "})"), "  spaced  ", "api_error", ""},
      {"only the first value counts", reply_with(403, R"({"detail":"no"} <trailing>)"), "no", "api_error", ""},
      {"array body", reply_with(404, R"([{"detail":"x"}])"), "http 404", "api_error", ""},
      {"complete object before a cut", cut_after_object, "boom", "api_error", ""},
  };
  auto c = client(kKey);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.route("GET", "/api/thing", tc.reply);
    auto r = c.json(Context::background(), "GET", "/api/thing");
    ASSERT_FALSE(r.has_value());
    // Every case must give exit code 1 and keep the reply's own status.
    expect_api_error(r.error(), tc.message, tc.code, 1, tc.reply.status);
    // retry_after lives only on the Error payload, so it is fetched with find<Error>() rather than
    // via expect_api_error.
    const Error* e = r.error().find<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->retry_after, tc.retry_after);
  }
}

// Twelve bytes end inside the detail string, before the object is complete. The read failure is
// returned as is, a network_error with status 0, not the "http 500" fallback.
TEST_F(DecodeTest, ErrorBodyCutShortIsANetworkError) {
  fake::Reply r = reply_with(500, R"({"detail":"this is a long message"})");
  r.cut_after = 12;
  fake_.route("GET", "/api/thing", r);
  auto got = client(kKey).json(Context::background(), "GET", "/api/thing");
  ASSERT_FALSE(got.has_value());
  expect_api_error(got.error(), "unexpected EOF", "network_error", 1, 0);
}

// want empty means the call must fail with message as an invalid_response.
struct BodyCase {
  const char* name;
  int status;
  std::string body;
  std::optional<json::Value> want;  // none: fails with `message`
  std::string message;
};

// An array, string or number fails at its first byte, since only '{' or 'n' are accepted. "null x"
// is judged as soon as the four letters arrive. An empty body or an unfinished object ends the
// read with no value, giving invalid JSON.
TEST_F(DecodeTest, SuccessBodiesMustBeExactlyOneObject) {
  const std::vector<BodyCase> cases = {
      {"object with trailing white space", 200, "{\"a\":1}\n \t\r\n", json::Value::map({{"a", 1}}), ""},
      {"created", 201, " {\"id\":\"c_1\"}", json::Value::map({{"id", "c_1"}}), ""},
      {"array", 200, "[1,2]", std::nullopt, "server returned invalid JSON"},
      {"string", 200, "\"text\"", std::nullopt, "server returned invalid JSON"},
      {"number", 200, "12", std::nullopt, "server returned invalid JSON"},
      {"null", 200, "null", std::nullopt, "server returned non-object JSON"},
      {"null with something after it", 201, "null x", std::nullopt, "server returned non-object JSON"},
      {"two objects", 200, "{\"a\":1}{\"b\":2}", std::nullopt, "server returned invalid JSON"},
      {"object and garbage", 200, "{\"a\":1} ,", std::nullopt, "server returned invalid JSON"},
      {"empty", 200, "", std::nullopt, "server returned invalid JSON"},
      {"unfinished", 200, "{\"a\":", std::nullopt, "server returned invalid JSON"},
  };
  auto c = client(kKey);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.route("GET", "/api/thing", fake::Reply::json(tc.status, tc.body));
    auto r = c.json(Context::background(), "GET", "/api/thing");
    if (tc.want) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *tc.want);
    } else {
      ASSERT_FALSE(r.has_value());
      expect_api_error(r.error(), tc.message, "invalid_response", 1, tc.status);
    }
  }
}

// The json() call turns 204 into an empty object. upload() reads the empty body and fails with the
// same message as an empty 200 would, keeping status 204.
TEST_F(DecodeTest, NoContentIsAnEmptyObjectForJSONButNotForUpload) {
  fake_.route("DELETE", "/api/thing", fake::Reply{.status = 204});
  auto c = client(kKey);
  auto r = c.json(Context::background(), "DELETE", "/api/thing");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->is_object());
  EXPECT_EQ(r->size(), 0u);

  fake_.route("PUT", "/api/thing", fake::Reply{.status = 204});
  io::StringReader data("payload");
  auto u = c.upload(Context::background(), "PUT", "/api/thing", data);
  ASSERT_FALSE(u.has_value());
  expect_api_error(u.error(), "server returned invalid JSON", "invalid_response", 1, 204);
}

// A cut after 8 bytes falls mid-object. The read error passes through unchanged as a
// network_error, not invalid_response.
TEST_F(DecodeTest, SuccessBodyCutShortIsTheReadingFailure) {
  fake::Reply r = fake::Reply::json(200, R"({"a":"a long enough value"})");
  r.cut_after = 8;
  fake_.route("GET", "/api/thing", r);
  auto got = client(kKey).json(Context::background(), "GET", "/api/thing");
  ASSERT_FALSE(got.has_value());
  expect_api_error(got.error(), "unexpected EOF", "network_error", 1, 0);
}

// A body handed out `piece` bytes per read; `held_open`, it never ends: after
// its bytes every read fails, as a long poll's would at its (much later) end.
class PieceReader final : public io::Reader {
 public:
  // piece sets the most bytes any single read returns, even when the caller's buffer is larger.
  PieceReader(std::string data, std::size_t piece, bool held_open)
      : data_(std::move(data)), piece_(piece), held_open_(held_open) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // Checked before copying, so a held-open reader never reports end of body (a read of 0).
    // Anything still waiting for more bytes therefore fails with "still open".
    if (pos_ == data_.size() && held_open_) return fail("still open");
    // The smallest of the buffer, the piece size and what remains. Without held_open, once data
    // runs out this gives 0, which is end of body.
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  bool held_open_;
  std::size_t pos_ = 0;
};

// early marks a result decided before the body ends, so holding the body open must not change it.
struct ScanCase {
  const char* name;
  std::string body;
  std::optional<json::Value> want;  // none: fails with `message`
  std::string message;
  // For example, "nul" is not early: it could still become null, so it waits for more bytes.
  bool early;  // decided before the body ends
};

// Every case runs at piece sizes 1, 2, 7 and 16384. One-byte pieces split each escape, multi-byte
// character and structural byte across reads, so ObjectEnd's depth, string and escape state must
// carry across feeds. 16384 matches the decoder's chunk, so the whole body arrives in one read.
TEST(DecodeJSONResponse, FindsTheObjectsEndWhereverThePiecesAreCut) {
  // 1001 nested arrays: ObjectEnd counts depth and finds the end, but the parser rejects the
  // object, so the case fails early with invalid JSON.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::vector<ScanCase> cases = {
      {"braces and brackets inside strings", R"({"a":"}]{[","b":["}"]})",
       json::Value::map({{"a", "}]{["}, {"b", json::Value::array({"}"})}}), "", false},
      {"escaped quote", R"({"a":"say \"}\" twice"})", json::Value::map({{"a", "say \"}\" twice"}}), "", false},
      {"escaped backslash before the closing quote", R"({"a":"dir\\","b":"}"})",
       json::Value::map({{"a", "dir\\"}, {"b", "}"}}), "", false},
      {"unicode escape of a quote", R"({"a":"\u0022}"})", json::Value::map({{"a", "\"}"}}), "", false},
      {"nested objects and arrays", " \n{\"a\":{\"b\":[{},[]]},\"c\":[{\"d\":{}}]}\n",
       json::Value::map({{"a", json::Value::map({{"b", json::Value::array({json::Value::map(), json::Value::array()})}})},
                         {"c", json::Value::array({json::Value::map({{"d", json::Value::map()}})})}}),
       "", false},
      {"multi-byte text", "{\"a\":\"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93\"}", json::Value::map({{"a", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93"}}),
       "", false},
      {"leading junk", "<html>{}", std::nullopt, "server returned invalid JSON", true},
      {"leading array", " [{}]", std::nullopt, "server returned invalid JSON", true},
      {"null", "  null", std::nullopt, "server returned non-object JSON", true},
      {"null and more", "null{}", std::nullopt, "server returned non-object JSON", true},
      {"a word that is no null", "nil", std::nullopt, "server returned invalid JSON", true},
      {"trailing junk", "{\"a\":1}\n x", std::nullopt, "server returned invalid JSON", true},
      {"second object", "{}{}", std::nullopt, "server returned invalid JSON", true},
      {"mismatched close", R"({"a":[1}])", std::nullopt, "server returned invalid JSON", true},
      {"invalid member", R"({"a":tru})", std::nullopt, "server returned invalid JSON", true},
      {"nesting beyond the parser's depth", "{\"a\":" + deep + "}", std::nullopt, "server returned invalid JSON",
       true},
      {"string left open", R"({"a":"}})", std::nullopt, "server returned invalid JSON", false},
      {"escape at the very end", R"({"a":"\)", std::nullopt, "server returned invalid JSON", false},
      {"only white space", " \r\n\t ", std::nullopt, "server returned invalid JSON", false},
      {"null cut short", "nul", std::nullopt, "server returned invalid JSON", false},
  };
  for (const auto& tc : cases) {
    // A fresh PieceReader per run, since each one is consumed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{16384}}) {
      for (bool held_open : {false, true}) {
        SCOPED_TRACE(::testing::Message() << tc.name << ", pieces of " << piece << (held_open ? ", held open" : ""));
        PieceReader body(tc.body, piece, held_open);
        auto r = detail::decode_json_response(body, 200, kMaxJsonReply);
        // These cases need the body's end to decide, so a held-open reader must surface its own
        // failure text unchanged.
        if (held_open && !tc.early) {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().text(), "still open") << "nothing decided before the end";
        } else if (tc.want) {
          ASSERT_TRUE(r.has_value()) << r.error().text();
          EXPECT_EQ(*r, *tc.want);
        } else {
          ASSERT_FALSE(r.has_value());
          expect_api_error(r.error(), tc.message, "invalid_response", 1, 200);
        }
      }
    }
  }
}

TEST(DecodeJSONResponse, EveryByteCountsTowardsTheLimit) {
  // 1 + 3 + 1 + 6 + 1 = 12 bytes, used as the limit itself below.
  const std::string object = R"({"a":"0123"})";  // 12 bytes
  struct LimitCase {
    const char* name;
    std::string body;
    bool fits;
  } cases[] = {
      {"exactly the limit", object, true},
      {"one byte over", object + " ", false},
      {"leading white space over", "\n" + object, false},
      {"unfinished object over", R"({"a":"0123456789)", false},
      {"endless white space", std::string(100, ' '), false},
  };
  // Leading white space is skipped by the decoder yet still counted by the limit, so one newline
  // is enough to go over. size_text prints 12 as "12 bytes" because 12 is not a multiple of 1024.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    io::StringReader body(tc.body);
    auto r = detail::decode_json_response(body, 200, object.size());
    if (tc.fits) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    expect_api_error(r.error(), "response body exceeds 12 bytes", "network_error", 1, 0);
  }
}

// A realistic element of the computer list, about 190 bytes.
std::string computer_json(std::size_t i) {
  // The id number is offset by 1000000 so each id has the same number of digits; the slug number
  // varies in length.
  return "{\"id\":\"cmp_" + std::to_string(1000000 + i) + "\",\"slug\":\"box-" + std::to_string(i) +
         "\",\"status\":\"running\",\"created_at\":\"2025-01-01T00:00:00Z\",\"visibility\":\"private\","
         "\"network_policy\":{\"mode\":\"open\",\"allowed_hosts\":[\"pypi.org\",\"github.com\"]}}";
}

// About 16 KiB of list elements, each followed by a comma.
std::string list_piece() {
  std::string out;
  // Stops once 16384 is reached, so the piece ends in a comma and may overshoot by less than one
  // element.
  for (std::size_t i = 0; out.size() < 16384; ++i) out += computer_json(i) + ",";
  return out;
}

// A 200 that starts a list of computers and never ends it.
fake::Reply endless_list() {
  // The array is opened and never closed, so only the size bound can end the read.
  fake::Reply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.chunks = {{R"({"computers":[)", 0ms}};
  r.endless = list_piece();
  return r;
}

// Failures of a broken client come within seconds instead of never: long
// polls have no route deadline of their own.
Context patient() { return Context::background().with_timeout(20s); }

// Each way of reading a JSON reply, on one path.
struct JsonCall {
  const char* name;
  std::string method;
  // A plain function pointer, so the table can hold capture-free lambdas.
  Result<json::Value> (*call)(const Client&, const Context&, const std::string& path);
};

// The four client entry points that return JSON; each test case is run through all of them.
const std::vector<JsonCall> kJsonCalls = {
    {"json", "GET", [](const Client& c, const Context& ctx, const std::string& p) { return c.json(ctx, "GET", p); }},
    {"long_poll", "GET",
     [](const Client& c, const Context& ctx, const std::string& p) { return c.long_poll_json(ctx, "GET", p); }},
    {"public", "POST",
     [](const Client& c, const Context& ctx, const std::string& p) { return c.public_json(ctx, "POST", p); }},
    {"upload", "PUT",
     [](const Client& c, const Context& ctx, const std::string& p) {
       // A fresh reader per call, so every upload sends the whole payload from its start.
       io::StringReader data("payload");
       return c.upload(ctx, "PUT", p, data);
     }},
};

// The JSON bound lowered for one test, so its edge is reached in a few KiB.
class ScopedJsonLimit {
 public:
  // A bytes value of 0 selects the real bound, the same as the case table's 0.
  explicit ScopedJsonLimit(std::size_t bytes) { testing::set_json_reply_limit(bytes); }
  // Resets to the real bound even when an assertion leaves the loop body early.
  ~ScopedJsonLimit() { testing::set_json_reply_limit(0); }
  ScopedJsonLimit(const ScopedJsonLimit&) = delete;
  ScopedJsonLimit& operator=(const ScopedJsonLimit&) = delete;
};

TEST_F(DecodeTest, JSONRepliesStopAtTheirBound) {
  // The endless bodies and the edge run against a bound lowered to 64 KiB, so the
  // table stays quick; the declared lengths are refused before any body, so they
  // meet the real one.
  constexpr std::size_t kLowered = std::size_t{64} << 10;
  // The object completes at once. Decoding then stays in the after stage reading endless spaces,
  // until the limit counts them over 64 KiB.
  fake::Reply object_then_blanks = fake::Reply::json(200, "");
  object_then_blanks.chunks = {{R"({"computers":[]})", 0ms}};
  object_then_blanks.endless = std::string(16384, ' ');
  fake::Reply declared_huge = fake::Reply::json(200, R"({"computers":[)");
  // A Content-Length of 2 GiB with only a partial body sent; it must be refused from the header,
  // not by reading.
  declared_huge.declared_length = std::uint64_t{2} << 30;
  fake::Reply declared_one_over = fake::Reply::json(200, "");
  declared_one_over.declared_length = kMaxJsonReply + 1;
  std::string at_bound = R"({"computers":[]})";
  // Padded with spaces to exactly 65536 bytes. Reaching the limit is not going over it, so this
  // reply decodes.
  at_bound.resize(kLowered, ' ');
  fake::Reply exactly_the_bound = fake::Reply::json(200, at_bound);
  exactly_the_bound.close_after = true;  // so the count of open connections below concerns the refused ones
  struct Case {
    const char* name;
    fake::Reply reply;
    std::size_t limit;  // 0: the real bound
    const char* error;  // nullptr: the reply decodes
  } cases[] = {
      {"a list without end", endless_list(), kLowered, "response body exceeds 64 KiB"},
      {"white space without end after the object", object_then_blanks, kLowered, "response body exceeds 64 KiB"},
      // Held open after the head: only refusing at once ends these before the deadline.
      {"a Content-Length of 2 GiB", declared_huge, 0, "response body exceeds 64 MiB"},
      {"a Content-Length one byte over", declared_one_over, 0, "response body exceeds 64 MiB"},
      {"a reply of exactly the bound, declared", exactly_the_bound, kLowered, nullptr},
  };
  auto c = client(kKey);
  for (const auto& call : kJsonCalls) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(::testing::Message() << call.name << ": " << tc.name);
      // Set per case and restored at scope end, so a case with limit 0 runs against the real
      // bound.
      ScopedJsonLimit limit(tc.limit);
      const std::string path = "/api/computers/" + std::string(call.name);
      fake_.route(call.method, path, tc.reply);
      // A 20-second deadline, so a client that waits on an endless body fails this test instead of
      // hanging.
      auto r = call.call(c, patient(), path);
      if (tc.error == nullptr) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        // The padded reply is the only success case; its list is empty.
        EXPECT_EQ(r->find("computers")->size(), 0u);
        continue;
      }
      ASSERT_FALSE(r.has_value());
      expect_api_error(r.error(), tc.error, "network_error", 1, 0);
    }
  }
  // Refused replies are never read to their end, so their connections must be closed rather than
  // kept for reuse.
  EXPECT_TRUE(fake_.wait_open_connections(0, 10s)) << "every refused reply's connection is dropped";
}

TEST_F(DecodeTest, AListOfFifteenMiBDecodes) {
  // Under the sanitizers sending and parsing 15 MiB takes seconds; the route
  // deadline is no part of this test.
  testfix::ScopedTimeoutScale generous(6.0);
  // Elements are appended until the body reaches 15 MiB. One more element then closes the list,
  // and count++ leaves count equal to the number of elements.
  std::string body = R"({"computers":[)";
  std::size_t count = 0;
  for (; body.size() < (std::size_t{15} << 20); ++count) body += computer_json(count) + ",";
  body += computer_json(count++) + "]}";
  fake_.route("GET", "/api/computers", fake::Reply::json(200, body));
  auto r = client(kKey).json(Context::background(), "GET", "/api/computers");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const json::Value* list = r->find("computers");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), count);
  // Only the last element is compared, enough to show the tail survived the 15 MiB read.
  EXPECT_EQ(list->items().back(), *json::parse(computer_json(count - 1)));
}

// bytes() reads a whole body, so both an endless body and a declared length one over
// kMaxBytesReply must fail at the 64 MiB bound.
TEST_F(DecodeTest, BytesStopAtTheirBound) {
  fake::Reply endless;
  endless.endless = std::string(65536, 'b');
  fake::Reply declared = fake::Reply::json(200, "");
  declared.headers = {{"Content-Type", "application/octet-stream"}};
  declared.declared_length = kMaxBytesReply + 1;
  auto c = client(kKey);
  for (const auto& reply : {endless, declared}) {
    fake_.route("GET", "/api/computers/c_1/files/big", reply);
    auto r = c.bytes(patient(), "GET", "/api/computers/c_1/files/big");
    ASSERT_FALSE(r.has_value());
    expect_api_error(r.error(), "response body exceeds 64 MiB", "network_error", 1, 0);
  }

  // Downloads are not read whole, so nothing bounds them here.
  fake_.route("GET", "/api/computers/c_1/files/big", endless);
  auto d = c.download(patient(), "GET", "/api/computers/c_1/files/big");
  ASSERT_TRUE(d.has_value()) << d.error().text();
  char buf[65536];
  std::size_t total = 0;
  // Reading runs until total passes kMaxBytesReply by at least one byte, showing a download is not
  // cut at the bytes bound.
  while (total <= kMaxBytesReply) {
    auto n = (*d)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    ASSERT_GT(*n, 0u);
    total += *n;
  }
}

TEST_F(DecodeTest, ErrorRepliesAreCutAtTheirBoundAndKeepTheirStatus) {
  // Gives n + 13 bytes. 60000 gives 60013, inside the 64 KiB error bound; 1 << 20 is far over it.
  auto detail_of = [](std::size_t n) { return R"({"detail":")" + std::string(n, 'd') + R"("})"; };
  // Opens a detail string and never ends it, so the object never completes and the limit stops
  // reading. With no fields parsed, the message falls back to "http 500".
  fake::Reply endless_detail;
  endless_detail.status = 500;
  endless_detail.headers = {{"Content-Type", "application/json"}};
  endless_detail.chunks = {{R"({"detail":")", 0ms}};
  endless_detail.endless = std::string(16384, 'd');
  fake::Reply endless_401 = endless_detail;
  endless_401.status = 401;
  fake::Reply endless_blanks = endless_detail;
  endless_blanks.chunks.clear();
  // No chunks, so the decoder sees only white space, never starts an object, and hits the limit.
  endless_blanks.endless = std::string(16384, ' ');
  const std::string fits = detail_of(60000);
  struct Case {
    const char* name;
    fake::Reply reply;
    std::string message;
    std::string code;
  } cases[] = {
      {"detail without end", endless_detail, "http 500", "api_error"},
      {"detail without end on a 401", endless_401, "http 401", "authentication_required"},
      {"white space without end", endless_blanks, "http 500", "api_error"},
      {"a long detail, sized", reply_with(503, detail_of(1 << 20)), "http 503", "api_error"},
      {"a long detail that fits", reply_with(500, fits), std::string(60000, 'd'), "api_error"},
  };
  auto c = client(kKey);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.route("GET", "/api/computers", tc.reply);
    auto r = c.json(patient(), "GET", "/api/computers");
    ASSERT_FALSE(r.has_value());
    expect_api_error(r.error(), tc.message, tc.code, 1, tc.reply.status);
  }
}

struct CheckCase {
  const char* name;
  json::Value value;
  bool object, array, string, number;
};

// Each value goes through all four checks, and only its own kind may pass. The string check trims,
// so "  c_1 " yields "c_1", while a blank string fails as not non-empty. Failures name the path
// given and carry status 0.
TEST(SingleValueChecks, AcceptOnlyTheirKind) {
  const std::vector<CheckCase> cases = {
      {"object", json::Value::map({{"a", 1}}), true, false, false, false},
      {"array", json::Value::array({1, 2}), false, true, false, false},
      {"string", json::Value("  c_1 "), false, false, true, false},
      {"blank string", json::Value("   "), false, false, false, false},
      {"number", json::Value(2.5), false, false, false, true},
      {"null", json::Value(), false, false, false, false},
      {"bool", json::Value(true), false, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An object has no size of 2, so unlike the array branch only its failure is checked.
    auto o = object(tc.value, "response.computer");
    EXPECT_EQ(o.has_value(), tc.object);
    if (!o) {
      expect_api_error(o.error(), "server returned invalid response: response.computer: expected object",
                       "invalid_response", 1, 0);
    }
    auto a = array(tc.value, "response.items");
    EXPECT_EQ(a.has_value(), tc.array);
    if (a) {
      EXPECT_EQ(a->size(), 2u);
    } else {
      expect_api_error(a.error(), "server returned invalid response: response.items: expected array",
                       "invalid_response", 1, 0);
    }
    auto s = string(tc.value, "response.id");
    EXPECT_EQ(s.has_value(), tc.string);
    if (s) {
      EXPECT_EQ(*s, "c_1");
    } else {
      expect_api_error(s.error(), "server returned invalid response: response.id: expected non-empty string",
                       "invalid_response", 1, 0);
    }
    auto n = number(tc.value, "response.size");
    EXPECT_EQ(n.has_value(), tc.number);
    if (n) {
      EXPECT_EQ(*n, 2.5);
    } else {
      expect_api_error(n.error(), "server returned invalid response: response.size: expected number",
                       "invalid_response", 1, 0);
    }
  }
}

}  // namespace
}  // namespace vorn::api
