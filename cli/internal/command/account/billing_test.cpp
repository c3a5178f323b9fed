/*
 * Tests the billing command and its subcommands against the fake service. pro_plan and invoice
 * give valid base records, and with derives variants from them by replacing, adding or removing
 * members. The BillingTest helpers register the reply and run the command with optional flags.
 * Each test then checks the exit status and both streams against the exact lines, the
 * passed-through JSON, or the invalid-response error and its label.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/command/account/account_test_fixture.hpp"

namespace vorn::command {
namespace {

using testing::AccountTest;
using testing::lines_text;
using testing::Outcome;

constexpr std::string_view kInvalid = "server returned invalid response: ";

using Changes = std::vector<std::pair<std::string, json::Value>>;

// The object with members replaced or added; a member set to the string
// "<absent>" is removed.
json::Value with(json::Value object, const Changes& changes) {
  // Applied in order, so a later change to the same key overrides an earlier one.
  for (const auto& [key, value] : changes) {
    // The marker string means remove, so a member can be made absent as well as null.
    if (value.is_string() && value.as_string() == "<absent>") {
      object.erase(key);
    } else {
      object.set(key, value);
    }
  }
  return object;
}

// Valid pro record; its trial dates are filled so that trial-plan cases can reuse them.
json::Value pro_plan() {
  return *json::parse(R"({"plan":"pro","trial_status":"none","trial_started_at":"2025-01-01T00:00:00Z",
    "trial_ends_at":"2025-01-15T00:00:00Z","compute_allowed":true,"subscription_status":"active",
    "price_cents":2000,"currency":"usd","interval":"month","computer_limit":20,"guest_memory_mib":16384})");
}

// Valid invoice with both URLs, so cases can show the hosted one winning and the PDF one as
// fallback.
json::Value invoice() {
  return *json::parse(R"({"id":"in_1","number":"INV-0001","status":"paid","currency":"usd","total_cents":2000,
    "amount_due_cents":2000,"amount_paid_cents":2000,"created_at":"2025-02-01T08:00:59Z",
    "hosted_invoice_url":"https://pay.example/i/1","invoice_pdf_url":"https://pay.example/i/1.pdf"})");
}

class BillingTest : public AccountTest {
 protected:
  // Registers the record as the GET /api/billing reply, then runs billing with the flags appended.
  Outcome billing(const json::Value& record, std::vector<std::string> flags = {}) {
    reply("GET", "/api/billing", json::write(record));
    std::vector<std::string> args{"billing"};
    args.insert(args.end(), flags.begin(), flags.end());
    return vorn(args);
  }
  // Builds a well-formed invoices reply from the items and has_more.
  Outcome invoices(const std::vector<json::Value>& items, bool has_more, std::vector<std::string> flags = {}) {
    json::Value body = json::Value::map({{"invoices", json::Value::array(items)}, {"has_more", has_more}});
    return invoices_reply(json::write(body), std::move(flags));
  }
  // Takes a raw body so tests can send shapes the other helper cannot build.
  Outcome invoices_reply(std::string body, std::vector<std::string> flags = {}) {
    reply("GET", "/api/billing/invoices", std::move(body));
    std::vector<std::string> args{"billing", "invoices"};
    args.insert(args.end(), flags.begin(), flags.end());
    return vorn(args);
  }
};

// A pro plan prints no trial line even though trial dates exist.
TEST_F(BillingTest, AProPlanShowsFiveLines) {
  auto o = billing(pro_plan());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, lines_text({
                       "Plan: Pro",
                       "Compute: allowed",
                       "Subscription: active",
                       "Pro price: USD 20.00/month",
                       "Limits: 20 computers; 16384 MiB shared across active computers",
                   }));
  EXPECT_EQ(fake.requests().back().method, "GET");
  EXPECT_EQ(fake.requests().back().target, "/api/billing");
}

// A trial plan adds one trial line after the plan. The end time comes from the base record unless
// a case changes it: 12:30:00.5-02:00 becomes 14:30 UTC, and null, empty or absent all give
// "Trial: active".
TEST_F(BillingTest, ATrialPlanAddsItsTrialLine) {
  struct Case {
    Changes changes;
    std::string trial;
  } cases[] = {
      {{{"trial_status", "pending"}}, "Trial: pending"},
      {{{"trial_status", "active"}}, "Trial: active until 2025-01-15 00:00 UTC"},
      {{{"trial_status", "active"}, {"trial_ends_at", "2025-03-01T12:30:00.5-02:00"}},
       "Trial: active until 2025-03-01 14:30 UTC"},
      {{{"trial_status", "active"}, {"trial_ends_at", ""}}, "Trial: active"},
      {{{"trial_status", "active"}, {"trial_ends_at", nullptr}}, "Trial: active"},
      {{{"trial_status", "active"}, {"trial_ends_at", "<absent>"}}, "Trial: active"},
      {{{"trial_status", "expired"}}, "Trial: expired on 2025-01-15 00:00 UTC"},
      {{{"trial_status", "expired"}, {"trial_ends_at", ""}}, "Trial: expired"},
      {{{"trial_status", "none"}}, "Trial: none"},
  };
  for (const auto& c : cases) {
    // Every case also switches plan, compute and subscription, so only the trial line differs
    // between cases.
    Changes changes = c.changes;
    changes.emplace_back("plan", "trial");
    changes.emplace_back("compute_allowed", false);
    changes.emplace_back("subscription_status", "trialing");
    auto o = billing(with(pro_plan(), changes));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, lines_text({
                         "Plan: Trial",
                         c.trial,
                         "Compute: not allowed",
                         "Subscription: trialing",
                         "Pro price: USD 20.00/month",
                         "Limits: 20 computers; 16384 MiB shared across active computers",
                     }));
  }
}

// Price and limit formatting: cents stay exact past 2^53, the currency is uppercased one code
// point at a time, and the interval keeps its case.
TEST_F(BillingTest, PriceCurrencyAndLimitsAsPrinted) {
  struct Case {
    Changes changes;
    std::string price, limits;
  } cases[] = {
      {{{"currency", "eur"}, {"interval", "year"}, {"price_cents", 1}}, "EUR 0.01/year", "20 computers"},
      {{{"price_cents", 2050}, {"computer_limit", 1}}, "USD 20.50/month", "1 computer"},
      {{{"price_cents", 100}, {"computer_limit", 2}}, "USD 1.00/month", "2 computers"},
      // Cents past 2^53, where a double would drop the last one.
      {{{"price_cents", 9007199254740993}}, "USD 90071992547409.93/month", "20 computers"},
      // Letters beyond ASCII too, one code point at a time; the interval is shown as sent.
      {{{"currency", "\xef\xbd\x95sd"}, {"interval", "Month"}}, "\xef\xbc\xb5SD 20.00/Month", "20 computers"},
      {{{"currency", "\xc3\xa9ur"}}, "\xc3\x89UR 20.00/month", "20 computers"},
  };
  for (const auto& c : cases) {
    auto o = billing(with(pro_plan(), c.changes));
    ASSERT_EQ(o.status, 0) << o.err;
    // Matching between newlines makes the price a whole line.
    EXPECT_NE(o.out.find("\nPro price: " + c.price + "\n"), std::string::npos) << o.out;
    // The "; 16384 MiB" tail pins the whole limit text, so "1 computer" cannot match inside "1
    // computers".
    EXPECT_NE(o.out.find("\nLimits: " + c.limits + "; 16384 MiB"), std::string::npos) << o.out;
  }
}

// JSON passes through members the plain view ignores, such as next_invoice_at, plus success.
TEST_F(BillingTest, JsonCarriesTheWholeRecord) {
  json::Value record = with(pro_plan(), {{"next_invoice_at", "2025-03-01T00:00:00Z"}});
  auto o = billing(record, {"--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(*json::parse(o.out), with(record, {{"success", true}}));
}

// Each fault refuses the whole record under the one label, in plain and JSON mode alike.
TEST_F(BillingTest, ARecordThatBreaksARuleIsRefusedAsAWhole) {
  const Changes faults[] = {
      {{"plan", "free"}},
      {{"plan", "Pro"}},
      {{"plan", "<absent>"}},
      {{"trial_status", "unknown"}},
      {{"trial_status", ""}},
      {{"trial_ends_at", "tomorrow"}},
      {{"trial_ends_at", "2025-01-15"}},
      {{"trial_started_at", "2025-13-01T00:00:00Z"}},
      {{"trial_started_at", 0}},
      {{"compute_allowed", "true"}},
      {{"compute_allowed", "<absent>"}},
      {{"subscription_status", " "}},
      {{"price_cents", 0}},
      {{"price_cents", -2000}},
      {{"price_cents", 19.5}},
      {{"price_cents", "2000"}},
      {{"currency", nullptr}},
      {{"interval", 1}},
      {{"computer_limit", 0}},
      {{"guest_memory_mib", 0}},
      {{"guest_memory_mib", "<absent>"}},
  };
  for (const auto& changes : faults) {
    // Shows the fault in any failure message.
    SCOPED_TRACE(json::write(with(json::Value::map(), changes)));
    for (bool json : {false, true}) {
      auto o =
          billing(with(pro_plan(), changes), json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
      const std::string message = std::string(kInvalid) + "response.billing";
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      // JSON mode reports the error on stderr as an object with the invalid_response code.
      EXPECT_EQ(o.err, json ? R"({"success":false,"code":"invalid_response","error":")" + message + "\"}\n"
                            : "Error: " + message + "\n");
    }
  }
}

// Both subcommands POST {} and print the label with the trimmed url; JSON keeps the padded url and
// drops other members such as id.
TEST_F(BillingTest, CheckoutAndPortalPrintTheirAddress) {
  struct Case {
    std::string command, path, label;
  } cases[] = {
      {"upgrade", "/api/billing/checkout", "Checkout"},
      {"portal", "/api/billing/portal", "Billing portal"},
  };
  for (const auto& c : cases) {
    reply("POST", c.path, R"({"url":" https://pay.example/s/1 ","id":"cs_1"})");
    auto human = vorn({"billing", c.command});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, c.label + ": https://pay.example/s/1\n");
    const auto sent = fake.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.path);
    EXPECT_EQ(sent.body, "{}");

    auto json = vorn({"billing", c.command, "--json"});
    EXPECT_EQ(json.out, R"({"success":true,"url":" https://pay.example/s/1 "})"
                        "\n");

    // A missing, empty, blank or non-string url each fail the same way.
    for (std::string body : {R"({})", R"({"url":""})", R"({"url":"  "})", R"({"url":7})"}) {
      reply("POST", c.path, body);
      auto bad = vorn({"billing", c.command});
      EXPECT_EQ(bad.status, 1) << body;
      EXPECT_EQ(bad.out, "");
      EXPECT_EQ(bad.err, "Error: server returned invalid response: response.url\n");
    }
  }
}

// One line per invoice: fallbacks for number and URL, negative and zero totals, and the int64
// minimum, spelled -9223372036854775807 - 1 because the positive literal does not fit an int64.
TEST_F(BillingTest, EachInvoiceOnOneLine) {
  struct Case {
    Changes changes;
    std::string line;
  } cases[] = {
      {{}, "2025-02-01 08:00 UTC  PAID  USD 20.00  INV-0001  https://pay.example/i/1"},
      {{{"number", "<absent>"}}, "2025-02-01 08:00 UTC  PAID  USD 20.00  in_1  https://pay.example/i/1"},
      {{{"number", ""}}, "2025-02-01 08:00 UTC  PAID  USD 20.00  in_1  https://pay.example/i/1"},
      {{{"number", nullptr}}, "2025-02-01 08:00 UTC  PAID  USD 20.00  in_1  https://pay.example/i/1"},
      {{{"hosted_invoice_url", ""}}, "2025-02-01 08:00 UTC  PAID  USD 20.00  INV-0001  https://pay.example/i/1.pdf"},
      {{{"hosted_invoice_url", "<absent>"}, {"invoice_pdf_url", nullptr}},
       "2025-02-01 08:00 UTC  PAID  USD 20.00  INV-0001"},
      {{{"total_cents", -50}, {"status", "void"}},
       "2025-02-01 08:00 UTC  VOID  USD -0.50  INV-0001  https://pay.example/i/1"},
      {{{"total_cents", -12345}}, "2025-02-01 08:00 UTC  PAID  USD -123.45  INV-0001  https://pay.example/i/1"},
      {{{"total_cents", 0}, {"currency", "chf"}},
       "2025-02-01 08:00 UTC  PAID  CHF 0.00  INV-0001  https://pay.example/i/1"},
      {{{"total_cents", -9223372036854775807 - 1}},
       "2025-02-01 08:00 UTC  PAID  USD -92233720368547758.08  INV-0001  https://pay.example/i/1"},
  };
  for (const auto& c : cases) {
    auto o = invoices({with(invoice(), c.changes)}, false);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.line + "\n");
  }
}

// An empty list gives the placeholder; has_more adds the hint after whatever lines came before.
TEST_F(BillingTest, NoInvoicesAndTheHintForMore) {
  auto none = invoices({}, false);
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No invoices.\n");

  auto more = invoices({}, true);
  ASSERT_EQ(more.status, 0) << more.err;
  EXPECT_EQ(more.out, "No invoices.\nMore invoices: vorn billing portal\n");

  auto two = invoices({invoice(), with(invoice(), {{"id", "in_2"}, {"number", "INV-0002"}})}, true);
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, lines_text({
                         "2025-02-01 08:00 UTC  PAID  USD 20.00  INV-0001  https://pay.example/i/1",
                         "2025-02-01 08:00 UTC  PAID  USD 20.00  INV-0002  https://pay.example/i/1",
                         "More invoices: vorn billing portal",
                     }));

  // JSON passes through reply members the plain view ignores, such as cursor.
  const std::string body = R"({"invoices":[)" + json::write(invoice()) + R"(],"has_more":false,"cursor":"c_1"})";
  auto json = invoices_reply(body, {"--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(*json::parse(json.out), with(*json::parse(body), {{"success", true}}));
}

// The fault sits in the second invoice behind a valid first one, so the label must carry index 1;
// an uppercase HTTPS scheme fails too.
TEST_F(BillingTest, AMalformedInvoiceIsNamedByItsIndex) {
  struct Case {
    Changes changes;
  } faults[] = {
      {{{"hosted_invoice_url", "http://pay.example/i/1"}}},  // the PDF address is valid
      {{{"invoice_pdf_url", "http://pay.example/i/1.pdf"}}},
      {{{"hosted_invoice_url", "HTTPS://pay.example/i/1"}}},
      {{{"hosted_invoice_url", 1}}},
      {{{"created_at", "2025-02-01 08:00"}}},
      {{{"created_at", "<absent>"}}},
      {{{"total_cents", 1.5}}},
      {{{"amount_due_cents", "<absent>"}}},
      {{{"amount_paid_cents", nullptr}}},
      {{{"status", ""}}},
      {{{"currency", "<absent>"}}},
      {{{"number", 1}}},
      {{{"id", " "}}},
  };
  for (const auto& c : faults) {
    SCOPED_TRACE(json::write(with(json::Value::map(), c.changes)));
    auto o = invoices({invoice(), with(invoice(), c.changes)}, false);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + std::string(kInvalid) + "response.invoices[1]\n");
  }
  // A non-object entry is named by its index as well.
  auto not_object = invoices_reply(R"({"invoices":["in_1"],"has_more":false})");
  EXPECT_EQ(not_object.err, "Error: " + std::string(kInvalid) + "response.invoices[0]\n");

  // A wrong or missing top-level member names response.invoices with no index.
  for (std::string body : {R"({"has_more":false})", R"({"invoices":{},"has_more":false})", R"({"invoices":[]})",
                           R"({"invoices":[],"has_more":"true"})", R"({"invoices":[],"has_more":null})"}) {
    auto o = invoices_reply(body);
    EXPECT_EQ(o.status, 1) << body;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + std::string(kInvalid) + "response.invoices\n") << body;
  }
}

}  // namespace
}  // namespace vorn::command
