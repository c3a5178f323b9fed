/*
 * Gets the tickets a remote terminal needs before each connection and turns their addresses into
 * WebSocket URLs. Creation posts one body with a fresh request id and retries transient failures
 * with a doubling wait, all within timing.limit. Resuming posts once, optionally naming the last
 * output id. Both replies pass through decode_terminal_ticket, and terminal_websocket_url then
 * resolves and checks the address. The helpers redact_url_query and query_unescape remove query
 * values, which can carry the ticket, from messages.
 */
#include "internal/command/terminal/terminal_ticket.hpp"

#include <openssl/rand.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {

namespace {

vorn::Error interrupted(const Context& ctx) {
  // Status 0 and exit code 130; the context's own error is kept as the cause.
  api::Error detail{"command interrupted", std::string(output::code::kInterrupted), 130, 0, ""};
  return vorn::Error::with(std::move(detail), "command interrupted", ctx.err());
}

vorn::Error could_not_start() {
  return api::make_error("terminal could not start within five minutes", output::code::kTimeout, 1);
}

vorn::Error not_websocket() { return vorn::Error("terminal endpoint did not return a websocket URL"); }

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  // An empty needle would match at every position and never end the loop.
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + replacement.size())) {
    text.replace(at, needle.size(), replacement);
  }
}

// Returns -1 for any character that is not a hex digit, which query_unescape treats as a broken
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank; a broken escape gives none.
std::optional<std::string> query_unescape(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out.push_back(' ');
    } else if (raw[i] == '%') {
      // A '%' needs two characters after it; "a%2" gives no result, while "a%2Bb" decodes to
      // "a+b".
      if (i + 2 >= raw.size()) return std::nullopt;
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

}  // namespace

Result<TerminalTicket> decode_terminal_ticket(const json::Value& reply, std::optional<std::string_view> known_id) {
  auto object = api::object(reply, "response");
  if (!object) return fail(object.error());
  ResponseFields fields;
  TerminalTicket ticket;
  if (known_id) {
    // A known id is still checked for blankness, but it is kept as the session id either way; any
    // reply id is ignored.
    if (known_id->find_first_not_of(" \t\r\n") == std::string_view::npos) fields.set(invalid_response("response.id"));
    ticket.session_id = std::string(*known_id);
  } else {
    ticket.session_id = fields.text(reply.find("id"), "response.id");
    // The id goes into later request paths.
    if (!fields.failed()) {
      if (auto segment = response_path_segment(ticket.session_id, "response.id"); !segment) fields.set(segment.error());
    }
  }
  (void)fields.text(reply.find("ticket"), "response.ticket");
  (void)fields.text(reply.find("expires_at"), "response.expires_at");
  ticket.address = fields.text(reply.find("ws_url"), "response.ws_url");
  // Fails with the first field failure recorded, in the order id, ticket, expires_at, ws_url;
  // ticket and expires_at are checked but not kept.
  if (auto st = fields.status(); !st) return fail(st.error());
  return ticket;
}

Result<TerminalTicket> create_terminal_ticket(const Context& ctx, const api::Client& client, std::uint32_t columns,
                                              std::uint32_t rows, std::string_view computer,
                                              std::string_view command, const TerminalTicketTiming& timing) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  // Made once, before the loop, so every retry sends the same request_id and the service can treat
  // repeats as one creation.
  auto request_id = random_id();
  if (!request_id) return fail(request_id.error());
  auto body = json::Value::record({{"request_id", *request_id}, {"cols", columns}, {"rows", rows}});
  if (!command.empty()) body.set("command", std::string(command));

  // Bounds the whole retry loop, including every request and every wait.
  const Context limited = ctx.with_timeout(timing.limit);
  std::chrono::milliseconds delay{250};
  for (;;) {
    auto reply = client.json(limited, "POST", *path + "/terminals", body);
    if (reply) return decode_terminal_ticket(*reply, std::nullopt);
    // Checked before the limited context, so a cancelled caller gets the interrupted error with
    // 130 and not the timeout.
    if (ctx.done()) return fail(interrupted(ctx));
    if (limited.done()) return fail(could_not_start());
    if (!retryable_api_error(reply.error())) return fail(reply.error());
    const auto wait = timing.shorten ? timing.shorten(delay) : delay;
    // A wait ending early means one of the contexts finished; the caller's own cancellation again
    // decides between interrupted and timeout.
    if (limited.wait_for(wait)) return fail(ctx.done() ? interrupted(ctx) : could_not_start());
    // Delays run 250, 500, 1000, 2000, 4000 and 8000 ms; 8000 is no longer below 5 s, so it stays
    // there.
    if (delay < std::chrono::seconds(5)) delay *= 2;
  }
}

