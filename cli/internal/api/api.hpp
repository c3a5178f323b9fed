// The API client: the only way vorn talks HTTP to the service.
//
// One Client carries the base URL and the environment snapshot; every operation
// opens exactly one request under the caller's context, adds the bearer credential
// unless the client is anonymous, applies the time-out of its route, and turns
// every transport failure and every non-2xx reply into an api::Error with a
// stable code. A Client holds no mutable state after make(); copies are cheap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"

namespace vorn::net {
class Body;
}

namespace vorn::api {

namespace detail {
struct Access;
}

// The error every API call returns; found with vorn::Error::find<api::Error>().
struct Error {
  std::string message;
  std::string code;
  int exit_code = 1;
  int status_code = 0;      // HTTP status; 0 when there was no reply
  std::string retry_after;  // Retry-After trimmed, at most 128 bytes
};

// Replies read whole into memory are bounded; a longer one fails as a
// network_error naming the bound ("response body exceeds 64 MiB"), refused before
// its body is read when its Content-Length already says so, and nothing of it is
// used. The JSON bound (json, long_poll_json, public_json, upload) holds a list
// of about 330,000 computers; bytes is meant for files small enough to hold
// (download streams any size). An error reply is cut at its bound and still
// gives its status. Streams and downloads are consumed as they arrive, unbounded.
inline constexpr std::size_t kMaxJsonReply = std::size_t{64} << 20;
inline constexpr std::size_t kMaxBytesReply = std::size_t{64} << 20;
inline constexpr std::size_t kMaxErrorReply = std::size_t{64} << 10;

vorn::Error make_error(Error detail);
vorn::Error make_error(std::string message, std::string_view code, int exit_code, int status_code = 0);

// A successful reply body. Reads map failures to the program's errors: when the
// caller's context ended, "command interrupted" (code interrupted, 130) wrapping
// that context's error, so is<Canceled>() / is<DeadlineExceeded>() still tell which;
// "request timed out" when the route deadline passed; otherwise a network_error. Closing (or destroying) it releases the connection and
// the route deadline; a read after close fails.
class Body final : public io::Reader {
 public:
  Body(std::unique_ptr<net::Body> body, Context caller, Context request, std::optional<std::string> content_type);
  ~Body() override;
  Result<std::size_t> read(std::span<char> buf) override;
  void close();
  const std::optional<std::string>& content_type() const { return content_type_; }

 private:
  std::unique_ptr<net::Body> body_;
  Context caller_;
  Context request_;
  std::optional<std::string> content_type_;
  bool closed_ = false;
};

class Client {
 public:
  // New: the base URL is the flag value, else VORN_BASE_URL, else the config file's.
  static Result<Client> make(const Env& env, std::string_view base_url_flag);

  const std::string& base_url() const { return base_url_; }
  const Env& env() const { return env_; }

  Result<json::Value> json(const Context& ctx, std::string_view method, std::string_view path,
                           const std::optional<json::Value>& body = std::nullopt) const;
  Result<json::Value> long_poll_json(const Context& ctx, std::string_view method, std::string_view path,
                                     const std::optional<json::Value>& body = std::nullopt) const;
  Result<json::Value> public_json(const Context& ctx, std::string_view method, std::string_view path,
                                  const std::optional<json::Value>& body = std::nullopt) const;
  Result<std::unique_ptr<Body>> stream(const Context& ctx, std::string_view method, std::string_view path,
                                       const std::optional<json::Value>& body = std::nullopt) const;
  Result<std::unique_ptr<Body>> event_stream(const Context& ctx, std::string_view path,
                                             std::int64_t last_event) const;
  Result<std::unique_ptr<Body>> download(const Context& ctx, std::string_view method, std::string_view path) const;
  Result<std::string> bytes(const Context& ctx, std::string_view method, std::string_view path) const;
  // A request whose successful reply says nothing the caller needs: the route
  // time-out and error decoding of json(), and a 2xx body left unread, whatever
  // it holds.
  Status discard(const Context& ctx, std::string_view method, std::string_view path) const;
  Result<json::Value> upload(const Context& ctx, std::string_view method, std::string_view path,
                             io::Reader& body) const;

  Result<config::Session> refresh_session(const Context& ctx, const config::Session& stored) const;
  // A copy that ignores VORN_API_KEY and acts as the stored login.
  Client stored_credential() const;
  // A copy that sends no Authorization header.
  Client anonymous() const;
  // The credential a request carries (refreshing a stale stored session). The
  // wait for another run's configuration lock ends early only when `ctx` does.
  Result<std::string> token(const Context& ctx) const;

 private:
  friend struct detail::Access;
  Client() = default;
  std::string base_url_;
  Env env_;
  bool stored_only_ = false;
  bool anonymous_ = false;
};

// True when the access token's exp claim is more than 30 seconds away.
bool session_fresh(std::string_view access_token);

// The route time-out of JSON and PublicJSON for a method and a whole path.
std::chrono::seconds request_timeout(std::string_view method, std::string_view path);

// Single-value checks; label is the dotted path of the value in the reply. The
// checks of a value the caller keeps lend it (valid while that value lives);
// those of a value handed over move it out, so a reply of thousands of records is
// never copied to be read.
Result<std::reference_wrapper<const json::Value>> object(const json::Value& v, std::string_view label);
Result<json::Value> object(json::Value&& v, std::string_view label);
Result<std::span<const json::Value>> array(const json::Value& v, std::string_view label);
Result<std::vector<json::Value>> array(json::Value&& v, std::string_view label);
Result<std::string> string(const json::Value& v, std::string_view label);
Result<double> number(const json::Value& v, std::string_view label);

namespace testing {
// Scales every route time-out (JSON, PublicJSON, Download, Bytes, Upload) so tests
// can see a deadline pass without waiting seconds; 1.0 restores the real values.
void set_timeout_scale(double scale);
// Lowers the bound of JSON replies, so tests can reach it without sending tens of
// MiB; 0 restores kMaxJsonReply.
void set_json_reply_limit(std::size_t bytes);
}  // namespace testing

}  // namespace vorn::api
