/*
 * Implements the billing command and its upgrade, invoices and portal subcommands. Each fetches a
 * reply with the API client and checks it into display lines, through billing_lines, invoice_lines
 * or the url check for checkout and portal. It then hands a JSON value and those lines to the
 * output writer. Any fault returns one invalid-response error naming a label instead. upper and
 * money format codes and amounts for the lines, and the small predicates enforce value rules
 * beyond the field reader's type checks.
 */
#include <utf8proc.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/response_fields.hpp"
#include "internal/command/account/account_commands.hpp"
#include "internal/command/command.hpp"
#include "internal/command/presentation.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {

namespace {

// Error labels: a billing fault names only the first, and an invoice fault names the second plus
// its index.
constexpr std::string_view kBillingLabel = "response.billing";
constexpr std::string_view kInvoicesLabel = "response.invoices";

// Code point by code point (utf8proc's simple mapping), never the special
// casings that turn one letter into two: a currency code or a status is a
// code, not prose, and keeps its length.
std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      // Not UTF-8: the byte goes through as it is, for safe_text to show.
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // Four bytes hold any encoded code point; m is the length actually written.
    utf8proc_uint8_t encoded[4];
    // Maps one code point to its uppercase form, so "usd" becomes "USD".
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(m));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Cents as "%.2f" of cents/100 would print them, in integers: a double would
// lose cents past 2^53 and round some amounts the wrong way.
std::string money(std::int64_t cents) {
  // Negates in unsigned arithmetic so INT64_MIN gives 2^63 instead of overflowing; -50 gives
  // magnitude 50 and a leading "-".
  std::uint64_t magnitude = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::uint64_t fraction = magnitude % 100;
  std::string text = cents < 0 ? "-" : "";
  text += std::to_string(magnitude / 100);
  // Pads one-digit cents: 2050 splits into 20 and 50, giving "20.50", and 1 splits into 0 and 1,
  // giving "0.01".
  text += fraction < 10 ? ".0" : ".";
  text += std::to_string(fraction);
  return text;
}

// The only four trial states accepted; any other value fails the whole record.
bool valid_trial_status(std::string_view status) {
  return status == "pending" || status == "active" || status == "expired" || status == "none";
}

// An empty value passes, and the tests show absent and null members arriving as empty; anything
// else must parse as RFC 3339, so a bare date fails.
bool valid_optional_timestamp(std::string_view text) { return text.empty() || parse_rfc3339(text).has_value(); }

// An invoice address is a page the user opens to pay or to download the bill;
// one that is not HTTPS could be read or changed on the way.
bool optional_billing_url_valid(std::string_view url) { return url.empty() || url.starts_with("https://"); }

// Called only for trial plans. The end time is appended when known, and "none" falls through to
// the generic "Trial: none".
std::string trial_status_line(std::string_view status, std::string_view ends_at) {
  if (status == "pending") return "Trial: pending";
  if (status == "active") {
    return ends_at.empty() ? std::string("Trial: active") : "Trial: active until " + human_timestamp(ends_at);
  }
  if (status == "expired") {
    return ends_at.empty() ? std::string("Trial: expired") : "Trial: expired on " + human_timestamp(ends_at);
  }
  return "Trial: " + std::string(status);
}

