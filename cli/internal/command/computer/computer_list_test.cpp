/*
 * Tests the human output of the computer list and its helpers. computer_table lays records out as
 * padded columns, or as two-line entries below a width; computer_next_commands suggests what to
 * run next; watch_interval parses a --watch value. Every record comes from one builder with a
 * fixed id and creation time, so each test varies only the members it is about.
 */
#include "internal/command/computer/computer_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/command/computer/computer_model.hpp"
#include "internal/output/output.hpp"
#include "platform/style/style.hpp"

namespace vorn::command {
namespace {

// Builds a record of the shape normalize_computer accepts. An empty auto_delete_at leaves the
// member out entirely, which is how a test gets a computer with no deletion time.
json::Value computer(std::string_view slug, std::string_view status, std::string_view visibility = "private",
                     std::string_view mode = "open", std::string_view auto_delete_at = "") {
  json::Value policy = json::Value::map({{"mode", std::string(mode)}, {"allowed_hosts", json::Value::array()}});
  json::Value record = json::Value::map({{"id", "cmp_" + std::string(slug)},
                                         {"slug", std::string(slug)},
                                         {"status", std::string(status)},
                                         {"created_at", "2025-01-01T00:00:00Z"},
                                         {"visibility", std::string(visibility)},
                                         {"network_policy", policy}});
  if (!auto_delete_at.empty()) record.set("auto_delete_at", std::string(auto_delete_at));
  return record;
}

// Wraps computer_table so that a failure is reported with its message and the test goes on with an
// empty text.
std::string table(const std::vector<json::Value>& computers, bool color, int width) {
  auto text = computer_table(computers, color, width);
  EXPECT_TRUE(text.has_value()) << text.error().text();
  return text.value_or("");
}

// Each column is as wide as its widest cell, header included, plus three blanks. NAME is 5 + 3 =
// 8; STATE, ACCESS and NETWORK are each 7 + 3 = 10; so a full line is 38 cells. " private " is
// shown trimmed, and width 0 gives the wide form.
TEST(ComputerTable, EveryCellPaddedToItsColumnPlusThreeBlanks) {
  std::vector<json::Value> computers = {computer("alpha", "running", "public"), computer("b", "cold", " private ", "none")};
  EXPECT_EQ(table(computers, false, 0),
            "NAME    STATE     ACCESS    NETWORK   \n"
            "alpha   running   public    open      \n"
            "b       cold      private   none      ");
  // As wide as the output is still wide; one column less is narrow.
  EXPECT_EQ(table(computers, false, 38), table(computers, false, 0));
  // At 37 cells, one less than the table needs, each computer becomes a name-and-state line and an
  // indented line whose parts are joined by middle dots.
  EXPECT_EQ(table(computers, false, 37),
            "alpha  running\n"
            "  public \u00b7 open\n"
            "b  cold\n"
            "  private \u00b7 none");
}

// Only the second record has auto_delete_at, yet the DELETES column appears on every row. It is
// the 20-character formatted time plus three blanks, 23 cells, and the row without a time is
// padded blank.
TEST(ComputerTable, DeletesColumnAppearsWithTheFirstDeletionTime) {
  std::vector<json::Value> computers = {computer("a", "cold"),
                                        computer("bb", "running", "public", "open", "2025-01-31T09:05:59Z")};
  EXPECT_EQ(table(computers, false, 0),
            "NAME   STATE     ACCESS    NETWORK   DELETES                \n"
            "a      cold      private   open                             \n"
            "bb     running   public    open      2025-01-31 09:05 UTC   ");
  // In the narrow form the deletion time is appended to the second line only for a record that has
  // one.
  EXPECT_EQ(table(computers, false, 20),
            "a  cold\n"
            "  private \u00b7 open\n"
            "bb  running\n"
            "  public \u00b7 open \u00b7 deletes 2025-01-31 09:05 UTC");
}

// Colour may only add styling: stripped of it, the coloured table equals the plain one. The
// expected styles carry the same widths and padding as the plain cells, so headers, names and the
// running state are padded inside their style.
TEST(ComputerTable, ColourStylesHeadersNamesAndRunningOnly) {
  std::vector<json::Value> computers = {computer("alpha", "running"), computer("b", "cold")};
  std::string plain = table(computers, false, 0);
  std::string coloured = table(computers, true, 0);
  EXPECT_NE(coloured, plain);
  EXPECT_EQ(style::strip(coloured), plain);
  const style::Style header{.foreground = "#667085", .bold = true, .width = 5, .padding_right = 3};
  const style::Style name{.foreground = "#146EF5", .bold = true, .width = 5, .padding_right = 3};
  const style::Style running{.foreground = "#22C55E", .width = 7, .padding_right = 3};
  EXPECT_TRUE(coloured.starts_with(header.render("NAME"))) << coloured;
  EXPECT_NE(coloured.find(name.render("alpha") + running.render("running")), std::string::npos);
  EXPECT_NE(coloured.find("cold      "), std::string::npos);  // a plain cell
  // A state other than running gets no green foreground.
  EXPECT_EQ(coloured.find(style::foreground("#22C55E") + "cold"), std::string::npos);

  // The narrow form styles the name and state with no fixed width and joins them with two plain
  // blanks.
  std::string narrow = table(computers, true, 10);
  EXPECT_EQ(style::strip(narrow), table(computers, false, 10));
  EXPECT_TRUE(narrow.starts_with(style::Style{.foreground = "#146EF5", .bold = true}.render("alpha") + "  " +
                                 style::Style{.foreground = "#22C55E"}.render("running")));
}

// An escape byte in a slug is shown as the text \x1b, which makes that cell 9 characters and the
// NAME column 12. The multibyte name is followed by 10 blanks, so it is counted as two cells wide,
// not by its bytes.
TEST(ComputerTable, CellsAreEscapedAndWidthsCountCells) {
  std::vector<json::Value> computers = {computer("b\x1b[2Jx", "running"), computer("\xe6\x97\xa5", "cold")};
  EXPECT_EQ(table(computers, false, 0),
            "NAME        STATE     ACCESS    NETWORK   \n"
            "b\\x1b[2Jx   running   private   open      \n"
            "\xe6\x97\xa5          cold      private   open      ");
}

// A non-object element fails before any output is made, and the error is labelled by its index in
// the list.
TEST(ComputerTable, AnElementThatIsNoObjectIsNamedByIndex) {
  auto text = computer_table({computer("a", "cold"), json::Value("x")}, false, 0);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "server returned invalid response: response.computers[1]: expected object");
}

// The hints name the first running computer, then the first cold one, and always end with mkdir.
// State is compared trimmed, and a starting computer earns no hint.
TEST(ComputerNextCommands, FirstRunningThenFirstColdThenCreate) {
  struct Case {
    std::vector<json::Value> computers;
    std::vector<std::string> hints;
  } cases[] = {
      {{}, {"mkdir <name>"}},
      {{computer("a", "cold"), computer("b", "running")}, {"cd b", "wake a", "mkdir <name>"}},
      {{computer("a", " running "), computer("b", "running")}, {"cd a", "mkdir <name>"}},
      {{computer("a", "starting"), computer("b", "cold"), computer("c", "cold")}, {"wake b", "mkdir <name>"}},
  };
  for (const auto& c : cases) {
    auto hints = computer_next_commands(c.computers);
    ASSERT_TRUE(hints.has_value());
    EXPECT_EQ(*hints, c.hints);
  }
}

// Accepted values are decimal seconds, with a sign or an exponent allowed, from 1 to 2147483
// inclusive, and are returned as nanoseconds. Fractions below one, values past the limit, blanks,
// units, infinities, NaN and overflow are all refused.
TEST(WatchInterval, SecondsFromOneTo2147483) {
  struct Case {
    std::string_view text;
    std::int64_t ns;  // 0: refused
  } cases[] = {
      {"1", 1'000'000'000},
      {"1.5", 1'500'000'000},
      {"+2", 2'000'000'000},
      {"2e0", 2'000'000'000},
      {"2147483", 2'147'483'000'000'000},
      {"0.999", 0},
      {"0.5", 0},
      {"-3", 0},
      {"2147483.5", 0},
      {"abc", 0},
      {"2s", 0},
      {" 2", 0},
      {"inf", 0},
      {"+Inf", 0},
      {"NaN", 0},
      {"1e400", 0},
  };
  for (const auto& c : cases) {
    auto ns = watch_interval(c.text);
    if (c.ns != 0) {
      EXPECT_EQ(ns.value_or(-1), c.ns) << c.text;
      continue;
    }
    // Every refusal is the same usage error with exit status 2, whatever made the text invalid.
    ASSERT_FALSE(ns.has_value()) << c.text;
    const auto* err = ns.error().find<output::Error>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message, "--watch interval must be between 1 and 2147483 seconds");
    EXPECT_EQ(err->exit_code, 2);
  }
}

}  // namespace
}  // namespace vorn::command
