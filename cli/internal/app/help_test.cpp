/*
 * End-to-end tests run the whole app through dispatch with in-memory streams. They check the exact
 * help, JSON help, topic, completion and error output. A DocumentTree fixture then checks
 * help_document, help_options and help_json on a small hand-built tree. JSON expectations are
 * literal text, so key order, escaping and the trailing newline are all part of what is checked.
 */
#include "internal/app/help.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/app.hpp"
#include "platform/json/json.hpp"

namespace vorn::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exit status and the two captured streams of one run.
struct Outcome {
  int status;
  std::string out, err;
};

Outcome dispatch(std::vector<std::string> args, io::Writer* out_override = nullptr) {
  io::StringReader in("");
  io::StringWriter out, err;
  // stdin is empty and HOME names a path that does not exist. out_override replaces stdout only,
  // so stderr is still captured when stdout writes fail.
  SystemIO sys{&in, out_override ? out_override : &out, &err, false, false, false, Env{{"HOME", "/nonexistent"}}};
  int status = run(Context::background(), args, sys);
  // With out_override set, the returned out text stays empty.
  return {status, out.str(), err.str()};
}

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  // A parse failure is reported together with the offending text.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::vector<std::string> strings(const json::Value& list) {
  std::vector<std::string> out;
  // Every item is read as a string.
  for (const auto& item : list.items()) out.push_back(item.as_string());
  return out;
}

// The root's global options, the same on every command: their order and shape
// are the contract scripts read.
constexpr std::string_view kRootOptions =
    R"("options":[{"name":"--base-url","brief":"Vorn Computers API base URL","optional":true},)"
    R"({"name":"--help","aliases":["-h"],"brief":"help for vorn","optional":true},)"
    R"({"name":"--json","brief":"Emit machine-readable JSON","optional":true}])";

