/*
 * Tests the computer model: record validation with its labels and check order, records kept as
 * sent, list labelling, policy normalisation, path building, the display record and the human line
 * blocks built from it. Most validation cases start from one valid record and patch or remove
 * single members, so each case differs from an accepted record only in what it names. The failure
 * helper also asserts that every rejection is an invalid_response api::Error with exit status 1
 * and status_code 0.
 */
#include "internal/command/computer/computer_model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/output/output.hpp"
#include "platform/style/style.hpp"

namespace vorn::command {
namespace {

// A record every check accepts: all required texts, private visibility and an open policy with an
// empty host list.
constexpr std::string_view kRecord = R"({
  "id": "cmp_1", "slug": "box", "status": "running", "created_at": "2025-01-01T00:00:00Z",
  "visibility": "private", "network_policy": {"mode": "open", "allowed_hosts": []}
})";

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  // A parse failure is reported, and a null value is returned that later checks reject.
  return v ? *v : json::Value();
}

// One member replaced by a JSON text, or removed when the text is empty.
struct Patch {
  std::string_view member;
  std::string_view value;
};

// Patches apply in order to a fresh copy of kRecord.
json::Value patched(std::vector<Patch> patches) {
  json::Value record = parse(kRecord);
  for (const auto& p : patches) {
    if (p.value.empty()) {
      record.erase(p.member);
    } else {
      record.set(p.member, parse(p.value));
    }
  }
  return record;
}

template <class T>
std::string failure(const Result<T>& r) {
  // An empty text means success, matching the empty expected error of an accepted case.
  if (r) return "";
  const auto* api_err = r.error().template find<api::Error>();
  EXPECT_NE(api_err, nullptr) << r.error().text();
  if (api_err != nullptr) {
    EXPECT_EQ(api_err->code, "invalid_response");
    EXPECT_EQ(api_err->exit_code, 1);
    EXPECT_EQ(api_err->status_code, 0);
  }
  return r.error().text();
}

