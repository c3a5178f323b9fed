/*
 * Tests the secret-set commands in two layers. The first layer covers the pure helpers that parse
 * KEY=VALUE arguments, .env text and --proxy values, build the write body and check service
 * records. The second runs whole commands against a fake service through the account fixture.
 * Those tests register routes or canned replies, run the app with captured streams, then inspect
 * what the fake recorded: request count, target and body. Recurring rules checked are that a local
 * refusal sends nothing, and that no error text carries a value or an env line, only a position or
 * a line number.
 */
#include "internal/command/secrets/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/command/account/account_test_fixture.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {
namespace {

using testing::AccountTest;
using testing::Outcome;

// Prefix that record checks put before the JSON path of the faulty member, so expected messages
// are built as this prefix plus a path such as "s.id: expected number".
constexpr std::string_view kInvalid = "server returned invalid response: ";
// Exact text that human-mode set and import write to the error stream before sending; JSON runs
// and every local refusal must leave it out.
constexpr std::string_view kWarning = "Warning: This replaces the complete secret set; omitted keys will be deleted.\n";

// Empty for a success and the error's text otherwise, so a single EXPECT_EQ can check that a call
// was refused and with which message.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

// The second case shows the key losing its blank and tab while the value keeps two leading blanks
// and one trailing. The fourth shows only the first "=" splits. The last shows A=3 replacing A=1
// while B stays.
TEST(ParsePairs, KeysTrimmedValuesExactlyAsTyped) {
  struct Case {
    std::vector<std::string> pairs;
    SecretValues want;
  } cases[] = {
      {{"KEY=value"}, {{"KEY", "value"}}},
      {{" KEY\t=  spaced value "}, {{"KEY", "  spaced value "}}},
      {{"EMPTY="}, {{"EMPTY", ""}}},
      {{"URL=postgres://u:p@h/db?x=1"}, {{"URL", "postgres://u:p@h/db?x=1"}}},
      {{"A=1", "B=2", "A=3"}, {{"A", "3"}, {"B", "2"}}},
  };
  for (const auto& c : cases) {
    auto values = parse_pairs(c.pairs);
    ASSERT_TRUE(values.has_value()) << values.error().text();
    EXPECT_EQ(*values, c.want);
  }
}

// Positions count from 1. In the third case " =sekrit" is the third argument and its key trims to
// nothing, hence "3". Every refusal carries an output::Error with exit code 2, the code the
// command runs below report for bad input.
TEST(ParsePairs, AFaultyPairIsNamedByItsPositionOnly) {
  struct Case {
    std::vector<std::string> pairs;
    std::string message;
  } cases[] = {
      {{"sekrit-without-key"}, "invalid secret pair: 1"},
      {{"A=1", "=sekrit"}, "invalid secret pair: 2"},
      {{"A=1", "B=2", " =sekrit"}, "invalid secret pair: 3"},  // a key of blanks alone
      {{""}, "invalid secret pair: 1"},
  };
  for (const auto& c : cases) {
    auto values = parse_pairs(c.pairs);
    ASSERT_FALSE(values.has_value()) << c.message;
    // The message is compared whole, so any text of the argument leaking into it fails the test.
    EXPECT_EQ(values.error().text(), c.message);
    EXPECT_EQ(values.error().find<output::Error>()->exit_code, 2);
  }
}

// Three spellings of one file must give the same map. The first uses LF ends. The second uses CRLF
// ends, a comment, a blank line, and "export" prefixes with padding around key and value. The
// third uses quotes, with a duplicate A whose later value 1 wins. "#" inside a value is kept, not
// read as a comment.
TEST(ParseEnvFile, TheSameKeysWhateverTheLineEndsCommentsAndExports) {
  const SecretValues want = {{"A", "1"}, {"B", "two words"}, {"C", "x#not a comment"}, {"D", ""}};
  for (std::string text : {
           std::string("A=1\nB=two words\nC=x#not a comment\nD=\n"),
           std::string("# header\r\n\r\nexport A=1\r\n  export   B = two words  \r\n\tC=x#not a comment\r\nD=\r\n"),
           std::string("A=0\nB='two words'\nC=\"x#not a comment\"\nD=\"\"\nA=1"),
       }) {
    auto values = parse_env_file(text);
    ASSERT_TRUE(values.has_value()) << values.error().text();
    EXPECT_EQ(*values, want) << text;
  }
}

// Quotes come off only when the trimmed value starts and ends with the same mark. For K= " padded
// " the value trims to "\" padded \"" and then loses both quotes, keeping the inner blanks. A lone
// quote or mismatched marks stay as typed, and backslashes are never interpreted.
TEST(ParseEnvFile, QuotesComeOffInPairsAndNothingIsUnescaped) {
  struct Case {
    std::string line, key, value;
  } cases[] = {
      {R"(K="C:\new\path")", "K", R"(C:\new\path)"},
      {R"(K='a "quoted" word')", "K", R"(a "quoted" word)"},
      {R"(K="only one)", "K", R"("only one)"},
      {R"(K=")", "K", R"(")"},
      {R"(K="mixed')", "K", R"("mixed')"},
      {R"(K= " padded " )", "K", " padded "},
      {R"(K=a=b=c)", "K", "a=b=c"},
      {"export K=v", "K", "v"},
      {"exportK=v", "exportK", "v"},  // no "export " prefix
  };
  for (const auto& c : cases) {
    auto values = parse_env_file(c.line);
    ASSERT_TRUE(values.has_value()) << c.line;
    EXPECT_EQ(*values, (SecretValues{{c.key, c.value}})) << c.line;
  }
}

// Line numbers count every line, blank and comment ones included. In the first case the empty
// second line still counts, so the bad line is 3. "export" alone or "export =x" leaves no key.
TEST(ParseEnvFile, AFaultyLineIsNamedByItsNumberOnly) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"A=1\n\nSEKRIT_WITHOUT_EQUALS\n", "invalid env line: 3"},
      {"# c\r\n=sekrit\r\n", "invalid env line: 2"},
      {"export =sekrit", "invalid env line: 1"},
      {"export", "invalid env line: 1"},
  };
  for (const auto& c : cases) {
    auto values = parse_env_file(c.text);
    ASSERT_FALSE(values.has_value()) << c.message;
    EXPECT_EQ(values.error().text(), c.message);
  }
  // A file of only comments and blanks parses to an empty map rather than an error; the import
  // command is what refuses it.
  auto empty = parse_env_file("# nothing\n\n   \n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Keys and hosts are trimmed, and the later TOKEN=b.example replaces the earlier host. The refused
// forms are a key not being written, a blank host, a blank key, and no "=". Each is quoted whole
// in the message, which holds a key and a host but no value.
TEST(ProxyDeliveries, EachForAKeyBeingWrittenAndWithAHost) {
  const SecretValues values = {{"TOKEN", "t"}, {"OTHER", "o"}};
  auto ok = proxy_deliveries({"TOKEN=api.example.com", " OTHER = a.example ", "TOKEN=b.example"}, values);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, (SecretDeliveries{{"OTHER", "a.example"}, {"TOKEN", "b.example"}}));

  for (std::string proxy : {"MISSING=api.example.com", "TOKEN=", "TOKEN=  ", "=api.example.com", "TOKEN"}) {
    // A valid TOKEN=h goes first in every call, so the refusal must come from the second entry.
    auto refused = proxy_deliveries({"TOKEN=h", proxy}, values);
    EXPECT_EQ(error_text(refused), "invalid proxy delivery: " + proxy);
  }
}

