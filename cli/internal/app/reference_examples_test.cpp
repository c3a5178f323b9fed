// Every command line the offline reference shows in a shell code block must be
// one the command tree accepts, so an example cannot rot when a flag or a
// command changes. Each runs in-process with --help, which ends it after parsing:
// a word, flag or value the tree refuses fails with status 2 and its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/root.hpp"
#include "internal/help/reference.hpp"
#include "internal/shell/line_parse.hpp"

namespace vorn::app {
namespace {

struct Example {
  std::string line;               // as the reference shows it
  std::vector<std::string> args;  // the words after "vorn"
};

// The statements of a shell line: the pieces between the ";" that stand outside
// quotes, up to a comment (a "#" that begins a word outside quotes).
std::vector<std::string_view> statements(std::string_view line) {
  std::vector<std::string_view> out;
  char quote = 0;
  std::size_t start = 0, i = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      break;
    } else if (c == ';') {
      out.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(line.substr(start, i - start));
  return out;
}

// Every vorn command of the reference's sh code blocks, also one inside an `if`.
std::vector<Example> shell_examples(std::string_view doc) {
  std::vector<Example> out;
  bool in_sh = false, in_other = false;
  std::size_t i = 0;
  while (i < doc.size()) {
    std::size_t nl = doc.find('\n', i);
    if (nl == std::string_view::npos) nl = doc.size();
    std::string_view line = doc.substr(i, nl - i);
    i = nl + 1;
    if (line.starts_with("```")) {
      if (in_sh || in_other) {
        in_sh = in_other = false;
      } else {
        (line == "```sh" ? in_sh : in_other) = true;
      }
      continue;
    }
    if (!in_sh) continue;
    for (std::string_view statement : statements(line)) {
      auto words = shell::parse(statement);
      EXPECT_TRUE(words.has_value()) << line;
      if (!words) continue;
      std::size_t first = 0;
      while (first < words->size() && ((*words)[first] == "if" || (*words)[first] == "then" ||
                                       (*words)[first] == "else" || (*words)[first] == "!")) {
        ++first;
      }
      if (first >= words->size() || (*words)[first] != "vorn") continue;
      out.push_back({std::string(line), std::vector<std::string>(words->begin() + first + 1, words->end())});
    }
  }
  return out;
}

TEST(ReferenceExamples, EveryShellExampleParses) {
  std::vector<Example> examples = shell_examples(help::document());
  ASSERT_FALSE(examples.empty());
  for (const Example& example : examples) {
    SCOPED_TRACE(example.line);
    // --help goes before a "--": the words after it belong to the remote command.
    std::vector<std::string> args = example.args;
    auto dash = std::find(args.begin(), args.end(), "--");
    args.insert(dash, "--help");
    io::StringReader in("");
    io::StringWriter out, err;
    // No credential, no configuration and no service: parsing needs none of them.
    SystemIO sys{&in, &out, &err, false, false, false,
                 Env{{"HOME", "/nonexistent"}, {"VORN_BASE_URL", "http://127.0.0.1:1"}}};
    int status = run(Context::background(), args, sys);
    EXPECT_EQ(status, 0) << err.str();
    if (status != 0) continue;
    EXPECT_EQ(err.str(), "");
    EXPECT_NE(out.str(), "");  // the page, as text or (with --json) as a record
  }
}

// Every action of the tree, replaced by one that only records that it ran.
void stub_actions(cli::Command& cmd, int& runs) {
  if (cmd.action) {
    cmd.action = [&runs](const Context&, cli::Command&, const std::vector<std::string>&) -> Status {
      ++runs;
      return ok();
    };
  }
  for (cli::Command* child : cmd.children()) stub_actions(*child, runs);
}

// --help ends a run before the argument rules look at the words, so the same
// lines run again through the tree with every action stubbed: the words must
// also be a count and shape of arguments the command takes.
TEST(ReferenceExamples, EveryShellExampleHasArgumentsItsCommandTakes) {
  std::vector<Example> examples = shell_examples(help::document());
  ASSERT_FALSE(examples.empty());
  for (const Example& example : examples) {
    SCOPED_TRACE(example.line);
    // The help command's words are topics and placeholders, shown by the run above.
    if (!example.args.empty() && example.args.front() == "help") continue;
    io::StringReader in("");
    io::StringWriter out, err;
    command::Dependencies deps;
    deps.in = &in;
    deps.out = &out;
    deps.err = &err;
    deps.env = command::SharedEnv{{"HOME", "/nonexistent"}, {"VORN_BASE_URL", "http://127.0.0.1:1"}};
    Root root = new_root(false, deps);
    int runs = 0;
    stub_actions(*root.command, runs);
    Status st = root.command->execute(Context::background(), example.args);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_EQ(runs, 1);
  }
}

}  // namespace
}  // namespace vorn::app
