/*
 * Tests the ResponseFields reads against one fixed reply, checking each read's value and the exact
 * error text, code and exit status. It then tests that the first failure wins, and then that
 * decode_model fills records through from_json hooks. Computer and Workspace are local records
 * whose hooks are found by argument-dependent lookup. Together they exercise scalar, optional,
 * vector, nested and raw members.
 */
#include "internal/api/response_fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/api/api.hpp"

namespace vorn::api {
namespace {

// The fixed reply holds padded and blank strings, a null, whole, fractional, quoted and oversized
// numbers, and lists with a blank or a padded element.
json::Value reply() {
  auto v = json::parse(R"({
    "slug": "  web-1 ", "blank": "   ", "empty": "", "nul": null,
    "whole": 3.0, "fraction": 3.5, "quoted": "3", "huge": 1e30, "seven": 7,
    "yes": true, "list": [1, 2], "obj": {"a": 1},
    "hosts": ["a", "", "c"], "names": [" x ", "y"]
  })");
  // A parse failure is reported here, and an empty value is returned, so a bad fixture fails this
  // expectation and the tests go on.
  EXPECT_TRUE(v.has_value());
  return v.value_or(json::Value());
}

// The message for a wrong JSON kind: the label, then ": expected" and the wanted kind, as the
// api:: kind checks produce it.
std::string kind_message(std::string_view label, std::string_view kind) {
  return "server returned invalid response: " + std::string(label) + ": expected " + std::string(kind);
}
// The message for checks made in response_fields.cpp itself: the label alone.
std::string label_message(std::string_view label) { return "server returned invalid response: " + std::string(label); }

// Wraps each entry in angle brackets so that empty strings show: {"a","",""} gives "<a>,<>,<>".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + ("<" + s + ">");
  return out;
}