// Values come out in key order, A before B, with "<&>" written unescaped. A delivery expands to a
// proxy object with a fixed Authorization header and Bearer scheme. With no deliveries the member
// is absent, not empty.
TEST(SecretsBody, DeliveriesOnlyWhenThereAreAny) {
  EXPECT_EQ(json::write(secrets_body({{"B", "2"}, {"A", "<1&>"}}, {})), R"({"values":{"A":"<1&>","B":"2"}})");
  EXPECT_EQ(json::write(secrets_body({{"A", "1"}}, {{"A", "api.example"}})),
            R"({"values":{"A":"1"},"deliveries":{"A":{"delivery":"proxy","target_host":"api.example",)"
            R"("header":"Authorization","scheme":"Bearer"}}})");
}

// Each failing record adds one member to the one before, so the messages trace the order of
// checks: object, id, slug, updated_at, deliveries, keys, then each key. The passing record shows
// that a fractional id counts as a number, that slug and updated_at are trimmed for the lines,
// that the content of deliveries goes unchecked, and that empty keys read "none".
TEST(NormalizeSecretSet, EveryMemberInItsOrder) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"([])", "s: expected object"},
      {R"({"slug":"p"})", "s.id: expected number"},
      {R"({"id":1,"slug":" "})", "s.slug: expected non-empty string"},
      {R"({"id":1,"slug":"p","created_at":"c"})", "s.updated_at: expected non-empty string"},
      {R"({"id":1,"slug":"p","created_at":"c","updated_at":"u","deliveries":[]})", "s.deliveries: expected object"},
      {R"({"id":1,"slug":"p","created_at":"c","updated_at":"u","deliveries":{}})", "s.keys: expected array"},
      {R"({"id":1,"slug":"p","created_at":"c","updated_at":"u","deliveries":{},"keys":["A",""]})",
       "s.keys[1]: expected non-empty string"},
  };
  for (const auto& c : cases) {
    // The path argument "s" becomes the root of every reported member path.
    EXPECT_EQ(error_text(normalize_secret_set(*json::parse(c.text), "s")), std::string(kInvalid) + c.message);
  }
  auto set = normalize_secret_set(
      *json::parse(R"({"id":1.5,"slug":" p ","created_at":"c","updated_at":" u ","deliveries":{"x":1},"keys":[]})"),
      "s");
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_EQ(secret_set_lines(*set), (std::vector<std::string>{"Secret set: p", "Keys: none", "Updated: u"}));
}