// Any fault of the record refuses it as a whole, under one label: the plan
// decides what the account may do, so a partly readable one is not shown.
Result<std::vector<std::string>> billing_lines(const json::Value& reply) {
  // Every field is read before the single check, all under one label, so the error never says
  // which member failed.
  ResponseFields f;
  std::string plan = f.text(json::member_or_null(reply, "plan"), kBillingLabel);
  std::string trial_status = f.text(json::member_or_null(reply, "trial_status"), kBillingLabel);
  std::string trial_started_at = f.optional_text(reply.find("trial_started_at"), kBillingLabel);
  std::string trial_ends_at = f.optional_text(reply.find("trial_ends_at"), kBillingLabel);
  bool compute_allowed = f.boolean(json::member_or_null(reply, "compute_allowed"), kBillingLabel);
  std::string subscription = f.text(json::member_or_null(reply, "subscription_status"), kBillingLabel);
  std::int64_t price_cents = f.integer(json::member_or_null(reply, "price_cents"), kBillingLabel);
  std::string currency = f.text(json::member_or_null(reply, "currency"), kBillingLabel);
  std::string interval = f.text(json::member_or_null(reply, "interval"), kBillingLabel);
  std::int64_t computer_limit = f.integer(json::member_or_null(reply, "computer_limit"), kBillingLabel);
  std::int64_t guest_memory_mib = f.integer(json::member_or_null(reply, "guest_memory_mib"), kBillingLabel);
  // Value rules on top of the type checks: plan exactly "trial" or "pro" (case-sensitive),
  // optional timestamps parsable, and price, computer limit and memory at least 1.
  if (f.failed() || (plan != "trial" && plan != "pro") || !valid_trial_status(trial_status) ||
      !valid_optional_timestamp(trial_started_at) || !valid_optional_timestamp(trial_ends_at) || price_cents < 1 ||
      computer_limit < 1 || guest_memory_mib < 1) {
    return fail(invalid_response(kBillingLabel));
  }

  std::vector<std::string> lines;
  lines.push_back(plan == "pro" ? "Plan: Pro" : "Plan: Trial");
  if (plan == "trial") lines.push_back(trial_status_line(trial_status, trial_ends_at));
  lines.push_back(compute_allowed ? "Compute: allowed" : "Compute: not allowed");
  lines.push_back("Subscription: " + subscription);
  // For instance usd, 2000 and month give "Pro price: USD 20.00/month"; the interval is shown as
  // sent.
  lines.push_back("Pro price: " + upper(currency) + " " + money(price_cents) + "/" + interval);
  // A limit of 1 gives "1 computer"; any other count takes the plural.
  lines.push_back("Limits: " + std::to_string(computer_limit) + (computer_limit == 1 ? " computer" : " computers") +
                  "; " + std::to_string(guest_memory_mib) + " MiB shared across active computers");
  return lines;
}

// Reads one invoice under its indexed label; number, hosted URL and PDF URL may be empty.
Result<std::string> invoice_line(const json::Value& invoice, std::string_view label) {
  ResponseFields f;
  std::string id = f.text(json::member_or_null(invoice, "id"), label);
  std::string number = f.optional_text(invoice.find("number"), label);
  std::string status = f.text(json::member_or_null(invoice, "status"), label);
  std::string currency = f.text(json::member_or_null(invoice, "currency"), label);
  // The amount_due_cents and amount_paid_cents reads below only validate: a missing or non-integer
  // one fails the invoice, though neither is shown.
  std::int64_t total_cents = f.integer(json::member_or_null(invoice, "total_cents"), label);
  (void)f.integer(json::member_or_null(invoice, "amount_due_cents"), label);
  (void)f.integer(json::member_or_null(invoice, "amount_paid_cents"), label);
  std::string created_at = f.text(json::member_or_null(invoice, "created_at"), label);
  std::string hosted_url = f.optional_text(invoice.find("hosted_invoice_url"), label);
  std::string pdf_url = f.optional_text(invoice.find("invoice_pdf_url"), label);
  if (f.failed() || !parse_rfc3339(created_at) || !optional_billing_url_valid(hosted_url) ||
      !optional_billing_url_valid(pdf_url)) {
    return fail(invalid_response(label));
  }

  // For instance "2025-02-01 08:00 UTC  PAID  USD 20.00  INV-0001"; the id stands in when the
  // number is empty.
  std::string line = human_timestamp(created_at) + "  " + upper(status) + "  " + upper(currency) + " " +
                     money(total_cents) + "  " + (number.empty() ? id : number);
  // The hosted page wins; the PDF address is shown only when there is no hosted one.
  if (!hosted_url.empty()) {
    line += "  " + hosted_url;
  } else if (!pdf_url.empty()) {
    line += "  " + pdf_url;
  }
  return line;
}

