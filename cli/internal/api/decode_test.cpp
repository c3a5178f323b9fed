#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/api/api_test_fixture.hpp"

namespace vorn::api {
namespace {

using testfix::expect_api_error;

const Env kKey{{"VORN_API_KEY", "key_env"}};

class DecodeTest : public testfix::ApiTest {};

struct ErrorCase {
  const char* name;
  fake::Reply reply;
  std::string message;
  std::string code;
  std::string retry_after;
};

fake::Reply reply_with(int status, std::string body, std::vector<fake::Header> headers = {}) {
  fake::Reply r = fake::Reply::json(status, std::move(body));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

TEST_F(DecodeTest, NonSuccessRepliesBecomeErrors) {
  const std::string long_retry(200, '7');
  fake::Reply html = reply_with(502, "<html><body><h1>502 Bad Gateway</h1></body></html>");
  html.headers = {{"Content-Type", "text/html"}};
  fake::Reply cut_after_object = reply_with(500, "{\"detail\":\"boom\"}   and more");
  cut_after_object.cut_after = 20;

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
    expect_api_error(r.error(), tc.message, tc.code, 1, tc.reply.status);
    const Error* e = r.error().find<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->retry_after, tc.retry_after);
  }
}

TEST_F(DecodeTest, ErrorBodyCutShortIsANetworkError) {
  fake::Reply r = reply_with(500, R"({"detail":"this is a long message"})");
  r.cut_after = 12;
  fake_.route("GET", "/api/thing", r);
  auto got = client(kKey).json(Context::background(), "GET", "/api/thing");
  ASSERT_FALSE(got.has_value());
  expect_api_error(got.error(), "unexpected EOF", "network_error", 1, 0);
}

struct BodyCase {
  const char* name;
  int status;
  std::string body;
  std::optional<json::Value> want;  // none: fails with `message`
  std::string message;
};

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

TEST_F(DecodeTest, SuccessBodyCutShortIsTheReadingFailure) {
  fake::Reply r = fake::Reply::json(200, R"({"a":"a long enough value"})");
  r.cut_after = 8;
  fake_.route("GET", "/api/thing", r);
  auto got = client(kKey).json(Context::background(), "GET", "/api/thing");
  ASSERT_FALSE(got.has_value());
  expect_api_error(got.error(), "unexpected EOF", "network_error", 1, 0);
}

struct CheckCase {
  const char* name;
  json::Value value;
  bool object, array, string, number;
};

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
