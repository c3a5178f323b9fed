/*
 * Serves the reference text compiled into the program and cuts named topics out of it. document()
 * views an externally defined byte array of known size. topic_table() maps each topic name to the
 * "## " headings it collects. reference_in() splits the text with pieces() and copies the matching
 * sections in the order the table lists them; a topic with no headings returns the text unchanged.
 * reference() is reference_in() applied to document().
 */
#include "internal/help/reference.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace vorn::help {
namespace detail {
extern const unsigned char kReference[];
extern const std::size_t kReferenceSize;
}  // namespace detail

namespace {

// One row of the topic table: a name a caller may ask for, and the headings whose sections it
// gathers, in output order.
struct Topic {
  std::string_view name;
  std::vector<std::string_view> headings;  // empty: the whole document
};

const std::vector<Topic>& topic_table() {
  // Built on first use and shared afterwards; the row order here is the order topics() reports.
  static const std::vector<Topic> table = {
      {"reference", {}},
      {"browser", {"Browser automation"}},
      {"email", {"Durable email goals"}},
      {"goals", {"Durable email goals"}},
      {"secrets", {"Secrets and provider integrations"}},
      {"velkin-env",
       {"Publishing a service", "Secrets and provider integrations", "Durable email goals",
        "Important paths inside a computer"}},
  };
  return table;
}

// The pieces between the line feeds that open "## " lines, without the "## ".
// A "### " line does not open a piece: the marker is exactly two "#" and a blank.
std::vector<std::string_view> pieces(std::string_view doc) {
  static constexpr std::string_view marker = "\n## ";
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    // Example: "T\n## A\nx\n## B\ny" yields "T", "A\nx" and "B\ny". The line feed before each
    // marker belongs to neither neighbour. A "## " at offset 0 has no line feed before it, so it
    // does not split.
    std::size_t at = doc.find(marker, start);
    if (at == std::string_view::npos) {
      out.push_back(doc.substr(start));
      return out;
    }
    out.push_back(doc.substr(start, at - start));
    start = at + marker.size();
  }
}

}  // namespace

std::string_view document() {
  return {reinterpret_cast<const char*>(detail::kReference), detail::kReferenceSize};
}

const std::vector<std::string_view>& topics() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const Topic& t : topic_table()) v.push_back(t.name);
    return v;
  }();
  return names;
}

Result<std::string> reference_in(std::string_view doc, std::string_view topic) {
  auto it = std::ranges::find(topic_table(), topic, &Topic::name);
  if (it == topic_table().end()) return fail("unknown offline help topic: " + std::string(topic));
  if (it->headings.empty()) return std::string(doc);

  std::vector<std::string_view> parts = pieces(doc);
  std::vector<bool> used(parts.size(), false);
  // pieces() always returns at least one element, even for an empty text, so index 0 exists and
  // can be kept from matching any heading.
  used[0] = true;  // the title and preamble
  std::string out;
  bool found = false;
  for (std::string_view heading : it->headings) {
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string_view p = parts[i];
      // The piece must start with the whole heading followed at once by a line feed, so "Durable
      // email goals extra" never matches "Durable email goals". used keeps a section that is
      // already copied from being taken again.
      if (used[i] || p.size() <= heading.size() || !p.starts_with(heading) || p[heading.size()] != '\n') continue;
      used[i] = true;
      // One line feed between sections restores the one that pieces() dropped before each marker.
      if (found) out += '\n';
      out += "## ";
      out += p;
      found = true;
      break;
    }
  }
  // Fails only when no heading matched at all. A topic missing some of its headings still succeeds
  // with the sections it found.
  if (!found) return fail("offline help topic is unavailable: " + std::string(topic));
  return out;
}

Result<std::string> reference(std::string_view topic) { return reference_in(document(), topic); }

}  // namespace vorn::help
