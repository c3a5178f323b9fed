/*
 * Tests the reference cutter against the compiled-in document and against small hand-made texts.
 * section_headings() lists the "## " lines of any text, so a cut can be compared with an expected
 * heading list; kHeadings is that list for the real document. The cases cover the title and
 * section order, each topic's sections and their verbatim copying, the whole-document topic,
 * unknown names, the exact splitting rules, and the topic list.
 */
#include "internal/help/reference.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::help {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::string> kHeadings = {
    "Account shell",
    "Computer creation and identity",
    "Resource allocation and usage",
    "Billing",
    "Local CLI output contracts",
    "Files and recursive transfer",
    "Browser automation",
    "Local port proxy",
    "Cold storage, autosleep, wake and cleanup",
    "Publishing a service",
    "Public and private URLs",
    "Outbound network policy",
    "Secrets and provider integrations",
    "GitHub branch workspaces",
    "Durable email goals",
    "Important paths inside a computer",
};

// The headings of the "## " lines of a text, in order.
std::vector<std::string> section_headings(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Walks the text line by line. A last line without a line feed ends at text.size(), and stepping
  // past nl then ends the loop.
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(i, nl - i);
    // "### " fails here because its third character is '#'. Unlike pieces(), a "## " line at the
    // very start counts, which cut outputs need because each one begins with such a line.
    if (line.starts_with("## ")) out.emplace_back(line.substr(3));
    i = nl + 1;
  }
  return out;
}

TEST(Reference, DocumentHasTheTitleAndTheSixteenSectionsInOrder) {
  std::string_view doc = document();
  EXPECT_THAT(std::string(doc), StartsWith("# Vorn Computers reference\n"));
  // Comparing against the full list checks both that there are sixteen headings and that they come
  // in this order.
  EXPECT_EQ(section_headings(doc), kHeadings);
  // Fenced code must not hide a heading from the split or fake one.
  EXPECT_EQ(doc.find("\n## ```"), std::string_view::npos);
}

TEST(Reference, TopicsShowTheirSectionsInTableOrder) {
  struct Case {
    std::string topic;
    std::vector<std::string> sections;
  };
  const Case cases[] = {
      {"browser", {"Browser automation"}},
      {"email", {"Durable email goals"}},
      {"goals", {"Durable email goals"}},
      {"secrets", {"Secrets and provider integrations"}},
      {"velkin-env",
       {"Publishing a service", "Secrets and provider integrations", "Durable email goals",
        "Important paths inside a computer"}},
  };
  for (const Case& c : cases) {
    auto r = reference(c.topic);
    ASSERT_TRUE(r.has_value()) << c.topic;
    // The first listed section must open the output, with no title or preamble before it.
    EXPECT_THAT(*r, StartsWith("## " + c.sections.front() + "\n")) << c.topic;
    EXPECT_EQ(section_headings(*r), c.sections) << c.topic;
    // Each section is the document's own text.
    for (const std::string& s : c.sections) {
      std::size_t at = r->find("## " + s + "\n");
      ASSERT_NE(at, std::string::npos);
      // Each section in the output runs to the next "## " line or to the end. Prefixed with a line
      // feed, it must occur as-is in the document, showing that the cut copies text unchanged.
      std::size_t end = r->find("\n## ", at + 3);
      std::string section = r->substr(at, end == std::string::npos ? std::string::npos : end - at);
      EXPECT_THAT(std::string(document()), HasSubstr("\n" + section)) << s;
    }
  }
  auto goals = reference("goals");
  auto email = reference("email");
  ASSERT_TRUE(goals && email);
  // Two names that share one heading list must give identical text.
  EXPECT_EQ(*goals, *email);
}

TEST(Reference, TheReferenceTopicIsTheWholeDocument) {
  auto r = reference("reference");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, document());
}

TEST(Reference, UnknownTopics) {
  // Names match exactly and by case: an empty name, another case, or a heading's own text are all
  // unknown.
  for (const char* topic : {"", "nope", "Goals", "Browser automation", "commands"}) {
    auto r = reference(topic);
    ASSERT_FALSE(r.has_value()) << topic;
    EXPECT_EQ(r.error().text(), std::string("unknown offline help topic: ") + topic);
  }
}

TEST(Reference, CuttingFollowsExactlyTwoHashesAndTheWholeHeading) {
  // The first section's heading has extra words, so it must not match. The "## " line inside the
  // fence still splits, so the goals section ends at the opening fence, while "### " stays within
  // it.
  const std::string doc =
      "# Title\n\nPreamble.\n"
      "## Durable email goals extra\nnot this one\n"
      "## Durable email goals\nGoals.\n### Subheading\nStill goals.\n```\n## inside a fence, still a split\n```\n"
      "## Secrets and provider integrations\nSecrets.\n";
  auto goals = reference_in(doc, "goals");
  ASSERT_TRUE(goals.has_value());
  EXPECT_EQ(*goals, "## Durable email goals\nGoals.\n### Subheading\nStill goals.\n```");

  auto env = reference_in(doc, "velkin-env");
  ASSERT_TRUE(env.has_value());
  // Only two of velkin-env's four headings exist here. The result follows table order (secrets
  // before goals) rather than document order, and the two missing headings do not cause a failure.
  EXPECT_EQ(section_headings(*env),
            (std::vector<std::string>{"Secrets and provider integrations", "Durable email goals"}));

  auto browser = reference_in(doc, "browser");
  // browser is a known topic whose only heading is absent, so it is unavailable rather than
  // unknown.
  ASSERT_FALSE(browser.has_value());
  EXPECT_EQ(browser.error().text(), "offline help topic is unavailable: browser");
  auto whole = reference_in(doc, "reference");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, doc);
}

TEST(Reference, TopicNames) {
  EXPECT_EQ(topics(), (std::vector<std::string_view>{"reference", "browser", "email", "goals", "secrets", "velkin-env"}));
}

}  // namespace
}  // namespace vorn::help
