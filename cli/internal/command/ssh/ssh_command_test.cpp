/*
 * Tests the pure helpers behind the ssh command and its refusals. They cover how words are split
 * between ssh options and the remote command, and which options consume the next word. They also
 * check the argument list built around one quoted remote command, path quoting in ssh's config
 * syntax, and the sorted environment. The command itself is run against a fake service to show
 * that each refusal comes before any request.
 */
#include "internal/command/ssh/ssh_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "internal/command/command.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {
namespace {

using Words = std::vector<std::string>;

// Options end at the first word that does not start with a dash, or at a "--", which is dropped. A
// lone "-" is already a remote word. A value letter at a word's end swallows the next word
// whatever it is: in {"-vL", "--", "x"} the "--" becomes L's value, so only "x" is remote.
TEST(SplitSSHArguments, OptionsUpToTheRemoteCommand) {
  struct Case {
    Words words, options, remote;
  } cases[] = {
      {{}, {}, {}},
      {{"-L", "8080:localhost:80", "uptime"}, {"-L", "8080:localhost:80"}, {"uptime"}},
      {{"-p2222", "ls"}, {"-p2222"}, {"ls"}},
      {{"-vp", "2222", "ls"}, {"-vp", "2222"}, {"ls"}},
      {{"-v", "-A"}, {"-v", "-A"}, {}},
      {{"--", "-v"}, {}, {"-v"}},
      {{"-v", "--", "-x", "--"}, {"-v"}, {"-x", "--"}},
      {{"-", "ls"}, {}, {"-", "ls"}},
      {{"-o", "User=x", "cat", "-n"}, {"-o", "User=x"}, {"cat", "-n"}},
      {{"-L"}, {"-L"}, {}},                                  // a value letter last with nothing after it
      {{"-vL", "--", "x"}, {"-vL", "--"}, {"x"}},            // the value is taken even when it reads "--"
      {{"-Lfoo", "--", "x"}, {"-Lfoo"}, {"x"}},
  };
  for (const auto& c : cases) {
    auto got = split_ssh_arguments(c.words);
    EXPECT_EQ(got.options, c.options) << testing::PrintToString(c.words);
    EXPECT_EQ(got.remote, c.remote) << testing::PrintToString(c.words);
  }
}

TEST(SplitSSHArguments, OptionsTakingTheirValueFromTheNextWord) {
  const std::string_view letters = "BbcDEeFIiJLlmOoPpRSWw";
  struct Case {
    std::string word;
    bool takes;
  } cases[] = {{"-p", true}, {"-p22", false}, {"-vp", true}, {"-pv", false}, {"-v", false},
               {"-vvv", false}, {"-", false}, {"--", false}, {"-46L", true}, {"p", false}};
  // A word takes the next word only when it is a dash cluster ending in a letter from the set.
  // "-46L" ends in L, so it is true. In "-pv" the p already has "v" as its value, so it is false.
  for (const auto& c : cases) EXPECT_EQ(ssh_option_takes_value(c.word, letters), c.takes) << c.word;
}

TEST(SSHArgumentsLine, TheFixedArgumentsTheUsersAndTheQuotedRemoteCommand) {
  const Words identity = {"-i", "/tmp/velkin-ssh-1/id_ed25519"};
  EXPECT_EQ(ssh_arguments(identity, 40123, "/tmp/velkin-ssh-1/known_hosts", {}),
            (Words{"-i", "/tmp/velkin-ssh-1/id_ed25519", "-p", "40123", "-o", "IdentitiesOnly=yes", "-o",
                   "UserKnownHostsFile=/tmp/velkin-ssh-1/known_hosts", "-o", "StrictHostKeyChecking=accept-new", "-o",
                   "LogLevel=ERROR", "velkin@127.0.0.1"}));
  // The user's split options sit just before the destination. The remote words are single-quoted
  // one by one and joined into one word, with an apostrophe written as '"'"'.
  auto with_user = ssh_arguments(identity, 1, "kh", split_ssh_arguments({"-A", "--", "echo", "it's", "a b"}));
  const Words tail(with_user.end() - 3, with_user.end());
  EXPECT_EQ(tail, (Words{"-A", "velkin@127.0.0.1", R"('echo' 'it'"'"'s' 'a b')"}));
}

TEST(SSHArgumentsLine, PathsAsSSHReadsThem) {
  struct Case {
    std::string path, value;
  } cases[] = {
      {"/tmp/velkin-ssh-x/known_hosts", "/tmp/velkin-ssh-x/known_hosts"},
      {"/tmp/my dir/known_hosts", R"("/tmp/my dir/known_hosts")"},
      {"/tmp/50%/known_hosts", "/tmp/50%%/known_hosts"},
      {"/tmp/a %d/kh", R"("/tmp/a %%d/kh")"},
      {R"(/tmp/q"t\/kh)", R"("/tmp/q\"t\\/kh")"},
      {"/tmp/it's/kh", R"("/tmp/it's/kh")"},
      {"/tmp/${HOME}/kh", "refused"},
      {"/tmp/a\nb/kh", "refused"},
  };
  for (const auto& c : cases) {
    auto got = ssh_config_path(c.path);
    EXPECT_EQ(got ? *got : "refused", c.value) << c.path;
  }
  // The identity stays a -i pair even with a space in its path. A percent sign switches it to an
  // -o IdentityFile option in the config form, and a refused path gives no arguments.
  EXPECT_EQ(ssh_identity_arguments("/tmp/a b/id").value(), (Words{"-i", "/tmp/a b/id"}));
  EXPECT_EQ(ssh_identity_arguments("/tmp/50% b/id").value(), (Words{"-o", R"(IdentityFile="/tmp/50%% b/id")"}));
  EXPECT_FALSE(ssh_identity_arguments("/tmp/${X}/id").has_value());
}

TEST(SSHArgumentsLine, TheChildGetsTheWholeSnapshotSorted) {
  Env env{{"b", "2"}, {"A", "x=y"}, {"PATH", "/bin"}, {"_", ""}};
  // Entries come out as name=value sorted by name in byte order, so "A" and "PATH" come before
  // "_", which comes before "b". An empty value still yields "_=", and a value containing "=" is
  // kept whole.
  EXPECT_EQ(environment_values(env), (Words{"A=x=y", "PATH=/bin", "_=", "b=2"}));
}

// The checks made before anything is sent, in their order.
TEST(SSHCommand, RefusalsBeforeAnyRequest) {
  fake::FakeService fake;
  struct Case {
    Words args;
    bool consoles;
    Env extra;
    std::string message;
    int status;
  } cases[] = {
      {{"ssh", "box"}, true, {{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_ssh_k"}},
       "ssh is local-only; run it from your local terminal, outside ssh ssh.vorn.computer", 2},
      {{"ssh", "box", "--json"}, false, {}, "ssh requires an interactive terminal; use vorn exec --json for automation",
       2},
      {{"ssh", "box"}, false, {}, "ssh requires an interactive terminal", 2},
      {{"ssh"}, true, {}, "computer is required", 2},
      {{"ssh", "box", "extra"}, true, {}, "SSH arguments must follow --", 2},
  };
  for (const auto& c : cases) {
    io::StringReader in("");
    io::StringWriter out, err;
    // HOME and XDG_CONFIG_HOME point nowhere, so no stored settings are read. The base URL sends
    // any request to the fake, whose request log is checked empty at the end.
    Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"}};
    for (const auto& [k, v] : c.extra) env[k] = v;
    Dependencies deps{&in, &out, &err, c.consoles, c.consoles, c.consoles, env};
    cli::Command root("vorn");
    root.set_streams(&in, &out, &err);
    root.persistent_flags().add_bool("json", 0, false, "");
    root.persistent_flags().add_string("base-url", 0, "", "");
    root.add(ssh_command(deps));
    Status st = root.execute(Context::background(), c.args);
    ASSERT_FALSE(st.has_value()) << testing::PrintToString(c.args);
    const vorn::Error normalised = command_error(st.error());
    const auto* e = normalised.find<output::Error>();
    ASSERT_NE(e, nullptr) << st.error().text();
    EXPECT_EQ(e->message, c.message) << testing::PrintToString(c.args);
    EXPECT_EQ(e->exit_code, c.status);
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorn::command
