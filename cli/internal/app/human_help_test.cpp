/*
 * Checks the plain-text help pages against small command trees built in each test, not the
 * application's own tree. new_root gives a runnable root with two persistent flags, which every
 * child page then lists under Options. add hangs runnable or grouping children under it. Most
 * tests compare whole pages byte for byte, so any change to spacing, rules or ordering in the page
 * builders has to be mirrored here. The markdown tests bound the width of rendered lines, the full
 * offline reference included, at 88 terminal cells.
 */
#include "internal/app/human_help.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/help/reference.hpp"
#include "platform/markdown/markdown.hpp"

namespace vorn::app {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// An action that does nothing and succeeds; attaching it is what makes a command runnable in these
// trees.
Status nothing(const Context&, cli::Command&, const std::vector<std::string>&) { return ok(); }

// Without an action the command only groups its children, which turns its usage into "<command>";
// the reference it returns points at the child the parent now owns.
cli::Command& add(cli::Command& parent, std::string use, std::string summary, bool runnable = true) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(summary));
  if (runnable) c->action = nothing;
  return parent.add(std::move(c));
}

// Both persistent flags are inherited, so they show in every descendant's Options section.
std::unique_ptr<cli::Command> new_root() {
  auto root = std::make_unique<cli::Command>("vorn", "Your computers, shaped like a terminal");
  root->persistent_flags().add_bool("json", 0, false, "Emit machine-readable JSON");
  root->persistent_flags().add_string("base-url", 0, "", "Vorn Computers API base URL");
  root->action = nothing;
  return root;
}

TEST(HumanHelp, CommandPage) {
  auto root = new_root();
  cli::Command& list = add(*root, "list", "List computers");
  list.aliases = {"ls"};
  list.flags().add_string("watch", 'w', "", "Refresh every N seconds");

  // Options are sorted by long name, with the generated --help among them; neither the short -w
  // nor the alias ls appears anywhere on the page.
  EXPECT_EQ(human_help(list),
            "vorn list\n"
            "─────────\n"
            "\n"
            "List computers\n"
            "\n"
            "Usage\n"
            "  vorn list [options]\n"
            "\n"
            "Options\n"
            "  --base-url       Vorn Computers API base URL\n"
            "  --help           help for list\n"
            "  --json           Emit machine-readable JSON\n"
            "  --watch          Refresh every N seconds\n");
}

TEST(HumanHelp, ArgumentsSubcommandsAndDescription) {
  auto root = new_root();
  cli::Command& files = add(*root, "files", "Move files", false);
  // Surrounding blanks and newlines are trimmed before the description closes the page.
  files.long_help = "\n  Read, write and transfer files.  \n\n";
  // The usage string declares the arguments; the page shows the trailing "-- extra..." as
  // "[extra...]" and derives each brief from the argument name.
  cli::Command& upload = add(files, "upload <local-path> [remote-path] [-- extra...]", "Upload a file");
  upload.flags().add_bool("a-very-long-option-name", 0, false, "Long names are not cut");
  // Hidden, so it is left out of Commands, while download, registered after it, follows upload in
  // registration order.
  add(files, "secret", "Not listed").hidden = true;
  // The padded summary checks that each child's short help is trimmed.
  add(files, "download <remote-path>", "   Download a file  ");

  EXPECT_EQ(human_help(files),
            "vorn files\n"
            "──────────\n"
            "\n"
            "Move files\n"
            "\n"
            "Usage\n"
            "  vorn files <command>\n"
            "\n"
            "Options\n"
            "  --base-url       Vorn Computers API base URL\n"
            "  --help           help for files\n"
            "  --json           Emit machine-readable JSON\n"
            "\n"
            "Commands\n"
            "  upload           Upload a file\n"
            "  download         Download a file\n"
            "\n"
            "Read, write and transfer files.\n");

  std::string page = human_help(upload);
  // The rule tracks characters: "vorn files upload" is 17 characters, so 17 glyphs appear and no
  // run of 18 does.
  EXPECT_THAT(page, HasSubstr("─────────────────\n"));  // as long as "vorn files upload"
  EXPECT_THAT(page, Not(HasSubstr("──────────────────")));
  EXPECT_THAT(page, HasSubstr("Usage\n  vorn files upload <local-path> [remote-path] [extra...] [options]\n"));
  EXPECT_THAT(page,
              HasSubstr("\nArguments\n"
                        "  local-path       local path\n"
                        "  remote-path      remote path\n"
                        "  extra            extra\n"));
  // A name longer than the 16-column cell is kept whole and followed by a single space.
  EXPECT_THAT(page, HasSubstr("\n  --a-very-long-option-name Long names are not cut\n"));
  // A leaf command gets no Commands section.
  EXPECT_THAT(page, Not(HasSubstr("Commands")));
}