// Where two members are bad, the reported one shows the check order: slug before created_at,
// status before visibility, and visibility and auto_delete_at both before network_policy. Blank or
// non-string required members add ": expected non-empty string"; wrong words and wrong optional
// kinds give the bare label.
TEST(NormalizeComputer, EachMemberIsCheckedInOrderWithItsLabel) {
  const std::string p = "server returned invalid response: response.computer";
  struct Case {
    std::vector<Patch> patches;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{{"id", ""}}, p + ".id: expected non-empty string"},
      {{{"id", R"("  ")"}}, p + ".id: expected non-empty string"},
      {{{"id", "7"}}, p + ".id: expected non-empty string"},
      // The first failing member is the one reported.
      {{{"created_at", ""}, {"slug", "null"}}, p + ".slug: expected non-empty string"},
      {{{"status", R"("")"}, {"visibility", R"("shared")"}}, p + ".status: expected non-empty string"},
      {{{"created_at", ""}}, p + ".created_at: expected non-empty string"},
      {{{"visibility", ""}}, p + ".visibility: expected non-empty string"},
      {{{"visibility", R"("shared")"}}, p + ".visibility"},
      {{{"visibility", R"("Public")"}}, p + ".visibility"},
      {{{"visibility", R"(" public ")"}}, ""},
      {{{"visibility", R"("shared")"}, {"network_policy", ""}}, p + ".visibility"},
      {{{"power_state", "5"}}, p + ".power_state"},
      {{{"public_url", "null"}, {"email_address", R"("")"}, {"auto_delete_at", R"("soon")"}}, ""},
      {{{"public_url", "1"}}, p + ".public_url"},
      {{{"email_address", "{}"}}, p + ".email_address"},
      {{{"auto_delete_at", "false"}, {"network_policy", ""}}, p + ".auto_delete_at"},
      {{{"network_policy", ""}}, p + ".network_policy: expected object"},
      {{{"network_policy", "[]"}}, p + ".network_policy: expected object"},
      {{{"network_policy", R"({"allowed_hosts": []})"}}, p + ".network_policy.mode: expected non-empty string"},
      {{{"network_policy", R"({"mode": "closed"})"}}, p + ".network_policy.mode"},
      {{{"network_policy", R"({"mode": " none "})"}}, ""},
      {{{"network_policy", R"({"mode": "open", "allowed_hosts": null})"}}, ""},
      {{{"network_policy", R"({"mode": "open", "allowed_hosts": "a.example"})"}},
       p + ".network_policy.allowed_hosts: expected array"},
      {{{"network_policy", R"({"mode": "open", "allowed_hosts": ["a.example"]})"}}, p + ".network_policy.allowed_hosts"},
      {{{"network_policy", R"({"mode": "allowlist"})"}}, p + ".network_policy.allowed_hosts"},
      {{{"network_policy", R"({"mode": "allowlist", "allowed_hosts": ["a.example", " "]})"}},
       p + ".network_policy.allowed_hosts[1]: expected non-empty string"},
      {{{"network_policy", R"({"mode": "allowlist", "allowed_hosts": ["a.example"]})"}}, ""},
      {{{"recovery", "null"}}, ""},
      {{{"recovery", R"("r")"}}, p + ".recovery: expected object"},
      {{{"recovery", R"({"token":"t","checkpoint_generation":"3","checkpoint_at":"a","last_running_at":"b",)"
                     R"("reason":"c","possible_side_effects":false})"}},
       ""},
      {{{"recovery", R"({"token":"t","checkpoint_generation":3,"checkpoint_at":"a","last_running_at":"b",)"
                     R"("reason":"c","possible_side_effects":false})"}},
       p + ".recovery.checkpoint_generation: expected non-empty string"},
      {{{"recovery", R"({"token":"t","checkpoint_generation":"3","checkpoint_at":"a","last_running_at":"b",)"
                     R"("reason":" "})"}},
       p + ".recovery.reason: expected non-empty string"},
      {{{"recovery", R"({"token":"t","checkpoint_generation":"3","checkpoint_at":"a","last_running_at":"b",)"
                     R"("reason":"c"})"}},
       p + ".recovery.possible_side_effects"},
      {{{"recovery", R"({"token":"t","checkpoint_generation":"3","checkpoint_at":"a","last_running_at":"b",)"
                     R"("reason":"c","possible_side_effects":"no"})"}},
       p + ".recovery.possible_side_effects"},
  };
  for (const auto& c : cases) {
    json::Value record = patched(c.patches);
    // The record is passed as a copy so that it can still be written into the failure message.
    auto result = normalize_computer(record, "response.computer");
    EXPECT_EQ(failure(result), c.error) << json::write(record);
  }
  // A non-object record fails on the very first check: the label plus the expected kind.
  EXPECT_EQ(failure(normalize_computer(parse("[]"), "response.computer")), p + ": expected object");
}

TEST(NormalizeComputer, KeepsTheRecordAsSentExceptTheMissingHostList) {
  auto result = normalize_computer(
      parse(R"({"id":" cmp_1 ","slug":"box","status":"cold","created_at":"t","visibility":" public ",)"
            R"("network_policy":{"mode":" open ","extra":1},"disk_bytes":9007199254740993,"recovery":null,)"
            R"("future":{"b":[1.50,2]}})"),
      "response.computer");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The writer orders keys alphabetically. Padded texts such as " cmp_1 " and " open " come back
  // untouched; unknown members like disk_bytes and future pass through; the large integer keeps
  // all its digits while 1.50 is written as 1.5. The only addition is allowed_hosts.
  EXPECT_EQ(json::write(*result),
            R"({"created_at":"t","disk_bytes":9007199254740993,"future":{"b":[1.5,2]},"id":" cmp_1 ",)"
            R"("network_policy":{"allowed_hosts":[],"extra":1,"mode":" open "},"recovery":null,"slug":"box",)"
            R"("status":"cold","visibility":" public "})");
}