TEST(JsonHelp, RootDocumentFromTheFlagTheActionAndTheHelpCommand) {
  // A bare --json, --help --json and help --json all print the same root document.
  for (std::vector<std::string> args : {std::vector<std::string>{"--json"}, {"--help", "--json"}, {"help", "--json"}}) {
    auto o = dispatch(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // Key order, the two-line usage with its angle brackets escaped, no topic.
    EXPECT_TRUE(o.out.starts_with(R"({"success":true,"command":"vorn","summary":"Your computers, shaped like a terminal",)"
                                  R"("usage":"vorn [options]\n  vorn \u003ccommand\u003e","arguments":[],)" +
                                  std::string(kRootOptions) + R"(,"subcommands":[)"))
        << o.out;
    // The document ends with the subcommand list because no topic or reference is set.
    EXPECT_TRUE(o.out.ends_with("]}\n")) << o.out;
    auto subcommands = strings(*parsed(o.out).find("subcommands"));
    ASSERT_FALSE(subcommands.empty());
    // completion is the last listed child, and help is left out.
    EXPECT_EQ(subcommands.back(), "completion");
    EXPECT_THAT(subcommands, ::testing::Not(::testing::Contains("help")));
  }
}

TEST(JsonHelp, DocumentsOfTheHelpAndCompletionCommands) {
  const std::string options_of_help =
      R"("options":[{"name":"--base-url","brief":"Vorn Computers API base URL","optional":true},)"
      R"({"name":"--help","aliases":["-h"],"brief":"help for help","optional":true},)"
      R"({"name":"--json","brief":"Emit machine-readable JSON","optional":true}])";
  const std::string help_doc =
      R"({"success":true,"command":"vorn help","summary":"Explain a command or offline topic",)"
      R"("usage":"vorn help [command...] [options]",)"
      R"("arguments":[{"name":"command","brief":"command","optional":true,"variadic":true}],)" +
      options_of_help + R"(,"subcommands":[]})" + "\n";
  // "help help" and "help --help" both give the help command's own document, byte for byte,
  // closing newline included.
  for (std::vector<std::string> args : {std::vector<std::string>{"help", "help", "--json"}, {"help", "--help", "--json"}}) {
    auto o = dispatch(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, help_doc);
  }

  // --json before the command words still selects JSON. completion's "[shell]" becomes an
  // optional, non-variadic argument.
  auto completion = dispatch({"--json", "help", "completion"});
  EXPECT_EQ(completion.status, 0) << completion.err;
  auto doc = parsed(completion.out);
  EXPECT_EQ(doc.find("command")->as_string(), "vorn completion");
  EXPECT_EQ(doc.find("usage")->as_string(), "vorn completion [shell] [options]");
  EXPECT_THAT(completion.out,
              HasSubstr(R"("arguments":[{"name":"shell","brief":"shell","optional":true,"variadic":false}],)"));
}

// The help command writes its own JSON through the output writer, so "<command>" appears unescaped
// here, unlike the root document above.
TEST(JsonHelp, CatalogAndTopicDocumentsAreNotHtmlEscaped) {
  auto commands = dispatch({"help", "commands", "--json"});
  ASSERT_EQ(commands.status, 0) << commands.err;
  EXPECT_THAT(commands.out, HasSubstr(R"("command":"vorn",)"));
  EXPECT_THAT(commands.out, HasSubstr(R"("usage":"vorn [options]\n  vorn <command>")"));
  EXPECT_TRUE(commands.out.ends_with(R"(,"topic":"commands"})" "\n")) << commands.out;

  auto goals = dispatch({"help", "goals", "--json"});
  ASSERT_EQ(goals.status, 0) << goals.err;
  auto doc = parsed(goals.out);
  // A topic document describes `vorn help` itself, with topic and reference appended.
  EXPECT_EQ(doc.find("command")->as_string(), "vorn help");
  EXPECT_EQ(doc.find("topic")->as_string(), "goals");
  ASSERT_NE(doc.find("reference"), nullptr);
  EXPECT_TRUE(doc.find("reference")->as_string().starts_with("## Durable email goals\n"));
  // topic and reference close the document, in that order.
  auto members = doc.members();
  ASSERT_GE(members.size(), 2u);
  EXPECT_EQ(members[members.size() - 2].key, "topic");
  EXPECT_EQ(members.back().key, "reference");
}

TEST(HelpCommand, TopicsArePlainTextOffAConsole) {
  auto goals = dispatch({"help", "goals"});
  ASSERT_EQ(goals.status, 0) << goals.err;
  // The run has no terminal, so the markdown source is printed as it is.
  EXPECT_TRUE(goals.out.starts_with("## Durable email goals\n")) << goals.out;
  EXPECT_TRUE(goals.out.ends_with("\n"));
  // A topic ends with a newline without piling up blank lines.
  EXPECT_FALSE(goals.out.ends_with("\n\n\n"));
  // "help email" prints exactly what "help goals" prints.
  EXPECT_EQ(dispatch({"help", "email"}).out, goals.out);
}

TEST(HelpAndCompletion, RefusedWords) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"help", "bogus", "extra"}, "Error: unknown command or help topic: bogus extra\n"},
      {{"help", "bogus"}, "Error: unknown command or help topic: bogus\n"},
      {{"help", "completion", "extra"}, "Error: unknown command or help topic: completion extra\n"},
      {{"help", "bogus", "--json"},
       R"({"success":false,"code":"invalid_arguments","error":"unknown command or help topic: bogus"})" "\n"},
      {{"completion", "tcsh"}, "Error: unsupported completion shell: tcsh\n"},
      {{"completion"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"completion", "bash", "zsh"}, "Error: accepts 1 arg(s), received 2\n"},
  };
  // Every refusal exits 2 and writes only to stderr, as plain "Error: " text or, with --json, as a
  // failure record.
  for (const auto& c : cases) {
    auto o = dispatch(c.args);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST(CompletionCommand, JsonRecordCarriesTheSameScript) {
  auto plain = dispatch({"completion", "zsh"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("#compdef vorn\n")) << plain.out;

  auto record = dispatch({"completion", "zsh", "--json"});
  ASSERT_EQ(record.status, 0) << record.err;
  EXPECT_TRUE(record.out.starts_with(R"({"success":true,"shell":"zsh","script":"#compdef vorn\n)")) << record.out;
  EXPECT_THAT(record.out, HasSubstr("2>/dev/null"));  // written as it is, not HTML-escaped
  auto doc = parsed(record.out);
  // The record has only success, shell and script.
  EXPECT_EQ(doc.size(), 3u);
  // The script is exactly the plain output.
  EXPECT_EQ(doc.find("script")->as_string(), plain.out);

  // Each other shell's script carries a line naming vorn.
  for (std::string shell : {"bash", "fish", "powershell"}) {
    auto o = dispatch({"completion", shell});
    EXPECT_EQ(o.status, 0) << shell << o.err;
    EXPECT_THAT(o.out, HasSubstr("completion for vorn\n")) << shell;
  }
}

TEST(HelpAndCompletion, FailedWrites) {
  io::FailingWriter broken("write: broken pipe");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      // Pages are recorded by the help function and reported by the dispatch...
      {{"--json"}, 1, R"({"success":false,"code":"api_error","error":"write: broken pipe"})" "\n"},
      {{"help", "completion"}, 1, "Error: write: broken pipe\n"},
      // ...what the actions write themselves is their own error.
      {{"help", "commands"}, 2, "Error: write: broken pipe\n"},
      {{"help", "goals", "--json"},
       2, R"({"success":false,"code":"invalid_arguments","error":"write: broken pipe"})" "\n"},
      {{"completion", "fish"}, 2, "Error: write: broken pipe\n"},
  };
  for (const auto& c : cases) {
    // Only stdout fails; the error still reaches the captured stderr.
    auto o = dispatch(c.args, &broken);
    EXPECT_EQ(o.status, c.status) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(CompletionRequest, AnswersFromTheTreeAlone) {
  // __complete prints candidate lines of name, tab and description, then the line ":1", without
  // running any command.
  auto o = dispatch({"__complete", "com"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "completion\tPrint a shell completion script\n:1\n");
  EXPECT_EQ(o.err, "");

  // Flag names complete too, with their usage as the description.
  auto flags = dispatch({"__complete", "completion", "--js"});
  EXPECT_EQ(flags.out, "--json\tEmit machine-readable JSON\n:1\n");
  // Words that would fail a run are only words here.
  auto odd = dispatch({"__complete", "--bogus", "--version", "--help", "he"});
  EXPECT_EQ(odd.status, 0);
  EXPECT_EQ(odd.out, "help\tExplain a command or offline topic\n:1\n");
  EXPECT_EQ(odd.err, "");
}

TEST(HelpArguments, BracketedItemsOfAUsageLine) {
  struct Case {
    std::string usage;
    std::vector<std::string> want;  // "name|brief|o(ptional)|v(ariadic)"
  } cases[] = {
      {"vorn", {}},
      {"exec [computer] [-- command...]", {"computer|computer|o|", "command|command|o|v"}},
      {"pull [local-path]", {"local-path|local path|o|"}},
      {"create <name>", {"name|Computer name||"}},
      {"files upload <local> [remote]", {"local|local||", "remote|remote|o|"}},
      {"ssh [computer] [-- ssh-arguments...]", {"computer|computer|o|", "ssh-arguments|ssh arguments|o|v"}},
      {"list [--watch seconds]", {"seconds|seconds|o|"}},
      {"run <command...>", {"command|command||v"}},
      {"x [] <> [[nested]] <a b>", {"nested|nested|o|", "b|b||"}},
      {"x [unclosed <ok>", {"ok|ok||"}},
  };
  // The last two rows are malformed usage: empty pairs give nothing, "[[nested]]" gives one item,
  // and after an unclosed "[" a later "<ok>" is still read.
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : help_arguments(c.usage)) {
      got.push_back(a.name + "|" + a.brief + "|" + (a.optional ? "o" : "") + "|" + (a.variadic ? "v" : ""));
    }
    EXPECT_EQ(got, c.want) << c.usage;
  }
}

// vorn (action)                      --json --base-url
//   files (group)                    persistent --level/-l
//     upload <local> [remote]        --host/-h (takes the help shorthand)
//     keys (group)
//       add <key>
//   service [name] (action + children)
//     logs
//     agent (hidden)
//   ghost (group of hidden commands only)
//     inner (hidden)
class DocumentTree : public ::testing::Test {
 protected:
  // Each add returns the added command, which the pointers keep; every command is owned by its
  // parent, with root at the top.
  DocumentTree() {
    root.persistent_flags().add_bool("json", 0, false, "Emit machine-readable JSON");
    root.persistent_flags().add_string("base-url", 0, "", "Vorn Computers API base URL");
    root.action = noop();
    // The blanks around this summary exercise the trimming in help_document.
    files = &root.add(std::make_unique<cli::Command>("files", "  Move files \n"));
    files->persistent_flags().add_string("level", 'l', "", "Level");
    upload = &files->add(std::make_unique<cli::Command>("upload <local> [remote]", "Upload"));
    // -h is taken here, so upload's listed help flag gets no shorthand.
    upload->flags().add_string("host", 'h', "", "Host");
    upload->action = noop();
    // keys has no short help, so its summary is the fallback text.
    keys = &files->add(std::make_unique<cli::Command>("keys"));
    keys->add(std::make_unique<cli::Command>("add <key>", "Add a key")).action = noop();
    service = &root.add(std::make_unique<cli::Command>("service [name]", "Services"));
    service->action = noop();
    service->add(std::make_unique<cli::Command>("logs", "Logs")).action = noop();
    auto& agent = service->add(std::make_unique<cli::Command>("agent"));
    agent.hidden = true;
    agent.action = noop();
    ghost = &root.add(std::make_unique<cli::Command>("ghost", "Nothing to see"));
    auto& inner = ghost->add(std::make_unique<cli::Command>("inner"));
    inner.hidden = true;
    inner.action = noop();
  }
  // Does nothing; it only gives a command an action.
  static cli::Action noop() {
    return [](const Context&, cli::Command&, const std::vector<std::string>&) -> Status { return ok(); };
  }
  cli::Command root{"vorn", "Your computers, shaped like a terminal"};
  cli::Command* files = nullptr;
  cli::Command* upload = nullptr;
  cli::Command* keys = nullptr;
  cli::Command* service = nullptr;
  cli::Command* ghost = nullptr;
};

TEST_F(DocumentTree, UsageSubcommandsAndSummary) {
  struct Case {
    cli::Command* cmd;
    std::string usage;
    std::vector<std::string> subcommands;
    std::string summary;
  } cases[] = {
      {&root, "vorn [options]\n  vorn <command>", {"files", "service", "ghost"}, "Your computers, shaped like a terminal"},
      {files, "vorn files <command>", {"upload", "keys"}, "Move files"},
      {keys, "vorn files keys <command>", {"add"}, "Vorn Computers command help"},
      {upload, "vorn files upload <local> [remote] [options]", {}, "Upload"},
      {service, "vorn service [name] [options]\n  vorn service <command>", {"logs"}, "Services"},
      {ghost, "vorn ghost [options]", {}, "Nothing to see"},
  };
  // root and service have an action and children, so their usage has two lines. files and keys are
  // pure groups. ghost's only child is hidden, so it lists none and gets the plain form.
  for (const auto& c : cases) {
    HelpOutput doc = help_document(*c.cmd);
    EXPECT_EQ(doc.command, c.cmd->command_path());
    EXPECT_EQ(doc.usage, c.usage) << doc.command;
    EXPECT_EQ(doc.subcommands, c.subcommands) << doc.command;
    EXPECT_EQ(doc.summary, c.summary) << doc.command;
  }
}

// Options are sorted by long name across own flags (--host), inherited persistent flags (--level
// from files, --base-url and --json from root) and the help flag.
TEST_F(DocumentTree, OptionsAreOwnAndInheritedInByteOrder) {
  auto names = [](const cli::Command& cmd) {
    std::vector<std::string> out;
    for (const auto& o : help_options(cmd)) {
      std::string line = o.name;
      for (const auto& a : o.aliases) line += " " + a;
      out.push_back(line + " " + o.brief);
    }
    return out;
  };
  // The help flag is listed whether or not execute() has added it yet, and
  // without the shorthand another flag took.
  EXPECT_THAT(names(*upload), ElementsAre("--base-url Vorn Computers API base URL", "--help help for upload",
                                          "--host -h Host", "--json Emit machine-readable JSON", "--level -l Level"));
  upload->ensure_help_flag();
  // Adding the real help flag leaves the listing unchanged.
  EXPECT_THAT(names(*upload)[1], "--help help for upload");
  // keys has no -h of its own, so help gets the shorthand.
  EXPECT_THAT(names(*keys), ElementsAre("--base-url Vorn Computers API base URL", "--help -h help for keys",
                                        "--json Emit machine-readable JSON", "--level -l Level"));
}

TEST_F(DocumentTree, JsonShapeLeavesEmptyTopicAndAliasesOut) {
  HelpOutput doc = help_document(*keys);
  // json::write keeps "<" as it is. keys has no topic or reference key, and flags without a
  // shorthand get no aliases key.
  EXPECT_EQ(json::write(help_json(doc)),
            R"({"success":true,"command":"vorn files keys","summary":"Vorn Computers command help",)"
            R"("usage":"vorn files keys <command>","arguments":[],"options":[)"
            R"({"name":"--base-url","brief":"Vorn Computers API base URL","optional":true},)"
            R"({"name":"--help","aliases":["-h"],"brief":"help for keys","optional":true},)"
            R"({"name":"--json","brief":"Emit machine-readable JSON","optional":true},)"
            R"({"name":"--level","aliases":["-l"],"brief":"Level","optional":true}],"subcommands":["add"]})");
  io::StringWriter out;
  ASSERT_TRUE(write_json_help(out, doc));
  // write_json_help escapes "<" and ">" and ends with a newline.
  EXPECT_THAT(out.str(), HasSubstr(R"("usage":"vorn files keys \u003ccommand\u003e")"));
  EXPECT_EQ(out.str().back(), '\n');
}

}  // namespace
}  // namespace vorn::app
