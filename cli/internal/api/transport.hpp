// Package-internal: how one request is opened and how replies are decoded. Only
// the files of this package include it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "platform/net/http.hpp"

namespace vorn::api::detail {

struct Access {
  static bool anonymous(const Client& c) { return c.anonymous_; }
};

// What one operation sends. At most one of json_body and reader is set.
struct Outgoing {
  std::string_view method;
  std::string_view path;
  const std::optional<json::Value>* json_body = nullptr;
  io::Reader* reader = nullptr;
  std::chrono::seconds timeout{0};  // 0: no route deadline
  std::vector<net::Header> headers;
};

// A reply with a 2xx status; every other status has been decoded into an error.
struct Reply {
  int status = 0;
  std::unique_ptr<Body> body;
};

Result<Reply> open(const Client& client, const Context& ctx, const Outgoing& out);

// The route time-out after the test seam's scale.
Context::Clock::duration scaled(std::chrono::seconds timeout);

// The errors the transport gives every operation.
vorn::Error interrupted(std::optional<vorn::Error> cause);
vorn::Error timed_out();
vorn::Error network_error(std::string text);

// The api::Error of a non-2xx reply, or the failure of reading its body.
vorn::Error decode_http_error(int status, const std::optional<std::string>& retry_after, io::Reader& body);

// Exactly one JSON object followed by nothing but white space.
Result<json::Value> decode_json_response(io::Reader& body, int status);

}  // namespace vorn::api::detail