TEST(NormalizeComputers, ElementsAreLabelledByIndex) {
  std::string good = json::write(parse(kRecord));
  EXPECT_EQ(failure(normalize_computers(parse("{}"), "response.computers")),
            "server returned invalid response: response.computers: expected array");
  EXPECT_EQ(failure(normalize_computers(parse("[" + good + ",3]"), "response.computers")),
            "server returned invalid response: response.computers[1]: expected object");
  // The second element has an id, so slug is the first member it lacks, labelled under its index.
  EXPECT_EQ(failure(normalize_computers(parse("[" + good + R"(,{"id":"x"}])"), "response.computers")),
            "server returned invalid response: response.computers[1].slug: expected non-empty string");
  // An empty list is valid and yields no records.
  auto empty = normalize_computers(parse("[]"), "response.computers");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(NormalizePolicy, UsesTheCallersLabel) {
  EXPECT_EQ(failure(normalize_policy(parse("null"), "response.network.network_policy")),
            "server returned invalid response: response.network.network_policy: expected object");
  // Hosts only need to be non-blank; their surrounding blanks are kept in the returned policy.
  auto kept = normalize_policy(parse(R"({"mode":"allowlist","allowed_hosts":[" a.example "]})"), "policy");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(json::write(*kept), R"({"allowed_hosts":[" a.example "],"mode":"allowlist"})");
}

TEST(ComputerPath, EscapesOneSegmentAndRefusesDotNames) {
  // Space, slash, ?, ; and , are percent-escaped while @ and : stay as they are. "..." is an
  // ordinary name; only exactly "." and ".." are refused, as a usage error with exit 2.
  EXPECT_EQ(computer_path("a b/c").value_or(""), "/api/computers/a%20b%2Fc");
  EXPECT_EQ(computer_path("me@box:1").value_or(""), "/api/computers/me@box:1");
  EXPECT_EQ(computer_path("a?b;c,d").value_or(""), "/api/computers/a%3Fb%3Bc%2Cd");
  EXPECT_EQ(computer_path("...").value_or(""), "/api/computers/...");
  for (std::string_view dots : {".", ".."}) {
    auto path = computer_path(dots);
    ASSERT_FALSE(path.has_value());
    const auto* err = path.error().find<output::Error>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, "invalid_arguments");
    EXPECT_EQ(err->exit_code, 2);
  }
}

