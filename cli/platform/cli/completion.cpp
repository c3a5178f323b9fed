/*
 * Answers a completion request by walking the words before the cursor through the command tree to
 * pick a command, then offering that command's flags or children that match the last word. A
 * directive bit on the result tells the shell whether it may fall back to file names.
 * completion_response turns the result into the lines the scripts read, and completion_script
 * fills one of four shell templates. Each filled script reruns the program with the request word
 * and the typed words, parses those lines, and drops descriptions where they are not wanted.
 */
#include "platform/cli/completion.hpp"

#include <algorithm>

namespace vorn::cli {

namespace {

// A lone "-" is not a flag word, since it needs at least one more character: "-a" is one, "-" is
// not.
bool is_flag_word(std::string_view w) { return w.size() > 1 && w.front() == '-'; }

// Whether a flag word, read with the command's flags, takes the next word as its
// value; the same reading execute() makes when it selects the command.
bool takes_next_word(const Command& cmd, std::string_view w) {
  // "--watch=5" carries its value inline, so the next word stays free.
  if (w.find('=') != std::string_view::npos) return false;
  // An unknown long flag reports false, so the word after it is read as a command or positional.
  if (w.starts_with("--")) {
    const Flag* f = cmd.flag(w.substr(2));
    return f != nullptr && f->takes_value();
  }
  // A shorthand cluster: for "-aw" the bool 'a' is passed over and 'w' takes a value as the last
  // letter, so the result is true. For "-wa" the rest of the cluster is w's value, so the result
  // is false.
  std::string_view shorts = w.substr(1);
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    const Flag* f = cmd.flag_shorthand(shorts[i]);
    if (f == nullptr) return false;
    if (f->takes_value()) return i + 1 == shorts.size();
  }
  // Every letter was a bool flag.
  return false;
}

// A summary as one line a shell can show beside a candidate.
std::string one_line(std::string_view text) {
  // With no newline, find gives npos and the whole text is kept: "Refresh\tinterval\nin seconds"
  // becomes "Refresh interval".
  std::string out(text.substr(0, text.find('\n')));
  // A tab separates value from description in the response lines, so it cannot stay inside a
  // description.
  std::replace(out.begin(), out.end(), '\t', ' ');
  std::erase(out, '\r');
  return out;
}

void complete_flags(Command& cmd, std::string_view prefix, std::vector<Candidate>& out) {
  // Adds the help flag first, so --help and -h are offered like any other flag.
  cmd.ensure_help_flag();
  std::vector<Flag*> flags = cmd.own_flags();
  std::vector<Flag*> inherited = cmd.inherited_flags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  std::erase_if(flags, [](const Flag* f) { return f->hidden; });
  // Sorting by name keeps each long form next to its shorthand, e.g. --all, -a, --base-url,
  // --help, -h.
  std::ranges::stable_sort(flags, {}, &Flag::name);
  for (const Flag* f : flags) {
    std::string description = one_line(f->usage);
    // A prefix of "-" matches both forms, "--w" matches only "--watch", and "-w" matches only
    // "-w".
    if (std::string long_form = "--" + f->name; long_form.starts_with(prefix)) out.push_back({long_form, description});
    // A shorthand of 0 means the flag has no short form.
    if (f->shorthand == 0) continue;
    if (std::string short_form{'-', f->shorthand}; short_form.starts_with(prefix)) out.push_back({short_form, description});
  }
}

// Reads only the children's headers, so no deferred command is built to be offered.
void complete_commands(const Command& cmd, std::string_view prefix, std::vector<Candidate>& out) {
  // Children are offered in the order summaries() gives them; an empty prefix fits every name.
  for (const Command* child : cmd.summaries()) {
    if (child->hidden) continue;
    std::string name = child->name();
    if (name.starts_with(prefix)) {
      out.push_back({std::move(name), one_line(child->short_help)});
      continue;
    }
    // An alias only when the name does not fit: "l" offers list, not list and ls.
    for (const auto& alias : child->aliases) {
      if (!prefix.empty() && alias.starts_with(prefix)) {
        out.push_back({alias, one_line(child->short_help)});
        // At most one alias per child: "p" offers "put" and never also "up".
        break;
      }
    }
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains its own placeholder
  // is not expanded again.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The name is pasted unquoted into the scripts as a word, a function name and a file name. Only
// letters, digits, '-', '_' and '.' pass, and an empty name fails, so "my$tool" is refused.
bool is_plain_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string identifier(std::string_view name) {
  std::string out(name);
  // Keeps the generated function names to letters, digits and underscores: "my-tool.x" gives
  // "my_tool_x".
  std::ranges::replace_if(out, [](char c) { return c == '-' || c == '.'; }, '_');
  return out;
}

// Bash shows no descriptions, so each candidate is cut at its tab. "-o default" lets bash fall
// back to file names, and the script turns that off when nothing fits and the no-file bit is set.
constexpr std::string_view kBash = R"(# bash completion for @NAME@
#
# Load it into the current shell:  source <(@NAME@ completion bash)
# or for every new shell:          @NAME@ completion bash > /etc/bash_completion.d/@NAME@

@FUNC@() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        # bash-completion keeps "--flag=value" and "host:port" one word each.
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local program=${words[0]}
    command -v -- "$program" >/dev/null 2>&1 || program=@NAME@

    local out line directive=0
    out=$("$program" @REQUEST@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0

    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line ]] || continue
        case $line in
            :*) directive=${line#:} ;;
            *) COMPREPLY+=("${line%%$'\t'*}") ;;
        esac
    done <<<"$out"
    [[ $directive =~ ^[0-9]+$ ]] || directive=0