TEST(ResponseFields, ReadsEachKindAndNamesTheBadField) {
  const json::Value r = reply();
  auto at = [&r](std::string_view key) { return r.find(key); };
  using Read = std::function<std::string(ResponseFields&)>;
  // Each case turns its read into text, so strings, numbers, booleans, spans and objects can share
  // one table.
  struct Case {
    const char* name;
    Read read;
    std::string want;        // the value read, as text
    std::string want_error;  // "" when the read succeeds
  } cases[] = {
      {"text trims", [&](ResponseFields& f) { return f.text(at("slug"), "response.computer.slug"); }, "web-1", ""},
      {"text of a missing member", [&](ResponseFields& f) { return f.text(at("nope"), "response.computer.slug"); }, "",
       kind_message("response.computer.slug", "non-empty string")},
      {"text of a blank string", [&](ResponseFields& f) { return f.text(at("blank"), "response.b"); }, "",
       kind_message("response.b", "non-empty string")},
      {"text of a number", [&](ResponseFields& f) { return f.text(at("seven"), "response.n"); }, "",
       kind_message("response.n", "non-empty string")},
      {"string_value keeps blanks", [&](ResponseFields& f) { return f.string_value(at("blank"), "response.b"); },
       "   ", ""},
      {"string_value of a missing member", [&](ResponseFields& f) { return f.string_value(at("nope"), "response.b"); },
       "", label_message("response.b")},
      {"optional_text keeps blanks", [&](ResponseFields& f) { return f.optional_text(at("slug"), "response.s"); },
       "  web-1 ", ""},
      {"optional_text of null", [&](ResponseFields& f) { return f.optional_text(at("nul"), "response.s"); }, "", ""},
      {"optional_text of absent", [&](ResponseFields& f) { return f.optional_text(at("nope"), "response.s"); }, "", ""},
      {"optional_text of a number", [&](ResponseFields& f) { return f.optional_text(at("seven"), "response.s"); }, "",
       label_message("response.s")},
      {"integer of 3.0", [&](ResponseFields& f) { return std::to_string(f.integer(at("whole"), "response.i")); }, "3",
       ""},
      {"integer of 3.5", [&](ResponseFields& f) { return std::to_string(f.integer(at("fraction"), "response.i")); },
       "0", label_message("response.i")},
      {"integer of the string 3",
       [&](ResponseFields& f) { return std::to_string(f.integer(at("quoted"), "response.i")); }, "0",
       kind_message("response.i", "number")},
      {"integer beyond 64 bits", [&](ResponseFields& f) { return std::to_string(f.integer(at("huge"), "response.i")); },
       "0", label_message("response.i")},
      {"integer of absent", [&](ResponseFields& f) { return std::to_string(f.integer(at("nope"), "response.i")); },
       "0", kind_message("response.i", "number")},
      {"optional_integer of null",
       [&](ResponseFields& f) { return std::to_string(f.optional_integer(at("nul"), "response.i")); }, "0", ""},
      {"optional_integer of absent",
       [&](ResponseFields& f) { return std::to_string(f.optional_integer(at("nope"), "response.i")); }, "0", ""},
      {"optional_integer of 7",
       [&](ResponseFields& f) { return std::to_string(f.optional_integer(at("seven"), "response.i")); }, "7", ""},
      {"optional_integer of 3.5",
       [&](ResponseFields& f) { return std::to_string(f.optional_integer(at("fraction"), "response.i")); }, "0",
       label_message("response.i")},
      {"boolean", [&](ResponseFields& f) { return std::string(f.boolean(at("yes"), "response.ok") ? "true" : "false"); },
       "true", ""},
      {"boolean of a number",
       [&](ResponseFields& f) { return std::string(f.boolean(at("seven"), "response.ok") ? "true" : "false"); },
       "false", label_message("response.ok")},
      {"boolean of absent",
       [&](ResponseFields& f) { return std::string(f.boolean(at("nope"), "response.ok") ? "true" : "false"); },
       "false", label_message("response.ok")},
      {"values", [&](ResponseFields& f) { return std::to_string(f.values(at("list"), "response.l").size()); }, "2", ""},
      {"values of an object", [&](ResponseFields& f) { return std::to_string(f.values(at("obj"), "response.l").size()); },
       "0", kind_message("response.l", "array")},
      {"object", [&](ResponseFields& f) { return json::write(f.object(at("obj"), "response.o")); }, R"({"a":1})", ""},
      {"object of an array", [&](ResponseFields& f) { return json::write(f.object(at("list"), "response.o")); },
       "null", kind_message("response.o", "object")},
      {"optional_object of null",
       [&](ResponseFields& f) { return std::string(f.optional_object(at("nul"), "response.o") ? "some" : "none"); },
       "none", ""},
      {"optional_object of absent",
       [&](ResponseFields& f) { return std::string(f.optional_object(at("nope"), "response.o") ? "some" : "none"); },
       "none", ""},
      {"optional_object of an object",
       [&](ResponseFields& f) {
         // Writes the object when it is present, so the lent reference is checked by its content.
         const json::Value* o = f.optional_object(at("obj"), "response.o");
         return o == nullptr ? std::string("none") : json::write(*o);
       },
       R"({"a":1})", ""},
      {"optional_object of a string",
       [&](ResponseFields& f) { return std::string(f.optional_object(at("slug"), "response.o") ? "some" : "none"); },
       "none", kind_message("response.o", "object")},
      {"string_list trims", [&](ResponseFields& f) { return join(f.string_list(at("names"), "response.names")); },
       "<x>,<y>", ""},
      {"string_list stops at the bad element",
       [&](ResponseFields& f) { return join(f.string_list(at("hosts"), "response.hosts")); }, "<a>,<>,<>",
       kind_message("response.hosts[1]", "non-empty string")},
      {"string_list of a string", [&](ResponseFields& f) { return join(f.string_list(at("slug"), "response.hosts")); },
       "", kind_message("response.hosts", "array")},
  };
  // Each case gets a fresh ResponseFields, so a failure in one case cannot turn later reads into
  // zero values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseFields f;
    EXPECT_EQ(c.read(f), c.want);
    // A successful read must leave status() successful; if it does not, the stream prints the
    // error.
    if (c.want_error.empty()) {
      EXPECT_TRUE(f.status().has_value()) << f.status().error().text();
      continue;
    }
    ASSERT_TRUE(f.failed());
    // The recorded error must carry an api::Error; its message, code and exit status are checked,
    // and status_code is expected to be 0.
    const auto* e = f.error()->find<api::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, c.want_error);
    EXPECT_EQ(e->code, "invalid_response");
    EXPECT_EQ(e->exit_code, 1);
    EXPECT_EQ(e->status_code, 0);
    // The error's text is the message itself, with no prefix.
    EXPECT_EQ(f.error()->text(), c.want_error);
  }
}

