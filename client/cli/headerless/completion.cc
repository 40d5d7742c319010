// The "help" command, and shell completion: the scripts ask the program
// itself for candidates through the hidden "__complete" command, so they
// always follow the command table.
#include <fmt/format.h>

#include "client/cli/headerless/command.h"

namespace client::cli::headerless {

namespace {

// The doubled braces are escapes for fmt and come out single; {0} is the program name. For "prog
// connect --v" COMP_CWORD is 2, so the slice passes "connect" and "--v", and its quotes keep an
// empty current word as an argument. IFS is a newline because candidates arrive one per line.
constexpr const char* kBashScript = R"(# bash completion for {0}
_{0}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local IFS=$'\n'
    local out
    out=$("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:COMP_CWORD}}" 2>/dev/null) || return
    COMPREPLY=($(compgen -W "$out" -- "$cur"))
}}
complete -o default -F _{0}_complete {0}
)";

// Zsh arrays start at 1, so words[2,CURRENT] skips the program name. Splitting empty output can
// leave one empty element, hence the test of the first candidate before falling back to file
// names.
constexpr const char* kZshScript = R"(#compdef {0}
_{0}() {{
    local -a candidates
    candidates=("${{(@f)$(${{words[1]}} __complete "${{(@)words[2,CURRENT]}}" 2>/dev/null)}}")
    if (( ${{#candidates}} )) && [[ -n "${{candidates[1]}}" ]]; then
        compadd -- "${{candidates[@]}}"
    else
        _files
    fi
}}
compdef _{0} {0}
)";

}  // namespace

void AddHelpCommand(Command& root) {
  Command& help = root.AddCommand("help", "Help about any command");
  help.longText = fmt::format(
      "Help provides help for any command in the application.\n"
      "Simply type {} help [path to command] for full details.",
      root.name);
  // The words after help are a command path to look up, not sub-commands of help, so the parser
  // must let them through.
  help.anyArgs = true;
  help.argsUse = "[command]";
  // The callback keeps this pointer, so the root must outlive it and must not move.
  Command* rootp = &root;
  help.run = [rootp](const Invocation& inv) -> corelib::Result<void> {
    auto found = Find(*rootp, inv.args);
    bool unknown = !found.has_value();
    if (!unknown) {
      for (const auto& a : found->rest) {
        // A plain word left over means the path was not followed to its end; leftover flags are
        // ignored.
        if (a.empty() || a[0] != '-') unknown = true;
      }
    }
    if (unknown) {
      std::string topic;
      for (const auto& a : inv.args) topic += (topic.empty() ? "`" : " `") + a + "`";
      inv.out << "Unknown help topic [" << topic << "]\n" << UsageText(*rootp);
      return {};
    }
    inv.out << HelpText(*found->cmd);
    return {};
  };
}

void AddCompletionCommand(Command& root) {
  Command& completion =
      root.AddCommand("completion", "Generate the autocompletion script for the specified shell");
  // Hidden keeps it out of help and candidates, but it can still be run.
  completion.hidden = true;
  completion.longText = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.",
      root.name);
  std::string prog = root.name;
  Command& bash = completion.AddCommand("bash", "Generate the autocompletion script for bash");
  bash.longText = fmt::format(
      "Generate the autocompletion script for the bash shell.\n\n"
      "To load completions in your current shell session:\n\n"
      "\tsource <({0} completion bash)\n\n"
      "To load completions for every new session, execute once:\n\n"
      "\t{0} completion bash > /etc/bash_completion.d/{0}",
      prog);
  bash.run = [prog](const Invocation& inv) -> corelib::Result<void> {
    // fmt::runtime puts off the format check, so an undoubled brace in the script would show up
    // only when this command runs.
    inv.out << fmt::format(fmt::runtime(kBashScript), prog);
    return {};
  };
  Command& zsh = completion.AddCommand("zsh", "Generate the autocompletion script for zsh");
  zsh.longText = fmt::format(
      "Generate the autocompletion script for the zsh shell.\n\n"
      "To load completions in your current shell session (compinit must have run):\n\n"
      "\tsource <({0} completion zsh)",
      prog);
  zsh.run = [prog](const Invocation& inv) -> corelib::Result<void> {
    inv.out << fmt::format(fmt::runtime(kZshScript), prog);
    return {};
  };

  Command& complete = root.AddCommand("__complete", "Print completion candidates");
  complete.hidden = true;
  complete.anyArgs = true;
  // The words being completed may look like flags, even "-h"; they must arrive unparsed.
  complete.rawArgs = true;
  Command* rootp = &root;
  complete.run = [rootp](const Invocation& inv) -> corelib::Result<void> {
    for (const auto& c : Complete(*rootp, inv.args)) inv.out << c << "\n";
    return {};
  };
}

// Finds the command named by all words but the last, then offers its flags or visible sub-commands
// that begin with the last word. A path that cannot be resolved gives no candidates.
std::vector<std::string> Complete(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  if (words.empty()) return out;
  const std::string& partial = words.back();
  std::vector<std::string> prior(words.begin(), words.end() - 1);
  auto found = Find(root, prior);
  if (!found.has_value()) return out;
  const Command& cmd = *found->cmd;
  if (!prior.empty()) {
    // The word after a flag that takes a value is that value: no candidates.
    const std::string& prev = prior.back();
    const Flag* f = nullptr;
    // "--network=" already carries its value, so the word after it is not one.
    if (prev.rfind("--", 0) == 0 && prev.find('=') == std::string::npos) {
      f = cmd.FindFlag(prev.substr(2));
    } else if (prev.size() == 2 && prev[0] == '-') {
      f = cmd.FindShorthand(prev[1]);
    }
    if (f && f->TakesValue()) return out;
  }
  auto add = [&](const std::string& c) {
    // A prefix test; an empty partial word matches every candidate.
    if (c.rfind(partial, 0) == 0) out.push_back(c);
  };
  if (!partial.empty() && partial[0] == '-') {
    // Flags are offered in long form only: "-" lists them all, while "-n" matches none, since the
    // candidates begin with two dashes.
    for (const Flag* f : cmd.AllFlags()) add("--" + f->name);
    return out;
  }
  for (const auto& c : cmd.Children()) {
    if (!c->hidden) add(c->name);
  }
  return out;
}

}  // namespace client::cli::headerless
