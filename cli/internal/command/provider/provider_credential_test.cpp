#include "internal/command/provider/provider_credential.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {
namespace {

// A token as claude setup-token prints it; the part after the prefix is what
// must never reach the screen.
const std::string kToken = "sk-ant-oat01-" + std::string("Ab3_-") + std::string(40, 'q') + "Z9";

std::string message_of(const vorn::Error& err) {
  if (const auto* e = err.find<output::Error>()) return e->message;
  if (const auto* e = err.find<api::Error>()) return e->message;
  return err.text();
}

std::string code_of(const vorn::Error& err) {
  if (const auto* e = err.find<output::Error>()) return e->code;
  if (const auto* e = err.find<api::Error>()) return e->code;
  return "";
}

TEST(StripTerminalControls, RemovesSequencesAndKeepsPrintableASCII) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"OSC ended by BEL", "a\x1b]0;title\x07" "b", "ab"},
      {"OSC ended by ST", "a\x1b]0;title\x1b\\b", "ab"},
      // The label of a link lies between two OSC 8 sequences; a greedy OSC
      // would run from the first opener to the last terminator and take it.
      {"text between two OSC 8 links",
       "\x1b]8;;https://claude.example/oauth?code=1\x1b\\Sign in\x1b]8;;\x1b\\ or \x1b]8;;https://x.example\x07"
       "copy\x1b]8;;\x07!",
       "Sign in or copy!"},
      // Without a terminator there is no OSC: only its opener goes, and the
      // lines after it stay.
      {"unterminated OSC", "a\x1b]0;title\r\nnext line\r\n", "a0;title\r\nnext line\r\n"},
      {"DCS on one line", "a\x1bPq#0;2;0\x1b\\b", "ab"},
      {"DCS across a line feed is no DCS", "a\x1bPq\nline two\x1b\\b", "aq\nline twob"},
      {"CSI with private and intermediate bytes", "\x1b[31;1mred\x1b[0m \x1b[?25h\x1b[2 q\x1b[2K.", "red ."},
      {"two-character escapes", "\x1bM\x1b_x", "x"},
      // Outside "@" to "_" the escape is no sequence: the ESC goes as a control, the byte stays.
      {"an escape before another byte", "\x1b=y", "=y"},
      {"controls, DEL and non-ASCII dropped", "a\x01" "b\x7f" "c\xc3\xa9" "d\x07" "e\tf\r\n", "abcde\tf\r\n"},
      {"invalid UTF-8 around and inside a sequence", "\xff\x1b]2;\xfe\x07" "e", "e"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_controls(c.in), c.want) << c.name;
}

// The redacting writer fed the writes of a scripted transcript; `after` is
// what the user had seen after each write, `finished` after finish().
TEST(ClaudeOutput, ShowsCleanedLinesAndNothingFromTheTokenMarkerOn) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> after;
    std::string finished;
  } cases[] = {
      {"complete lines at once, an unfinished one at the end",
       {"Open this link:\r\n\x1b[4mhttps://claude.example/a\x1b[0m\r\n", "Paste code here > "},
       {"Open this link:\r\nhttps://claude.example/a\r\n", "Open this link:\r\nhttps://claude.example/a\r\n"},
       "Open this link:\r\nhttps://claude.example/a\r\nPaste code here > "},
      {"an unfinished line of 64 is held back whole, of 65 all but 64",
       {std::string(64, 'a'), "b"},
       {"", "a"},
       std::string(64, 'a') + "b"},
      {"a line break lets the held part out", {std::string(100, 'x'), "\r\n"}, {std::string(36, 'x'),
        std::string(100, 'x') + "\r\n"}, std::string(100, 'x') + "\r\n"},
      {"the phrase in any case hides the rest of its line and all after it",
       {"Login successful.\r\nyOUR oAuTh ToKeN (valid for one year):\r\n", "\r\n" + kToken + "\r\n", "Store it.\r\n"},
       {"Login successful.\r\n", "Login successful.\r\n", "Login successful.\r\n"},
       "Login successful.\r\n"},
      {"a token split across writes and colour codes",
       {"Done.\r\nToken: \x1b[1msk-a", "nt-\x1b[0m\x1b[1moat01-Ab3_-", std::string(40, 'q') + "Z9\x1b[0m\r\n"},
       {"Done.\r\n", "Done.\r\nToken: ", "Done.\r\nToken: "},
       "Done.\r\nToken: "},
      {"the marker split inside an escape sequence",
       {"ok\r\n\x1b[3", "2msk-ant-oat01-" + std::string(30, 'r')},
       {"ok\r\n", "ok\r\n"},
       "ok\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringWriter shown;
    ClaudeOutput output(shown);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_TRUE(output.write(c.writes[i]).has_value());
      EXPECT_EQ(shown.str(), c.after[i]) << "after write " << i;
    }
    auto finished = output.finish();
    EXPECT_TRUE(finished.display.has_value());
    EXPECT_EQ(shown.str(), c.finished);
    std::string all;
    for (const auto& w : c.writes) all += w;
    EXPECT_EQ(finished.cleaned, strip_terminal_controls(all));
  }
}