Result<TerminalTicket> resume_terminal(const Context& ctx, const api::Client& client, std::string_view computer,
                                       std::string_view session_id, std::optional<std::uint64_t> after_id) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  // Escapes the id for the path, so "term 1" becomes "term%201"; an id such as ".." is refused
  // before any request.
  auto segment = path_segment(session_id, "terminal session");
  if (!segment) return fail(segment.error());
  auto body = json::Value::record();
  // Without an id the body is "{}"; an id of 41 gives {"after_id":41}.
  if (after_id) body.set("after_id", *after_id);
  auto reply = client.json(ctx, "POST", *path + "/terminals/" + *segment + "/ticket", body);
  if (!reply) return fail(reply.error());
  return decode_terminal_ticket(*reply, session_id);
}

Result<TerminalTicket> initial_terminal_ticket(const Context& ctx, const api::Client& client, std::uint32_t columns,
                                               std::uint32_t rows, std::string_view computer,
                                               std::string_view session_id, std::string_view command,
                                               const TerminalTicketTiming& timing) {
  // A resume ignores columns, rows, command and timing; it makes one request without retrying.
  if (!session_id.empty()) return resume_terminal(ctx, client, computer, session_id, std::nullopt);
  return create_terminal_ticket(ctx, client, columns, rows, computer, command, timing);
}

Result<std::string> terminal_websocket_url(std::string_view base_url, std::string_view ticket_address) {
  namespace urls = boost::urls;
  // The parser's own message never quotes the address: it carries the ticket.
  auto ref = urls::parse_uri_reference(ticket_address);
  if (!ref) return fail("terminal endpoint returned an invalid URL: " + ref.error().message());
  // Parsed even when the address is absolute, because the plaintext check below still needs the
  // base's scheme.
  auto base = urls::parse_uri(base_url);
  urls::url address(*ref);
  if (!ref->has_scheme()) {
    if (!base) return fail_wrap("invalid terminal base URL", vorn::Error(base.error().message()));
    urls::url resolved(*base);
    if (auto r = resolved.resolve(*ref); !r) {
      return fail("terminal endpoint returned an invalid URL: " + r.error().message());
    }
    address = std::move(resolved);
  }
  switch (address.scheme_id()) {
    case urls::scheme::http:
      address.set_scheme_id(urls::scheme::ws);
      break;
    case urls::scheme::https:
      address.set_scheme_id(urls::scheme::wss);
      break;
    case urls::scheme::ws:
    case urls::scheme::wss:
      break;
    default:
      return fail(not_websocket());
  }
  // Runs after http was mapped to ws, so an http address is refused under an https base just as a
  // ws one is.
  if (address.scheme_id() == urls::scheme::ws && !(base && base->scheme_id() == urls::scheme::http)) {
    return fail(not_websocket());
  }
  return std::string(address.buffer());
}

bool retryable_api_error(const vorn::Error& err) {
  // find looks through wrapping as well, so a wrapped API error is judged like a bare one.
  const auto* api_error = err.find<api::Error>();
  if (api_error == nullptr) return false;
  const int status = api_error->status_code;
  if (status == 408 || status == 425 || status == 429 || status >= 500) return true;
  return api_error->code == output::code::kNetworkError || api_error->code == output::code::kTimeout;
}

Result<std::string> random_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return fail("random source failed");
  // Sets the version nibble to 4 and the top variant bits to 10, so the third group starts with 4
  // and the fourth with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0x0F]);
  }
  return id;
}

std::string redact_url_query(std::string message, std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed || !parsed->has_query()) return message;
  const std::string_view query = parsed->encoded_query();
  std::size_t start = 0;
  // Uses <= so the element after a trailing '&' is still visited; start then passes the end and
  // the loop stops.
  while (start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view element = query.substr(start, amp - start);
    start = amp + 1;
    const std::size_t eq = element.find('=');
    // A key with no '=' or with an empty value is skipped, so keys themselves stay in the message.
    if (eq == std::string_view::npos) continue;
    const std::string_view value = element.substr(eq + 1);
    if (value.empty()) continue;
    replace_all(message, value, "[REDACTED]");
    // The unescaped form is replaced too: a message can quote "a+b" when the query holds "a%2Bb".
    if (auto plain = query_unescape(value); plain && !plain->empty()) replace_all(message, *plain, "[REDACTED]");
  }
  return message;
}

}  // namespace vorn::command