TEST(ResponseFields, FirstFailureWins) {
  const json::Value r = reply();
  ResponseFields f;
  EXPECT_EQ(f.text(r.find("slug"), "response.computer.slug"), "web-1");
  // The missing name is the first failure; every read after it must return a zero value.
  EXPECT_EQ(f.text(r.find("missing"), "response.computer.name"), "");
  // Later reads, bad or good, change nothing and look at nothing.
  EXPECT_EQ(f.integer(r.find("fraction"), "response.computer.port"), 0);
  // The same slug that read correctly before now gives "", which shows that reads are skipped
  // rather than failing on their own.
  EXPECT_EQ(f.text(r.find("slug"), "response.computer.slug"), "");
  EXPECT_EQ(f.optional_integer(r.find("seven"), "response.computer.port"), 0);
  EXPECT_TRUE(f.values(r.find("list"), "response.l").empty());
  EXPECT_EQ(f.optional_object(r.find("obj"), "response.o"), nullptr);
  EXPECT_TRUE(f.string_list(r.find("names"), "response.names").empty());
  // A later explicit error is also ignored; status() still names response.computer.name.
  f.set(invalid_response("response.other"));
  ASSERT_FALSE(f.status().has_value());
  EXPECT_EQ(f.status().error().text(), kind_message("response.computer.name", "non-empty string"));

  ResponseFields g;
  // A successful status records nothing, so g has no failure until the next call to set().
  g.set(ok());
  EXPECT_FALSE(g.failed());
  g.set(invalid_response("response.kind"));
  // Once set() records an error, reads stop just as they do after a failed read.
  EXPECT_EQ(g.text(r.find("slug"), "response.computer.slug"), "");
  EXPECT_EQ(g.status().error().text(), "server returned invalid response: response.kind");
}

// A small record for the nested optional member; its from_json stops at the first member that
// fails.
struct Computer {
  std::string id;
  std::string slug;
};
Status from_json(const json::Value& o, Computer& c) {
  if (auto st = decode_member(o, "id", c.id); !st) return st;
  return decode_member(o, "slug", c.slug);
}

struct Workspace {
  std::string repo;
  // Non-zero defaults show that absent and null members leave a field as it is.
  std::string branch = "main";
  std::int64_t count = -1;
  bool dry_run = false;
  // An optional record: null resets it, and an object fills a freshly built Computer.
  std::optional<Computer> computer;
  std::vector<std::string> tags;
  // Kept raw, whatever its JSON kind.
  json::Value extra;
};
Status from_json(const json::Value& o, Workspace& w) {
  // All seven decode_member calls run while the list is built, before any status is checked. So
  // fields after a bad member are still written, and the first failure in list order is returned.
  for (Status st : {decode_member(o, "repo", w.repo), decode_member(o, "branch", w.branch),
                    decode_member(o, "count", w.count), decode_member(o, "dry_run", w.dry_run),
                    decode_member(o, "computer", w.computer), decode_member(o, "tags", w.tags),
                    decode_member(o, "extra", w.extra)}) {
    if (!st) return st;
  }
  return ok();
}

TEST(DecodeModel, FillsARecordByItsKeys) {
  // "unknown" and the nested "x" have no decode_member call, so they are ignored.
  auto v = json::parse(R"({"repo":"o/r","count":2,"dry_run":true,"computer":{"id":"c1","slug":"web","x":1},
                          "tags":["a","b"],"extra":{"k":[1]},"unknown":{"deep":true}})");
  ASSERT_TRUE(v.has_value());
  Workspace w;
  ASSERT_TRUE(decode_model(*v, w).has_value());
  EXPECT_EQ(w.repo, "o/r");
  EXPECT_EQ(w.branch, "main") << "absent leaves the field as it is";
  EXPECT_EQ(w.count, 2);
  EXPECT_TRUE(w.dry_run);
  ASSERT_TRUE(w.computer.has_value());
  EXPECT_EQ(w.computer->slug, "web");
  EXPECT_EQ(w.tags, (std::vector<std::string>{"a", "b"}));
  // The raw member keeps its whole subtree and writes back as it was sent.
  EXPECT_EQ(json::write(w.extra), R"({"k":[1]})");

  Workspace nulls;
  // Nulls for scalar fields, for an optional and for a vector.
  auto n = json::parse(R"({"repo":null,"branch":null,"computer":null,"tags":null})");
  ASSERT_TRUE(decode_model(*n, nulls).has_value());
  EXPECT_EQ(nulls.branch, "main");
  // For the optional, null calls reset() instead of leaving the member as it is.
  EXPECT_FALSE(nulls.computer.has_value());

  // Each input breaks one rule: a repo that is not a string, a count that is not whole, a bad
  // field inside the nested record, a tag element that is not a string, a dry_run that is not a
  // boolean, and top-level values that are not objects.
  for (const char* bad : {R"({"repo":5})", R"({"count":1.5})", R"({"computer":{"id":7}})", R"({"tags":["a",1]})",
                          R"({"dry_run":"yes"})", R"([1])", R"("text")"}) {
    auto b = json::parse(bad);
    ASSERT_TRUE(b.has_value());
    Workspace target;
    // Only the failure is checked here; the record may be partly written when decoding stops.
    EXPECT_FALSE(decode_model(*b, target).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vorn::api