TEST(DisplayComputer, TrimsTheShownTextsAndKeepsTheOptionalOnesAsSent) {
  auto display = display_computer(
      parse(R"({"slug":" box ","status":" running","visibility":"public ","network_policy":{"mode":" none "},)"
            R"("public_url":" https://box.example ","email_address":null})"),
      "response.computers[3]");
  ASSERT_TRUE(display.has_value()) << display.error().text();
  EXPECT_EQ(display->name, "box");
  EXPECT_EQ(display->status, "running");
  EXPECT_EQ(display->visibility, "public");
  EXPECT_EQ(display->mode, "none");
  // Optional texts keep their blanks, and null and absent both become empty.
  EXPECT_EQ(display->public_url, " https://box.example ");
  EXPECT_EQ(display->email, "");
  EXPECT_EQ(display->auto_delete_at, "");

  // An empty policy object fails on mode, labelled from the caller's label, even though every
  // other member reads fine.
  auto bad = display_computer(parse(R"({"slug":"box","status":"x","visibility":"private","network_policy":{}})"),
                              "response.computers[3]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "server returned invalid response: response.computers[3].network_policy.mode: expected non-empty string");
}

// Fixes the four shown texts and varies only the URL and mail address, which decide whether Web
// and Mail lines appear.
ComputerDisplay display_of(std::string_view url, std::string_view email) {
  return ComputerDisplay{"box", "running", "private", "open", std::string(url), std::string(email), ""};
}

TEST(AccessLines, TheWholeBlockWithAndWithoutWebAndMail) {
  // The nine lines every access block ends with: SSH, a blank, the defaults, Configure and five
  // hint rows.
  const std::vector<std::string> tail = {
      "SSH   vorn terminal box",
      "",
      "Defaults \u00b7 private access \u00b7 open network",
      "Configure",
      "  make private     vorn share private box",
      "  make public      vorn share public box",
      "  open network     vorn network set box open",
      "  block network    vorn network set box none",
      "  allowlist        vorn network set box allowlist example.com",
  };
  EXPECT_EQ(computer_access_lines("box", false, display_of("", "")), tail);

  auto full = tail;
  // With both texts set, Web and Mail lead the block.
  full.insert(full.begin(), {"Web   https://box.example", "Mail  box@mail.example"});
  EXPECT_EQ(computer_access_lines("box", false, display_of("https://box.example", "box@mail.example")), full);

  // Colour adds styles around the same cells and blanks.
  auto coloured = computer_access_lines("box", true, display_of("https://box.example", "box@mail.example"));
  ASSERT_EQ(coloured.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(style::strip(coloured[i]), full[i]);
  // Index 0 is the Web line and index 6 the first hint row; both gain styling.
  EXPECT_NE(coloured[0], full[0]);
  EXPECT_NE(coloured[6], full[6]);
}

TEST(AccessLines, ServiceTextsAreEscaped) {
  // An escape byte or newline from the service is shown as \x1b or \x0a. The empty email leaves
  // Mail out, which puts SSH at index 1 and Defaults at index 3.
  ComputerDisplay display{"x", "running", "pri\x1bvate", "op\nen", "https://a\x1b[2J", "", ""};
  auto lines = computer_access_lines("b\x1bx", false, display);
  EXPECT_EQ(lines[0], "Web   https://a\\x1b[2J");
  EXPECT_EQ(lines[1], "SSH   vorn terminal b\\x1bx");
  EXPECT_EQ(lines[3], "Defaults \u00b7 pri\\x1bvate access \u00b7 op\\x0aen network");
  // No raw escape byte reaches any line.
  for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

TEST(EntryLines, BannerThenTheAccessBlock) {
  json::Value record = parse(R"({"slug":"b\u001box","status":"cold","visibility":"public",)"
                             R"("network_policy":{"mode":"none"}})");
  auto plain = computer_entry_lines(record, false);
  ASSERT_TRUE(plain.has_value());
  // Eleven lines: the banner, a blank and the nine-line block, with no Web or Mail since the
  // record has neither.
  ASSERT_EQ(plain->size(), 11u);
  EXPECT_EQ((*plain)[0], "b\\x1box \u00b7 cold");
  EXPECT_EQ((*plain)[1], "");
  EXPECT_EQ((*plain)[2], "SSH   vorn terminal b\\x1box");
  EXPECT_EQ((*plain)[10], "  allowlist        vorn network set b\\x1box allowlist example.com");

  auto coloured = computer_entry_lines(record, true);
  ASSERT_TRUE(coloured.has_value());
  // The name is styled blue and bold and the " · status" part grey, with no padding.
  std::string banner = style::Style{.foreground = "#146EF5", .bold = true}.render("b\\x1box") +
                       style::Style{.foreground = "#667085"}.render(" \u00b7 cold");
  EXPECT_EQ((*coloured)[0], banner);

  // A record with only a slug fails on its missing policy, labelled under "response.computer".
  auto bad = computer_entry_lines(parse(R"({"slug":"box"})"), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "server returned invalid response: response.computer.network_policy: expected object");
}

TEST(CreateLines, SummaryAccessBlockAndNext) {
  json::Value record = parse(R"({"slug":"box","status":"running","visibility":" public",)"
                             R"("network_policy":{"mode":"allowlist","allowed_hosts":["a.example"]},)"
                             R"("public_url":"https://box.example"})");
  // The summary and the Defaults line show the trimmed " public", and the block is followed by a
  // blank line and the Next hint.
  auto lines = create_lines("box", record);
  ASSERT_TRUE(lines.has_value());
  const std::vector<std::string> expected = {
      "\u2713 Created box with public access and allowlist outbound network",
      "",
      "Web   https://box.example",
      "SSH   vorn terminal box",
      "",
      "Defaults \u00b7 public access \u00b7 allowlist network",
      "Configure",
      "  make private     vorn share private box",
      "  make public      vorn share public box",
      "  open network     vorn network set box open",
      "  block network    vorn network set box none",
      "  allowlist        vorn network set box allowlist example.com",
      "",
      "Next  cd box \u00b7 open box",
  };
  EXPECT_EQ(*lines, expected);
}

}  // namespace
}  // namespace vorn::command