Result<std::vector<std::string>> invoice_lines(const json::Value& reply) {
  const json::Value& invoices = json::member_or_null(reply, "invoices");
  const json::Value& has_more = json::member_or_null(reply, "has_more");
  // Both members are checked first, and a wrong shape names response.invoices with no index.
  if (!invoices.is_array() || !has_more.is_bool()) return fail(invalid_response(kInvoicesLabel));
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < invoices.size(); ++i) {
    auto line = invoice_line(invoices.items()[i], std::string(kInvoicesLabel) + "[" + std::to_string(i) + "]");
    // The first bad invoice ends the listing, and lines already built are dropped.
    if (!line) return fail(line.error());
    lines.push_back(std::move(*line));
  }
  // The placeholder appears only with no invoices; the hint for more follows it or the invoice
  // lines.
  if (lines.empty()) lines.emplace_back("No invoices.");
  if (has_more.as_bool()) lines.emplace_back("More invoices: vorn billing portal");
  return lines;
}

// Checking runs before any output in both modes, so a bad record leaves stdout empty even with
// --json.
Status show_billing(const Context& ctx, const api::Client& client, const output::Writer& out) {
  auto reply = client.json(ctx, "GET", "/api/billing");
  if (!reply) return fail(reply.error());
  auto lines = billing_lines(*reply);
  if (!lines) return fail(lines.error());
  // The writer gets the whole reply, which the tests show --json printing with success added, and
  // the lines for plain text.
  return out.fields(*reply, *lines);
}

Status show_invoices(const Context& ctx, const api::Client& client, const output::Writer& out) {
  auto reply = client.json(ctx, "GET", "/api/billing/invoices");
  if (!reply) return fail(reply.error());
  auto lines = invoice_lines(*reply);
  if (!lines) return fail(lines.error());
  return out.fields(*reply, *lines);
}

// Checkout and portal: a page of the payment provider whose address is printed,
// never opened, so the command works the same inside the account SSH session.
std::unique_ptr<cli::Command> billing_session_command(std::string use, std::string short_help, std::string path,
                                                      std::string label, const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  cmd->args = cli::no_args();
  cmd->action = [deps, path = std::move(path), label = std::move(label)](const Context& ctx, cli::Command& self,
                                                                         const std::vector<std::string>&) -> Status {
    return run(
        self, false,
        [&path, &label](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          // Sends an empty JSON object as the body.
          auto reply = client.json(c, "POST", path, json::Value::map());
          if (!reply) return fail(reply.error());
          const json::Value& url = json::member_or_null(*reply, "url");
          // A missing, non-string or blank url fails as response.url.
          if (!url.is_string() || trim_space(url.as_string()).empty()) return fail(invalid_response("response.url"));
          std::string shown(trim_space(url.as_string()));
          // JSON carries only the url as sent; the plain line shows it trimmed.
          return out.fields(json::Value::map({{"url", url}}), {label + ": " + shown});
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> invoices_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("invoices", "List recent invoices");
  cmd->args = cli::no_args();
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(self, false, show_invoices, deps, ctx);
  };
  return cmd;
}

}  // namespace

// Bare billing shows the record; the subcommands are added in this order: upgrade, invoices,
// portal.
std::unique_ptr<cli::Command> billing_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kBilling);
  cmd->args = cli::no_args();
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(self, false, show_billing, deps, ctx);
  };
  cmd->add(billing_session_command("upgrade", "Start Pro checkout", "/api/billing/checkout", "Checkout", deps));
  cmd->add(invoices_command(deps));
  cmd->add(billing_session_command("portal", "Manage the subscription", "/api/billing/portal", "Billing portal", deps));
  return cmd;
}

}  // namespace vorn::command