TEST(HumanHelp, CommandsSectionNeedsAVisibleChild) {
  auto root = new_root();
  // Runnable, with one argument and only a hidden child, so there is nothing visible for a
  // Commands section.
  cli::Command& service = add(*root, "service <name>", "Durable service");
  add(service, "internal", "Hidden child").hidden = true;
  std::string page = human_help(service);
  EXPECT_THAT(page, Not(HasSubstr("Commands")));
  EXPECT_THAT(page, HasSubstr("Usage\n  vorn service <name> [options]\n"));
  // Here the brief is "Computer name", not a phrase made from the argument's own name as in the
  // files test.
  EXPECT_THAT(page, HasSubstr("  name             Computer name\n"));

  // Runnable and grouping: both usages, the second on its own line.
  add(service, "logs", "Follow the log");
  page = human_help(service);
  // Once a visible child exists, a runnable command shows its own usage and the grouping usage,
  // each on its own line.
  EXPECT_THAT(page, HasSubstr("Usage\n  vorn service <name> [options]\n  vorn service <command>\n"));
  EXPECT_THAT(page, HasSubstr("Commands\n  logs             Follow the log\n"));
}

TEST(HumanHelp, ExamplesCloseThePagesThatHaveThem) {
  auto root = new_root();
  cli::Command& create = add(*root, "create [name]", "Create a computer");
  cli::Command& run = add(*root, "run <name> <command>", "Run a command");
  // A grouping command; examples match by full path, so only its run child gets one.
  cli::Command& service = add(*root, "service", "Durable service", false);
  cli::Command& service_run = add(service, "run <name> [-- command...]", "Run the service");
  // info has no entry in the examples table, so its page must have no Examples section at all.
  cli::Command& info = add(*root, "info <name>", "Show a computer");

  struct Case {
    cli::Command* cmd;
    std::string ending;  // empty: no Examples section
  };
  const Case cases[] = {
      {&create, "\nExamples\n  vorn create alpha\n  vorn create alpha --ttl 2h\n"},
      {&run, "\nExamples\n  vorn run alpha \"uname -a\"\n"},
      {&service_run, "\nExamples\n  vorn service run alpha --port 3000 -- npm start\n"},
      {&info, ""},
  };
  for (const Case& c : cases) {
    std::string page = human_help(*c.cmd);
    if (c.ending.empty()) {
      EXPECT_THAT(page, Not(HasSubstr("Examples"))) << c.cmd->command_path();
    } else {
      // EndsWith also proves Examples is the last section on the page.
      EXPECT_THAT(page, EndsWith(c.ending)) << c.cmd->command_path();
    }
  }
}

// Mirrors the 24-column left cell of root_human_help for the SSH row, whose host is only known at
// run time; like pad, it never shortens a longer value.
std::string row(const std::string& left, const std::string& description) {
  std::string l = left;
  l.resize(std::max<std::size_t>(l.size(), 24), ' ');
  return "  " + l + description + "\n";
}