TEST(ClaudeOutput, TheTokenIsTakenFromTheCleanedTranscript) {
  io::StringWriter shown;
  ClaudeOutput output(shown);
  ASSERT_TRUE(output.write("Your OAuth token:\r\n\x1b[1m" + kToken.substr(0, 20)).has_value());
  ASSERT_TRUE(output.write("\x1b[0m\x1b[1m" + kToken.substr(20) + "\x1b[0m\r\n").has_value());
  auto finished = output.finish();
  EXPECT_EQ(shown.str(), "");
  auto credential = claude_credential_json(finished.cleaned);
  ASSERT_TRUE(credential.has_value()) << credential.error().text();
  EXPECT_EQ(*credential, R"({"token":")" + kToken + R"(","type":"claude-code-oauth-token"})");
}

TEST(ClaudeOutput, AFailedDisplayEndsTheShowingButNotTheTranscript) {
  io::FailingWriter broken("console gone");
  ClaudeOutput output(broken);
  auto first = output.write("hello\r\n");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "console gone");
  // Later bytes are still taken, and the failure is still reported.
  auto second = output.write(kToken + "\r\n");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "console gone");
  auto finished = output.finish();
  ASSERT_FALSE(finished.display.has_value());
  EXPECT_EQ(finished.display.error().text(), "console gone");
  EXPECT_EQ(finished.cleaned, "hello\r\n" + kToken + "\r\n");
}

TEST(ClaudeCredentialJson, TakesTheFirstWholeTokenOrFails) {
  auto two = claude_credential_json("old sk-ant-oat01-" + std::string(19, 'x') + "\n" + kToken + "-tail more " +
                                    "sk-ant-oat01-" + std::string(25, 'y'));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, R"({"token":")" + kToken + R"(-tail","type":"claude-code-oauth-token"})");

  auto none = claude_credential_json("Login cancelled.\r\n");
  ASSERT_FALSE(none.has_value());
  const auto* e = none.error().find<output::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "claude setup-token completed without an OAuth token");
  EXPECT_EQ(e->code, "api_error");
  EXPECT_EQ(e->exit_code, 1);
}

constexpr std::string_view kIssuer = "https://issuer.test";
constexpr std::string_view kClientId = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";

std::string grok_account(std::string_view key, std::string_view expires, std::string_view issuer = kIssuer,
                         std::string_view client = kClientId) {
  return R"({"key":")" + std::string(key) + R"(","refresh_token":"rt-)" + std::string(key) +
         R"(","expires_at":")" + std::string(expires) + R"(","oidc_issuer":")" + std::string(issuer) +
         R"(","oidc_client_id":")" + std::string(client) + R"("})";
}

