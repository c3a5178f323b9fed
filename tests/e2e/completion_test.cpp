// The completion scripts in the real shells: each script is loaded the way a
// user would, asked to complete a partly typed line, and must get its candidates
// from the built binary, found on PATH as `vorn`.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// The shell's absolute path, or "" when it is not installed.
std::string find_shell(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    fs::create_symlink(fs::absolute(vorn_binary()), bin_dir() + "/vorn");
    env_ = {{"PATH", bin_dir() + ":/usr/bin:/bin"}, {"HOME", tmp_.path()}, {"TERM", "xterm"}};
  }

  std::string bin_dir() const { return tmp_.path() + "/bin"; }

  ProcessResult run(std::vector<std::string> argv) {
    ProcessOptions options;
    options.env = env_;
    return run_process(argv, options);
  }

  // `vorn completion <shell>` saved to a file.
  std::string script(const std::string& shell) {
    auto r = run({bin_dir() + "/vorn", "completion", shell});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string path = tmp_.path() + "/vorn." + shell;
    std::ofstream(path) << r.out;
    return path;
  }

  TempDir tmp_;
  std::map<std::string, std::string> env_;
};

// One case per shell, so a shell that is missing shows as a skip.
class ShellSyntax : public ShellCompletion {
 protected:
  void check(const std::string& name, const std::string& flag) {
    std::string shell = find_shell(name);
    if (shell.empty()) GTEST_SKIP() << name << " is not installed";
    auto r = run({shell, flag, script(name)});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
  }
};

TEST_F(ShellSyntax, TheBashScriptPassesBashsCheck) { check("bash", "-n"); }
TEST_F(ShellSyntax, TheZshScriptPassesZshsCheck) { check("zsh", "-n"); }
TEST_F(ShellSyntax, TheFishScriptPassesFishsCheck) { check("fish", "--no-execute"); }

TEST_F(ShellCompletion, BashFillsCompReply) {
  std::string bash = find_shell("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not installed";
  std::string path = script("bash");
  struct Case {
    std::vector<std::string> words;  // COMP_WORDS; the last is the word under the cursor
    std::string reply;               // COMPREPLY, one per line
  } cases[] = {
      {{"vorn", "com"}, "completion\n"},
      {{"vorn", "--js"}, "--json\n"},
      {{"vorn", "completion", "--js"}, "--json\n"},
      {{"vorn", "--base-url", "x", "he"}, "help\n"},
      {{"vorn", "hel"}, "help\n"},
      {{"vorn", "zzz"}, "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {bash, "--norc", "--noprofile", "-c",
                                     "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); "
                                     "__vorn_complete; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                     "bash", path};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.reply) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ShellCompletion, ZshCompletesTheLineInItsEditor) {
  std::string zsh = find_shell("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  std::string path = script("zsh");
  // A real interactive zsh with compinit on a pseudo-terminal: the line is typed,
  // Tab completes it, and Ctrl-X writes the edited line to a file.
  std::string driver = tmp_.path() + "/drive.zsh";
  std::ofstream(driver) << R"(zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "autoload -Uz compinit; compinit -u -D; source ${(q)1}; dump() { print -r -- \"\$BUFFER\" > ${(q)3}; }; zle -N dump; bindkey '^X' dump"
zpty -w -n z "$2"$'\t\x18'
for i in {1..100}; do [[ -s $3 ]] && break; sleep 0.1; done
zpty -d z
)";
  struct Case {
    std::string typed, line;
  } cases[] = {
      {"vorn com", "vorn completion \n"},
      {"vorn completion --js", "vorn completion --json \n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string out = tmp_.path() + "/line" + std::to_string(n++);
    auto r = run({zsh, "-f", driver, path, c.typed, out});
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(out);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(line, c.line) << c.typed;
  }
}

TEST_F(ShellCompletion, FishListsCandidatesWithDescriptions) {
  std::string fish = find_shell("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed";
  std::string path = script("fish");
  struct Case {
    std::string typed, candidates;
  } cases[] = {
      {"vorn com", "completion\tPrint a shell completion script\n"},
      {"vorn --js", "--json\tEmit machine-readable JSON\n"},
      {"vorn completion --js", "--json\tEmit machine-readable JSON\n"},
  };
  for (const auto& c : cases) {
    auto r = run({fish, "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", path, c.typed});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.candidates) << c.typed;
  }
}

}  // namespace
}  // namespace vorn::testing