TEST(RootHumanHelp, FixedOverview) {
  auto root = new_root();
  add(*root, "list", "List computers");
  // The 40-glyph rule does not follow the length of the version line, and the summary gains a full
  // stop.
  std::string expected = "vorn " + std::string(buildinfo::version()) +
                         "\n"
                         "────────────────────────────────────────\n"
                         "\n"
                         "Your computers, shaped like a terminal.\n"
                         "\n"
                         "Open\n"
                         "  vorn                    account shell\n" +
                         row("ssh " + std::string(buildinfo::ssh_gateway_host()), "same shell over SSH") +
                         "  vorn <command>          run one account command\n"
                         "\n"
                         "Account shell\n"
                         "  ls                      computers and connections\n"
                         "  vorn connections        service state and exact next actions\n"
                         "  cd <computer>           enter its real Linux terminal\n"
                         "  mkdir [name]            create immediately\n"
                         "  stat <computer>         show its state\n"
                         "  rm <computer>           delete after confirmation\n"
                         "\n"
                         "Inside a computer\n"
                         "  normal shell commands   run in its real Linux terminal\n"
                         "  Ctrl-]                  detach to the account shell\n"
                         "  exit                    leave the terminal normally\n"
                         "\n"
                         "Help\n"
                         "  help <command>          explain a command\n"
                         "  help commands           canonical command catalog\n"
                         "  help reference          complete offline reference\n"
                         "  Tab                     complete what you type\n";
  EXPECT_EQ(root_human_help(*root), expected);
  // The page equals expected, so this also shows the overview itself carries no escape byte.
  EXPECT_THAT(expected, Not(HasSubstr("\x1b")));
}

TEST(CommandCatalog, GroupsInCatalogOrder) {
  auto root = new_root();
  // Registered out of catalog order; the catalog's own order wins.
  add(*root, "list", "List computers").aliases = {"ls"};
  add(*root, "whoami", "Show the signed-in identity");
  add(*root, "signup", "Create an account");
  // billing and unlisted belong to no catalog group and must not appear.
  add(*root, "billing", "Plan and payment");
  // Aliases are never matched: create shows under its own name, and mkdir and new do not appear.
  add(*root, "create [name]", "Create a computer").aliases = {"mkdir", "new"};
  add(*root, "info <name>", "Show a computer");
  // Hidden, so WORK lists only run even though the group names ssh.
  add(*root, "ssh <name>", "Open OpenSSH").hidden = true;
  add(*root, "run <name> <command>", "  Run a command  ");
  add(*root, "_proxy_agent", "Agent").hidden = true;
  add(*root, "unlisted", "Not in any group");
  add(*root, "completion [shell]", "Print a shell completion script");
  add(*root, "help [command...]", "Explain a command or offline topic");

  // Each label shows once, in an 11-column cell; COMPUTERS holds only info because no other name
  // of that group is registered here.
  EXPECT_EQ(command_catalog(*root),
            "Canonical commands\n"
            "────────────────────────────────────────\n"
            "START      signup         Create an account\n"
            "           create         Create a computer\n"
            "           list           List computers\n"
            "COMPUTERS  info           Show a computer\n"
            "WORK       run            Run a command\n"
            "ACCOUNT    whoami         Show the signed-in identity\n"
            "HELP       help           Explain a command or offline topic\n"
            "           completion     Print a shell completion script\n"
            "\n"
            "Use help <command> for details. Aliases stay out of this list.\n");
}

TEST(RenderMarkdown, WrapsForTheTerminal) {
  // The repeated phrase builds at least 300 bytes, several times the wrap width, so the paragraph
  // must wrap.
  std::string para;
  while (para.size() < 300) para += "offline reference text ";
  auto r = render_markdown("## Heading\n\n" + para);
  ASSERT_TRUE(r.has_value());
  // The heading comes back with an ANSI SGR escape for bold with a 24-bit foreground colour,
  // unlike the plain help pages.
  EXPECT_THAT(*r, HasSubstr("\x1b[1;38;2;"));
  std::size_t start = 0;
  // Walks the output line by line and bounds the bytes between newlines.
  while (start < r->size()) {
    std::size_t nl = r->find('\n', start);
    EXPECT_LE(nl - start, 88u);  // plain ASCII: bytes are cells
    start = nl + 1;
  }
}

// The offline reference is written to fit a terminal: rendered, every line, code
// included, stays within 88 cells.
TEST(RenderMarkdown, TheReferenceFitsTheTerminal) {
  // Renders the whole offline reference text, code blocks included.
  auto r = render_markdown(help::document());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::size_t start = 0;
  while (start < r->size()) {
    std::size_t nl = r->find('\n', start);
    std::string line = r->substr(start, nl - start);
    // Measured with display_width instead of the byte length used in the ASCII-only test above; a
    // failing line is printed through strip_escapes.
    EXPECT_LE(markdown::display_width(line), 88u) << markdown::strip_escapes(line);
    start = nl + 1;
  }
}

}  // namespace
}  // namespace vorn::app
