// Package-internal: how one request is opened and how replies are decoded. Only
// the files of this package include it.
#pragma once

#include <chrono>
#include <cstddef>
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
  // For a reply read whole into memory, the most its body may hold: a 2xx reply
  // that declares a longer one is refused before any of it is read. 0 for the
  // replies consumed as they arrive (streams, downloads).
  std::size_t body_limit = 0;
};

// A reply with a 2xx status; every other status has been decoded into an error.
struct Reply {
  int status = 0;
  std::unique_ptr<Body> body;
};

Result<Reply> open(const Client& client, const Context& ctx, const Outgoing& out);

// kMaxJsonReply, or what a test has lowered it to.
std::size_t json_reply_limit();

// The route time-out after the test seam's scale.
Context::Clock::duration scaled(std::chrono::seconds timeout);

// The errors the transport gives every operation.
vorn::Error interrupted(std::optional<vorn::Error> cause);
vorn::Error timed_out();
vorn::Error network_error(std::string text);
// The network_error of a reply longer than a body limit ("response body exceeds 64 MiB").
vorn::Error body_too_large(std::size_t limit);

// The api::Error of a non-2xx reply, or the failure of reading its body. At most
// kMaxErrorReply bytes are read: a reply whose object does not end within them
// gives the error of a body that is no JSON.
vorn::Error decode_http_error(int status, const std::optional<std::string>& retry_after, io::Reader& body);

// Exactly one JSON object followed by nothing but white space, all of it within
// `limit` bytes (body_too_large otherwise); read in one pass and parsed once.
Result<json::Value> decode_json_response(io::Reader& body, int status, std::size_t limit);

}  // namespace vorn::api::detail