// Account fixture plus helpers for secret records, env files, an SSH-session environment and a run
// whose error stream a route can read.
class SecretsTest : public AccountTest {
 protected:
  // A record that passes normalize_secret_set, varying only slug and keys. `keys` is raw JSON text
  // pasted in as is, so callers pass strings like ["A","B"].
  static std::string set_record(std::string_view slug, std::string_view keys) {
    return R"({"id":3,"slug":")" + std::string(slug) +
           R"(","created_at":"2025-01-01T00:00:00Z","updated_at":"2025-02-01T10:30:00Z","deliveries":{},"keys":)" +
           std::string(keys) + "}";
  }

  // Runs with the error stream kept, so a route can see what it held when the request arrived.
  Outcome vorn_seen(const std::vector<std::string>& args, std::shared_ptr<io::StringWriter> err,
                    const Env& extra = {}) const {
    io::StringReader in("");
    io::StringWriter out;
    app::SystemIO sys{&in, &out, err.get(), false, false, false, env(extra)};
    // Runs the whole app as a process would, in a background context; the status is the exit code
    // the tests compare.
    int status = app::run(Context::background(), args, sys);
    return {status, out.str(), err->str()};
  }

  // Writes under home_ in binary mode so CRLF ends reach the parser unchanged. The temporary
  // stream closes at the end of the statement, before the path is returned.
  std::string write_file(std::string_view name, std::string_view text) const {
    std::string path = home_ + "/" + std::string(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Environment of a session inside the account SSH connection; the last SSH test checks this key
  // becomes the bearer token.
  Env account_ssh() const { return {{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_ssh_session"}}; }
};

// The route copies the error stream when the PUT arrives, so equality with kWarning proves the
// warning was written before the request, not after the reply. " API_TOKEN = abc=123 " checks a
// trimmed key with the value " abc=123 " kept verbatim in the body.
TEST_F(SecretsTest, SetSendsTheWholeSetAfterTheWarning) {
  auto err = std::make_shared<io::StringWriter>();
  auto seen = std::make_shared<std::string>();
  fake.route("PUT", "/api/secrets/prod", [err, seen](const fake::Request&) {
    *seen = err->str();
    return fake::Reply::json(200, set_record("prod", R"(["API_TOKEN","DATABASE_URL"])"));
  });
  auto o = vorn_seen({"secrets", "set", "prod", "DATABASE_URL=postgres://u:p@h/db", " API_TOKEN = abc=123 ",
                      "--proxy", "API_TOKEN=api.example.com"},
                     err);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(*seen, kWarning);
  EXPECT_EQ(o.err, kWarning);
  EXPECT_EQ(o.out, "Saved secret set prod.\n");
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/api/secrets/prod");
  EXPECT_EQ(*json::parse(sent[0].body),
            *json::parse(R"({"values":{"DATABASE_URL":"postgres://u:p@h/db","API_TOKEN":" abc=123 "},)"
                         R"("deliveries":{"API_TOKEN":{"delivery":"proxy","target_host":"api.example.com",)"
                         R"("header":"Authorization","scheme":"Bearer"}}})"));

  // JSON mode prints the received record under secret_set with success and writes no warning.
  // Without --proxy the body has no deliveries member at all.
  auto json = vorn({"secrets", "set", "prod", "A=1", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");  // no warning for a script
  EXPECT_EQ(*json::parse(json.out),
            *json::parse(R"({"secret_set":)" + set_record("prod", R"(["API_TOKEN","DATABASE_URL"])") +
                         R"(,"success":true})"));
  EXPECT_EQ(*json::parse(fake.requests().back().body), *json::parse(R"({"values":{"A":"1"}})"));
  EXPECT_EQ(fake.requests().back().body.find("deliveries"), std::string::npos);
}

// For set, a slug of one blank is not trimmed: it goes out as %20 and is echoed back between the
// words. "a/b c" shows "/" and space both percent-encoded into a single path segment.
TEST_F(SecretsTest, TheSlugOfSetGoesOutAsTypedButNeverEmpty) {
  fake.route("PUT", "/api/secrets/*", fake::Reply::json(200, set_record("x", "[]")));
  auto blank = vorn({"secrets", "set", " ", "A=1"});
  ASSERT_EQ(blank.status, 0) << blank.err;
  EXPECT_EQ(fake.requests().back().target, "/api/secrets/%20");
  EXPECT_EQ(blank.out, "Saved secret set  .\n");
  EXPECT_EQ(vorn({"secrets", "set", "a/b c", "A=1"}).status, 0);
  EXPECT_EQ(fake.requests().back().target, "/api/secrets/a%2Fb%20c");
  // Baseline count; none of the refusals below may add a request.
  const std::size_t sent = requests();

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"secrets", "set", "", "A=1"}, "Error: secret set slug is required\n"},
      {{"secrets", "set", "", "--json", "A=1"}, ""},
      {{"secrets", "set", "..", "A=1"}, "Error: invalid secret set slug \"..\": \".\" and \"..\" are not names\n"},
      {{"secrets", "set", "prod"}, "Error: at least one KEY=VALUE pair is required\n"},
      {{"secrets", "set", "prod", "A=1", "--proxy", "B=h"}, "Error: invalid proxy delivery: B=h\n"},
  };
  // Every refusal exits 2 with nothing on stdout and no warning, so validation finishes before the
  // warning is printed. The JSON case has an empty expected string, which skips the error-text
  // comparison.
  for (const auto& c : cases) {
    auto o = vorn(c.args);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_EQ(o.err.find("Warning"), std::string::npos);
  }
  // With no slug at all, the argument-count check refuses before any secret parsing.
  auto none = vorn({"secrets", "set"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "Error: requires at least 1 arg(s), only received 0\n");
  EXPECT_EQ(requests(), sent);
}

// Each argument list hides a marker in a value or env line, and each message must name only a
// position or line number. The JSON case reports the same text under code invalid_arguments on the
// error stream.
TEST_F(SecretsTest, NoMessageCarriesASecret) {
  const std::string env_file = write_file("bad.env", "A=1\nsuper-sekrit-line\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"secrets", "set", "prod", "A=sekrit1", "sekrit2"}, "Error: invalid secret pair: 2\n"},
      {{"secrets", "set", "prod", "=sekrit3"}, "Error: invalid secret pair: 1\n"},
      {{"secrets", "import", "prod", "--env-file", env_file}, "Error: invalid env line: 2\n"},
      {{"secrets", "set", "prod", "sekrit4", "--json"},
       R"({"success":false,"code":"invalid_arguments","error":"invalid secret pair: 1"})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto o = vorn(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.err.find("sekrit"), std::string::npos);
  }

  // A refusal from the service names no value either, whatever was sent.
  reply("PUT", "/api/secrets/prod", R"({"detail":"secret set is too large"})", 413);
  auto refused = vorn({"secrets", "set", "prod", "A=sekrit5"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, std::string(kWarning) + "Error: secret set is too large\n");
  // One request in total: only the refused PUT reached the fake; the four local refusals sent
  // nothing.
  EXPECT_EQ(requests(), 1u);
}

// Import trims " prod ", reads a CRLF file with a comment, an export prefix and both quote styles,
// and attaches the proxy delivery for B.
TEST_F(SecretsTest, ImportReadsTheEnvFile) {
  reply("PUT", "/api/secrets/prod", set_record("prod", R"(["A","B"])"));
  const std::string path = write_file("prod.env", "# prod\r\nexport A=\"1\"\r\nB='two'\r\n");
  auto o = vorn({"secrets", "import", " prod ", "--env-file", path, "--proxy", "B=b.example"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, kWarning);
  EXPECT_EQ(o.out, "Imported secret set prod.\n");
  EXPECT_EQ(*json::parse(fake.requests().back().body),
            *json::parse(R"({"values":{"A":"1","B":"two"},"deliveries":{"B":{"delivery":"proxy",)"
                         R"("target_host":"b.example","header":"Authorization","scheme":"Bearer"}}})"));

  // The --env-file=path spelling is accepted too, and JSON mode again writes no warning.
  auto json = vorn({"secrets", "import", "prod", "--env-file=" + path, "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
}

// Covers an empty file, a missing file, a directory, a bad proxy, a blank slug (trimmed, unlike
// set) and a missing flag. Read failures name the path and the failing step, open or read. All
// exit 2 and the fake stays untouched.
TEST_F(SecretsTest, ImportFailuresSendNothing) {
  const std::string empty = write_file("empty.env", "# nothing here\n\n");
  const std::string good = write_file("good.env", "A=1\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"secrets", "import", "prod", "--env-file", empty}, "Error: env file did not contain any secrets\n"},
      {{"secrets", "import", "prod", "--env-file", home_ + "/missing.env"},
       "Error: failed to read env file: open " + home_ + "/missing.env: no such file or directory\n"},
      {{"secrets", "import", "prod", "--env-file", home_},
       "Error: failed to read env file: read " + home_ + ": is a directory\n"},
      {{"secrets", "import", "prod", "--env-file", good, "--proxy", "B=h"}, "Error: invalid proxy delivery: B=h\n"},
      {{"secrets", "import", " ", "--env-file", good}, "Error: secret set slug is required\n"},
      {{"secrets", "import", "prod"}, "Error: required flag(s) \"env-file\" not set\n"},
  };
  for (const auto& c : cases) {
    auto o = vorn(c.args);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_EQ(requests(), 0u);
}

// Inside the SSH session, import is refused locally with the gateway host in the message, before
// any request. Every other subcommand runs normally and sends the session key as its bearer token.
TEST_F(SecretsTest, InTheAccountSSHSessionOnlyImportIsRefused) {
  const std::string good = write_file("good.env", "A=1\n");
  auto refused = vorn({"secrets", "import", "prod", "--env-file", good}, account_ssh());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "Error: secrets import is local-only; run it from your local terminal, outside ssh " +
                             std::string(buildinfo::ssh_gateway_host()) + "\n");
  EXPECT_EQ(requests(), 0u);

  reply("GET", "/api/secrets", R"({"secret_sets":[]})");
  reply("GET", "/api/secrets/prod", set_record("prod", "[]"));
  reply("PUT", "/api/secrets/prod", set_record("prod", "[]"));
  reply("DELETE", "/api/secrets/prod", "{}");
  reply("GET", "/api/secrets/audit", R"({"retention":"90 days","events":[]})");
  for (std::vector<std::string> args : {std::vector<std::string>{"secrets", "list"},
                                        {"secrets", "show", "prod"},
                                        {"secrets", "set", "prod", "A=1"},
                                        {"secrets", "delete", "prod"},
                                        {"secrets", "audit"}}) {
    auto o = vorn(args, account_ssh());
    EXPECT_EQ(o.status, 0) << args[1] << ": " << o.err;
  }
  EXPECT_EQ(last_authorization(), "Bearer vorn_ssh_session");
}

// Human list lines use the trimmed slug, "key" for a count of 1 and "keys" otherwise, and the
// updated time. JSON keeps records as received, untrimmed " prod " included. An invalid element is
// named by its index in the path.
TEST_F(SecretsTest, ListAndShow) {
  reply("GET", "/api/secrets",
        R"({"secret_sets":[)" + set_record(" prod ", R"(["A"])") + "," + set_record("ci", R"(["A","B"])") + "," +
            set_record("none", "[]") + "]}");
  auto list = vorn({"secrets", "ls"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "prod  1 key  updated 2025-02-01T10:30:00Z\n"
            "ci  2 keys  updated 2025-02-01T10:30:00Z\n"
            "none  0 keys  updated 2025-02-01T10:30:00Z\n");
  auto list_json = vorn({"secrets", "list", "--json"});
  EXPECT_EQ(*json::parse(list_json.out),
            *json::parse(R"({"success":true,"secret_sets":[)" + set_record(" prod ", R"(["A"])") + "," +
                         set_record("ci", R"(["A","B"])") + "," + set_record("none", "[]") + "]}"));

  reply("GET", "/api/secrets", R"({"secret_sets":[]})");
  EXPECT_EQ(vorn({"secrets", "list"}).out, "No secret sets.\n");
  reply("GET", "/api/secrets", R"({"secret_sets":[)" + set_record("a", "[]") + R"(,{"id":2}]})");
  EXPECT_EQ(vorn({"secrets", "list"}).err,
            "Error: " + std::string(kInvalid) + "response.secret_sets[1].slug: expected non-empty string\n");

  // Show trims " prod/x " and sends the "/" as %2F; a record lacking deliveries is refused under
  // the secret_set path.
  reply("GET", "/api/secrets/prod%2Fx", set_record("prod/x", R"(["A","B"])"));
  auto show = vorn({"secrets", "show", " prod/x "});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, "Secret set: prod/x\nKeys: A, B\nUpdated: 2025-02-01T10:30:00Z\n");
  auto show_json = vorn({"secrets", "show", "prod/x", "--json"});
  EXPECT_EQ(*json::parse(show_json.out),
            *json::parse(R"({"secret_set":)" + set_record("prod/x", R"(["A","B"])") + R"(,"success":true})"));
  reply("GET", "/api/secrets/bad", R"({"id":1,"slug":"bad","created_at":"c","updated_at":"u","keys":[]})");
  EXPECT_EQ(vorn({"secrets", "show", "bad"}).err,
            "Error: " + std::string(kInvalid) + "response.secret_set.deliveries: expected object\n");
}

// Delete succeeds on a text/plain reply, so its body is never parsed. The JSON result is built
// locally from the slug. A 404 detail is passed through as the error.
TEST_F(SecretsTest, DeleteReadsNoReplyBody) {
  fake::Reply plain;
  plain.body = "deleted";
  plain.headers = {{"Content-Type", "text/plain"}};
  fake.route("DELETE", "/api/secrets/prod", plain);
  auto human = vorn({"secrets", "rm", " prod "});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "\u2713 Deleted secret set prod\n");
  EXPECT_EQ(fake.requests().back().target, "/api/secrets/prod");
  auto json = vorn({"secrets", "delete", "prod", "--json"});
  EXPECT_EQ(json.out, R"({"deleted":true,"slug":"prod","success":true})"
                      "\n");

  reply("DELETE", "/api/secrets/gone", R"({"detail":"secret set not found"})", 404);
  EXPECT_EQ(vorn({"secrets", "delete", "gone"}).err, "Error: secret set not found\n");

  // Show and delete refuse a missing or blank slug and a second argument, all with exit 2 and no
  // request.
  const std::size_t sent = requests();
  for (std::string command : {"show", "delete"}) {
    for (std::vector<std::string> args : {std::vector<std::string>{"secrets", command}, {"secrets", command, "  "}}) {
      auto o = vorn(args);
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.err, "Error: secret set slug is required\n");
    }
    EXPECT_EQ(vorn({"secrets", command, "a", "b"}).status, 2);
  }
  EXPECT_EQ(requests(), sent);
}

// Each audit line is action, set, comma-joined keys, actor type:id, then the timestamp. A
// parseable timestamp becomes "YYYY-MM-DD HH:MM UTC"; any other is shown as received. A control
// character in a field is printed escaped as \x1b.
TEST_F(SecretsTest, AuditLinesAndItsQuery) {
  reply("GET", "/api/secrets/audit",
        R"({"retention":"90 days","events":[)"
        R"({"secret_set":"prod","keys":["A","B"],"actor":{"type":"user","id":"u_1"},"action":"put",)"
        R"("timestamp":"2025-01-31T09:05:00Z"},)"
        R"({"secret_set":"ci","keys":[],"actor":{"type":"computer","id":"c\u001b"},"action":"delete",)"
        R"("timestamp":"yesterday"}],"cursor":"n"})");
  auto o = vorn({"secrets", "audit", "--tail", "200", "--since", "2025-01-01T00:00:00+01:00 x"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Query values are form-encoded: ":" becomes %3A, "+" becomes %2B, and the space becomes "+".
  EXPECT_EQ(fake.requests().back().target, "/api/secrets/audit?tail=200&since=2025-01-01T00%3A00%3A00%2B01%3A00+x");
  EXPECT_EQ(o.out,
            "Retention: 90 days\n"
            "put  prod  keys=A,B  actor=user:u_1  2025-01-31 09:05 UTC\n"
            "delete  ci  keys=  actor=computer:c\\x1b  yesterday\n");
  auto json = vorn({"secrets", "audit", "--json"});
  // Without --tail the query still carries tail=100, and JSON output keeps members the lines
  // ignore, such as cursor.
  EXPECT_EQ(fake.requests().back().target, "/api/secrets/audit?tail=100");
  auto parsed = json::parse(json.out);
  ASSERT_TRUE(parsed.has_value()) << json.out;
  EXPECT_EQ(json::member_or_null(*parsed, "cursor").as_string(), "n");  // every member as received
  EXPECT_TRUE(json::member_or_null(*parsed, "success").as_bool());

  reply("GET", "/api/secrets/audit", R"({"retention":"7 days","events":[]})");
  EXPECT_EQ(vorn({"secrets", "audit"}).out, "Retention: 7 days\nNo secret audit events.\n");

  // Each event is checked in order: keys, actor, actor.type, then timestamp. A null events member
  // is refused too; all of these exit 1 with nothing printed to stdout.
  struct Case {
    std::string events, message;
  } cases[] = {
      {R"([{"secret_set":"p","keys":"A"}])", "response.events[0].keys: expected array"},
      {R"([{"secret_set":"p","keys":[],"actor":null}])", "response.events[0].actor: expected object"},
      {R"([{"secret_set":"p","keys":[],"actor":{},"action":"put"}])",
       "response.events[0].actor.type: expected non-empty string"},
      {R"([{"secret_set":"p","keys":[],"actor":{"type":"t","id":"i"},"action":"put"}])",
       "response.events[0].timestamp: expected non-empty string"},
      {R"(null)", "response.events: expected array"},
  };
  for (const auto& c : cases) {
    reply("GET", "/api/secrets/audit", R"({"retention":"r","events":)" + c.events + "}");
    auto bad = vorn({"secrets", "audit"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Error: " + std::string(kInvalid) + c.message + "\n");
  }

  const std::size_t sent = requests();
  // A tail outside 1 to 200 is refused before any request, negative values included.
  for (std::string tail : {"0", "201", "-1"}) {
    auto refused = vorn({"secrets", "audit", "--tail", tail});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "Error: tail must be between 1 and 200\n");
  }
  EXPECT_EQ(requests(), sent);
}

}  // namespace
}  // namespace vorn::command