TEST(NormalizeGrokCredential, TheNewestRefreshableAccountOrTheReason) {
  const std::string january = "2026-01-01T00:00:00Z", june = "2026-06-01T00:00:00Z";
  struct Case {
    const char* name;
    std::string file;
    std::string want;   // the credential
    std::string error;  // or the message
  } cases[] = {
      {"the newest wins",
       R"({"a":)" + grok_account("k-june", june) + R"(,"b":)" + grok_account("k-jan", january) + "}",
       R"({"type":"grok-oauth-token","token":"k-june","refresh_token":"rt-k-june","expires_at":")" + june +
           R"(","issuer":"https://issuer.test","client_id":")" + std::string(kClientId) + R"("})",
       ""},
      {"the newest with another issuer fails though an older one would pass",
       R"({"a":)" + grok_account("k-jan", january) + R"(,"b":)" + grok_account("k-june", june, "https://other.test") +
           "}",
       "", "Grok login cannot be refreshed"},
      {"one trailing slash of the issuer is dropped", R"({"a":)" + grok_account("k", june, "https://issuer.test/") + "}",
       R"({"type":"grok-oauth-token","token":"k","refresh_token":"rt-k","expires_at":")" + june +
           R"(","issuer":"https://issuer.test","client_id":")" + std::string(kClientId) + R"("})",
       ""},
      {"two are not", R"({"a":)" + grok_account("k", june, "https://issuer.test//") + "}", "",
       "Grok login cannot be refreshed"},
      {"another client id", R"({"a":)" + grok_account("k", june, kIssuer, "00000000-0000-4000-8000-000000000000") + "}",
       "", "Grok login cannot be refreshed"},
      {"equal expiries keep the file's order",
       R"({"a":)" + grok_account("k1", june) + R"(,"b":)" + grok_account("k2", june, "https://other.test") + "}",
       R"({"type":"grok-oauth-token","token":"k1","refresh_token":"rt-k1","expires_at":")" + june +
           R"(","issuer":"https://issuer.test","client_id":")" + std::string(kClientId) + R"("})",
       ""},
      {"members without a key are skipped", R"({"settings":{"theme":"dark"},"a":)" + grok_account("k", june) + "}",
       R"({"type":"grok-oauth-token","token":"k","refresh_token":"rt-k","expires_at":")" + june +
           R"(","issuer":"https://issuer.test","client_id":")" + std::string(kClientId) + R"("})",
       ""},
      {"no member with a key", R"({"settings":{"theme":"dark"}})", "", "Grok auth.json login token"},
      {"an empty object", "{}", "", "Grok auth.json login token"},
      {"a blank field of an account",
       R"({"acct":{"key":"k","refresh_token":" ","expires_at":"x","oidc_issuer":"i","oidc_client_id":"c"}})", "",
       "Grok auth.json.acct.refresh_token: expected non-empty string"},
      {"a member that is no object", R"({"a":"text"})", "", "Grok auth.json"},
      {"no object at all", R"(["a"])", "", "Grok auth.json"},
      {"no JSON", "not json", "", "Grok auth.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalize_grok_credential(c.file, kIssuer, kClientId);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(message_of(got.error()), "server returned invalid response: " + c.error);
      EXPECT_EQ(code_of(got.error()), "invalid_response");
    }
  }
}

TEST(NormalizeGrokCredential, WithoutAClientIdEveryLoginFailsClosed) {
  auto got = normalize_grok_credential(R"({"a":)" + grok_account("k", "2026-06-01T00:00:00Z") + "}", kIssuer, "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(message_of(got.error()), "server returned invalid response: Grok login cannot be refreshed");
}

TEST(ValidatePiCredential, OneSupportedOAuthProvider) {
  const std::string xai = R"({"xai":{"type":"oauth","refresh":"r","access":"a","expires":1}})";
  struct Case {
    const char* name;
    std::string file, requested;
    std::string error;  // empty: accepted
  } cases[] = {
      {"any supported provider when none was asked for", xai, "", ""},
      {"the one asked for", xai, "xai", ""},
      {"another than the one asked for", xai, "anthropic", "Pi login provider"},
      {"a provider the login does not know", R"({"openai":{"type":"oauth"}})", "", "Pi login provider"},
      {"not an OAuth credential", R"({"xai":{"type":"api_key","key":"k"}})", "", "Pi login provider"},
      {"no type", R"({"xai":{}})", "", "Pi login provider"},
      {"two providers", R"({"xai":{"type":"oauth"},"anthropic":{"type":"oauth"}})", "", "Pi login auth.json"},
      {"one provider twice", R"({"xai":{"type":"oauth"},"xai":{"type":"oauth"}})", "", "Pi login auth.json"},
      {"none", "{}", "", "Pi login auth.json"},
      {"a member that is no object", R"({"xai":"oauth"})", "", "Pi login auth.json"},
      {"no JSON", "", "", "Pi login auth.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validate_pi_credential(c.file, c.requested);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(message_of(st.error()), "server returned invalid response: " + c.error);
      EXPECT_EQ(code_of(st.error()), "invalid_response");
    }
  }
}

TEST(RedactCredentials, EchoedSecretsBecomeRedactedAndTheErrorKeepsItsShape) {
  const std::string codex = R"({"tokens":{"access_token":"eyJhbGciOiJSUzI1NiJ9.payload.sig","account_id":"acc"}})";
  auto echoed = api::make_error("invalid auth_json: {\"token\":\"" + kToken + "\"} and eyJhbGciOiJSUzI1NiJ9.payload.sig",
                                "invalid_request", 1, 422);
  vorn::Error shown = redact_credentials(echoed, codex);
  const auto* e = shown.find<output::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "invalid auth_json: {\"token\":\"[redacted]\"} and [redacted]");
  EXPECT_EQ(e->code, "invalid_request");
  EXPECT_EQ(e->exit_code, 1);
  EXPECT_EQ(e->status_code, 422);

  // Short names of the credential ("acc") are no secrets; nothing to hide leaves the error as it was.
  auto plain = api::make_error("account acc is suspended", "forbidden", 1, 403);
  EXPECT_EQ(redact_credentials(plain, codex).text(), "account acc is suspended");
  EXPECT_NE(redact_credentials(plain, codex).find<api::Error>(), nullptr);
}

}  // namespace
}  // namespace vorn::command
