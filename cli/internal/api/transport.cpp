#include <atomic>
#include <charconv>
#include <cstdint>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/transport.hpp"

namespace vorn::api {

namespace {

std::atomic<double> g_timeout_scale{1.0};
std::atomic<std::size_t> g_json_reply_limit{0};

// RFC 9110 token characters: what a method name may consist of.
bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// A control character in the target would end the request line early on the wire.
bool has_control_char(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The transport has checked that a Content-Length is a number; one too large for
// 64 bits is more than any limit too.
bool declares_more(const std::optional<std::string>& content_length, std::size_t limit) {
  if (!content_length) return false;
  std::string_view text = trim_space(*content_length);
  std::uint64_t declared = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && declared > limit;
}

bool deadline_passed(const Context& request) {
  if (!request.done()) return false;
  auto err = request.err();
  return err && err->is<DeadlineExceeded>();
}

// The failure of sending, as the program reports it.
vorn::Error map_send_error(const Context& caller, const Context& request, const vorn::Error& err) {
  if (caller.done() || err.is<Canceled>()) return detail::interrupted(err);
  if (deadline_passed(request) || err.is<DeadlineExceeded>()) return detail::timed_out();
  return detail::network_error(err.text());
}

}  // namespace

vorn::Error make_error(Error detail) {
  std::string text = detail.message;
  return vorn::Error::with(std::move(detail), std::move(text));
}

vorn::Error make_error(std::string message, std::string_view code, int exit_code, int status_code) {
  return make_error(Error{std::move(message), std::string(code), exit_code, status_code, {}});
}

std::chrono::seconds request_timeout(std::string_view method, std::string_view path) {
  using namespace std::chrono_literals;
  auto has = [path](std::string_view word) { return path.find(word) != std::string_view::npos; };
  if (has("/files/")) return 900s;
  if (method == "DELETE" && path.starts_with("/api/computers/")) return 30s;
  for (std::string_view word :
       {"/start", "/archive", "/exec", "/terminals", "/ticket", "/proxy-ticket", "/service/run", "/service/restart"}) {
    if (has(word)) return 180s;
  }
  if (method == "POST" && (path == "/api/computers" || path.starts_with("/api/workspaces/switch"))) return 180s;
  if (has("/service/stop") || has("/service/clear")) return 30s;
  return 10s;
}

namespace testing {
void set_timeout_scale(double scale) { g_timeout_scale.store(scale); }
void set_json_reply_limit(std::size_t bytes) { g_json_reply_limit.store(bytes); }
}  // namespace testing

namespace detail {

std::size_t json_reply_limit() {
  const std::size_t limit = g_json_reply_limit.load();
  return limit == 0 ? kMaxJsonReply : limit;
}

Context::Clock::duration scaled(std::chrono::seconds timeout) {
  const double scale = g_timeout_scale.load();
  if (scale == 1.0) return timeout;
  auto d = std::chrono::duration_cast<Context::Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(timeout.count()) * scale));
  return d > Context::Clock::duration::zero() ? d : Context::Clock::duration(1);
}

// The context error stays in the chain, so callers that ask whether they were
// cancelled (Error::is<Canceled>) still get their answer.
vorn::Error interrupted(std::optional<vorn::Error> cause) {
  return vorn::Error::with(Error{"command interrupted", "interrupted", 130, 0, {}}, "command interrupted",
                           std::move(cause));
}

vorn::Error timed_out() { return make_error("request timed out", "timeout", 1); }

vorn::Error network_error(std::string text) { return make_error(std::move(text), "network_error", 1); }

Result<Reply> open(const Client& client, const Context& ctx, const Outgoing& out) {
  if (!valid_method(out.method)) return fail("invalid method \"" + std::string(out.method) + "\"");

  net::Request req;
  req.method = std::string(out.method);
  if (out.json_body != nullptr && out.json_body->has_value()) {
    req.body = json::write(**out.json_body);
    req.headers.push_back({"Content-Type", "application/json"});
  } else if (out.reader != nullptr) {
    req.body_reader = out.reader;
  }

  req.url = client.base_url();
  req.url += out.path;
  if (has_control_char(req.url)) return fail("invalid request URL \"" + req.url + "\": control character");

  for (const auto& h : out.headers) req.headers.push_back(h);

  // The credential comes first and under the caller's context alone: waiting for
  // another run's configuration lock is no part of this request, so only the
  // command's cancellation ends that wait early, never this route's time-out. A
  // session refresh is a request of its own, with its own route time-out.
  if (!Access::anonymous(client)) {
    auto credential = client.token(ctx);
    if (!credential) {
      const vorn::Error& err = credential.error();
      if (!err.is<Error>() && is_context_error(err)) return fail(map_send_error(ctx, ctx, err));
      return fail(err);
    }
    req.headers.push_back({"Authorization", "Bearer " + *credential});
  }

  // The route deadline counts from here: the request itself.
  Context request = out.timeout > std::chrono::seconds::zero() ? ctx.with_timeout(scaled(out.timeout)) : ctx;

  auto resp = net::Client::shared().send(request, std::move(req));
  if (!resp) return fail(map_send_error(ctx, request, resp.error()));

  const int status = resp->status;
  auto retry_after = resp->header("Retry-After");
  auto body = std::make_unique<Body>(std::move(resp->body), ctx, request, resp->header("Content-Type"));
  if (status >= 200 && status <= 299) {
    if (out.body_limit > 0 && declares_more(resp->header("Content-Length"), out.body_limit)) {
      body->close();
      return fail(body_too_large(out.body_limit));
    }
    return Reply{status, std::move(body)};
  }

  auto err = decode_http_error(status, retry_after, *body);
  body->close();
  return fail(std::move(err));
}

}  // namespace detail

Body::Body(std::unique_ptr<net::Body> body, Context caller, Context request, std::optional<std::string> content_type)
    : body_(std::move(body)),
      caller_(std::move(caller)),
      request_(std::move(request)),
      content_type_(std::move(content_type)) {}

Body::~Body() { close(); }

Result<std::size_t> Body::read(std::span<char> buf) {
  if (closed_) return fail(detail::network_error("read on closed response body"));
  if (!body_) return std::size_t{0};
  auto n = body_->read(buf);
  if (n) return n;
  const vorn::Error& err = n.error();
  if (err.is<Error>()) return fail(err);
  // A context that ended is reported as itself; the runner turns it into
  // "command interrupted".
  if (caller_.done()) return fail(*caller_.err());
  if (request_.done()) {
    auto own = request_.err();
    if (own && own->is<DeadlineExceeded>()) return fail(detail::timed_out());
    return fail(own ? *own : canceled_error());
  }
  if (err.is<DeadlineExceeded>()) return fail(detail::timed_out());
  if (err.is<Canceled>()) return fail(err);
  return fail(detail::network_error(err.text()));
}

void Body::close() {
  closed_ = true;
  if (body_) {
    body_->close();
    body_.reset();
  }
  // Dropping the request context releases the route deadline's timer.
  request_ = caller_;
}

}  // namespace vorn::api