    if (( ${#COMPREPLY[@]} == 0 && (directive & @NOFILES@) )); then
        compopt +o default 2>/dev/null
    fi
    return 0
}

complete -o default -F @FUNC@ @NAME@
)";

// A colon is escaped in each value because _describe splits "value:description" at the first
// colon. With no candidates, _files runs unless the no-file bit is set. The last block runs the
// function when zsh autoloads the file, and otherwise registers it with compdef.
constexpr std::string_view kZsh = R"(#compdef @NAME@
# zsh completion for @NAME@
#
# Load it into the current shell (after compinit):  source <(@NAME@ completion zsh)
# or install it as a completion function:           @NAME@ completion zsh > "${fpath[1]}/_@NAME@"

@FUNC@() {
    local descriptions=@DESCRIPTIONS@
    local program=${(Q)words[1]}
    (( $+commands[$program] )) || [[ -x $program ]] || program=@NAME@

    local out
    out=$("$program" @REQUEST@ "${(@Q)words[2,CURRENT-1]}" "${(Q)words[CURRENT]}" 2>/dev/null) || return 1

    local -a candidates
    local line value directive=0
    for line in "${(@f)out}"; do
        [[ -n $line ]] || continue
        if [[ $line == :* ]]; then
            directive=${line#:}
            continue
        fi
        value=${line%%$'\t'*}
        value=${value//:/\\:}
        if (( descriptions )) && [[ $line == *$'\t'* ]]; then
            candidates+=("$value:${line#*$'\t'}")
        else
            candidates+=("$value")
        fi
    done
    [[ $directive == <-> ]] || directive=0

    if (( ${#candidates} )); then
        _describe -t @NAME@-candidates @NAME@ candidates
        return
    fi
    (( directive & @NOFILES@ )) && return 1
    _files
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    @FUNC@ "$@"
else
    compdef @FUNC@ @NAME@
fi
)";

// "complete -f" stops fish from adding file names on its own, so the function calls path
// completion itself when the directive's no-file bit is clear. floor(d / N) % 2 reads that bit;
// with N = 1 this is d % 2.
constexpr std::string_view kFish = R"(# fish completion for @NAME@
#
# Load it into the current shell:  @NAME@ completion fish | source
# or for every new shell:          @NAME@ completion fish > ~/.config/fish/completions/@NAME@.fish

function @FUNC@
    set -l descriptions @DESCRIPTIONS@
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program $tokens[1]
    set -e tokens[1]
    command -q -- $program; or set program @NAME@

    set -l out ($program @REQUEST@ $tokens "$current" 2>/dev/null); or return

    set -l directive 0
    if set -q out[1]; and string match -qr '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if set -q out[1]
        if test $descriptions -eq 1
            printf '%s\n' $out
        else
            string replace -r '\t.*' '' -- $out
        end
        return
    end
    if test (math "floor($directive / @NOFILES@) % 2") -eq 0
        __fish_complete_path "$current"
    end
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(@FUNC@)'
)";

// The directive line is removed and not otherwise used. A blank before the cursor adds an empty
// word, passed as '' or '""' depending on how the running PowerShell hands empty arguments to
// native programs.
constexpr std::string_view kPowerShell = R"(# powershell completion for @NAME@
#
# Load it into the current session:  @NAME@ completion powershell | Out-String | Invoke-Expression
# or add that line to $PROFILE.

Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $descriptions = $@DESCRIPTIONS_BOOL@
    # The words before the cursor, the program first.
    $words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $words[0]
    if (-not (Get-Command $program -ErrorAction SilentlyContinue)) { $program = '@NAME@' }
    $rest = @()
    if ($words.Count -gt 1) { $rest = @($words[1..($words.Count - 1)]) }
    if ($WordToComplete -eq '') {
        # After a blank the word being completed is a new, empty one. Before 7.3 an
        # empty argument never reaches a native program unless it is quoted.
        if ($PSVersionTable.PSVersion -ge [version]'7.3' -and $PSNativeCommandArgumentPassing -ne 'Legacy') {
            $rest += ''
        } else {
            $rest += '""'
        }
    }

    $out = @(& $program @REQUEST@ @rest 2>$null)
    if ($out.Count -gt 0 -and $out[-1] -match '^:[0-9]+$') {
        $out = if ($out.Count -gt 1) { @($out[0..($out.Count - 2)]) } else { @() }
    }
    foreach ($line in $out) {
        $value, $description = $line -split "`t", 2
        if (-not $descriptions -or -not $description) { $description = $value }
        [System.Management.Automation.CompletionResult]::new($value, $value, 'ParameterValue', $description)
    }
}
)";

}  // namespace

Completion complete(Command& root, const std::vector<std::string>& words) {
  // Installed first so "help" is found by name and offered at the root.
  root.ensure_help_command();
  Completion result;
  // The last word is the one being completed, and an empty list behaves like one empty word: both
  // list the root's children.
  std::string_view current = words.empty() ? std::string_view() : std::string_view(words.back());
  std::size_t before = words.empty() ? 0 : words.size() - 1;

  // Select the command as execute() would: the first non-flag word at each level
  // may name a child; a stray word ends the selection; flag values are stepped over.
  Command* cmd = &root;
  bool selecting = true;
  for (std::size_t i = 0; i < before; ++i) {
    std::string_view w = words[i];
    // Everything after "--" is positional, so nothing is offered and the directive stays 0.
    if (w == "--") return result;  // positionals only from here on
    // "-" is stepped over without ending the selection.
    if (w == "-") continue;
    if (is_flag_word(w)) {
      if (!takes_next_word(*cmd, w)) continue;
      // {"list", "-w", ""}: the word being completed is w's value, so nothing is offered and files
      // may fill in.
      if (i + 1 == before) return result;  // the word being completed is this flag's value
      // Skips the value: in {"--base-url", "list", "h"}, "list" is a URL, so "h" completes at the
      // root to "help".
      ++i;
      continue;
    }
    if (selecting) {
      if (Command* child = cmd->find_child(w)) {
        cmd = child;
        continue;
      }
    }
    // A stray word such as "bogus", or a positional such as "a.txt", stops any later word from
    // selecting a command.
    selecting = false;
  }

  // "-" is not a flag word on its own, yet the user is clearly starting a flag.
  if (is_flag_word(current) || current == "-") {
    // "--watch=5" is a value being typed, so no flag name is offered.
    if (current.find('=') != std::string_view::npos) return result;
    complete_flags(*cmd, current, result.candidates);
    result.directive = kNoFileFallback;
    return result;
  }
  // Past a positional, only positionals follow, and nothing is offered for them.
  if (!selecting) return result;
  complete_commands(*cmd, current, result.candidates);
  // Where a command is expected a file name is no answer either.
  if (cmd->has_visible_children()) result.directive = kNoFileFallback;
  return result;
}

std::string completion_response(const Completion& completion) {
  std::string out;
  for (const Candidate& c : completion.candidates) {
    out += c.value;
    // An empty description drops the tab, so {"x", ""} becomes "x\n".
    if (!c.description.empty()) {
      out += '\t';
      out += c.description;
    }
    out += '\n';
  }
  // The directive line is written even with no candidates: ":0\n".
  out += ':' + std::to_string(completion.directive) + '\n';
  return out;
}

Result<std::string> completion_script(const Command& root, std::string_view shell, bool descriptions) {
  std::string name = root.name();
  // Checked before the shell, so a bad name fails for every shell.
  if (!is_plain_name(name)) return fail("cannot write a completion script for the program name \"" + name + "\"");
  std::string script;
  std::string function;
  if (shell == "bash") {
    script = kBash;
    function = "__" + identifier(name) + "_complete";
  } else if (shell == "zsh") {
    script = kZsh;
    // The zsh function is named "_" plus the name, matching the "_@NAME@" file the script says to
    // install it as.
    function = "_" + identifier(name);
  } else if (shell == "fish") {
    script = kFish;
    function = "__" + identifier(name) + "_complete";
  } else if (shell == "powershell") {
    // The PowerShell template uses a script block and has no @FUNC@, so function stays empty.
    script = kPowerShell;
  } else {
    return fail("unsupported completion shell: " + std::string(shell));
  }
  replace_all(script, "@FUNC@", function);
  replace_all(script, "@NAME@", name);
  replace_all(script, "@REQUEST@", kCompleteRequest);
  // The scripts test the bit with the same number the program writes in the directive.
  replace_all(script, "@NOFILES@", std::to_string(kNoFileFallback));
  replace_all(script, "@DESCRIPTIONS@", descriptions ? "1" : "0");
  replace_all(script, "@DESCRIPTIONS_BOOL@", descriptions ? "true" : "false");
  return script;
}

}  // namespace vorn::cli
