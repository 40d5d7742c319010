// The command tree of kelmarc and its parser: each command is one table row
// (name, group, short and long text, flags, run function); parsing, help and
// completion all read the same rows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/base/err.h"

namespace client::cli::headerless {

enum class FlagKind { kString, kBool, kInt64, kStringArray };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  FlagKind kind = FlagKind::kString;
  std::string usage;
  std::string defValue;  // text form of the default ("" / "false" / "1")
  // The value a flag takes when it stands without one ("--password" alone).
  std::optional<std::string> noOptDefVal;
  // With noOptDefVal: "-p VALUE" and "--password VALUE" still give VALUE when
  // it is empty or does not begin with '-'; the two words are joined into
  // "--password=VALUE" before the command's arguments are parsed
  // (JoinNextWords).
  bool joinsNextWord = false;
  bool required = false;

  // Takes the next word as its value when given without "=".
  bool TakesValue() const { return kind != FlagKind::kBool && !noOptDefVal.has_value(); }
};

// The flag values of one parsed command line.
class FlagValues {
 public:
  const std::string& String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  int64_t Int64(std::string_view name) const;
  const std::vector<std::string>& StringArray(std::string_view name) const;
  // Given on the command line (also with an empty value).
  bool Changed(std::string_view name) const;
  bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }

  struct Value {
    const Flag* flag = nullptr;
    std::string text;
    std::vector<std::string> list;
    bool changed = false;
  };
  std::map<std::string, Value, std::less<>> values_;

 private:
  const Value& at(std::string_view name) const;
};

class Command;

// What a run function gets: the command, its flags, its positional
// arguments and the one output stream of the program.
struct Invocation {
  const Command& cmd;
  const FlagValues& flags;
  const std::vector<std::string>& args;
  std::ostream& out;
};

using RunFunc = std::function<corelib::Result<void>(const Invocation&)>;

class Command {
 public:
  Command(std::string name, std::string short_text);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string name;
  std::string shortText;
  std::string longText;
  std::string group;     // group id, for children of a command with groups
  bool hidden = false;   // left out of help lists and completion
  bool anyArgs = false;  // takes positional arguments
  bool rawArgs = false;  // every argument is positional, flags included
  std::string argsUse;   // how they are shown in the usage line ("[command]")
  // Empty for a command that only groups others: run alone it prints its help.
  RunFunc run;
  // Runs after the argument check and before the required-flag and
  // flag-group checks.
  RunFunc preRun;

  // Adds a child at the end (help lists children in the order added).
  Command& AddCommand(std::string name, std::string short_text);
  // Group headings shown in help, in the order added.
  void AddGroup(std::string id, std::string title);

  Flag& StringFlag(std::string name, char shorthand, std::string def, std::string usage);
  Flag& BoolFlag(std::string name, char shorthand, std::string usage);
  Flag& Int64Flag(std::string name, char shorthand, int64_t def, std::string usage);
  Flag& StringArrayFlag(std::string name, char shorthand, std::string usage);
  // A flag that every command below this one also accepts.
  Flag& PersistentStringFlag(std::string name, char shorthand, std::string def, std::string usage);
  // Either none or all of these flags must be given (checked here and below).
  void MarkFlagsRequiredTogether(std::vector<std::string> names);

  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* Child(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Groups() const { return groups_; }
  const std::vector<Flag>& LocalFlags() const { return flags_; }
  const std::vector<Flag>& PersistentFlags() const { return persistent_; }
  const std::vector<std::vector<std::string>>& RequiredTogether() const { return together_; }

  // "kelmarc show config"
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(run); }
  // Every flag this command accepts: its own, its own persistent ones, those
  // inherited from its ancestors and -h/--help.
  std::vector<const Flag*> AllFlags() const;
  const Flag* FindFlag(std::string_view name) const;
  const Flag* FindShorthand(char c) const;
  // The help flag of this command ("help for <name>").
  const Flag& HelpFlag() const { return help_; }

 private:
  Flag& addFlag(Flag f, bool persistent);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::pair<std::string, std::string>> groups_;
  std::vector<Flag> flags_;
  std::vector<Flag> persistent_;
  std::vector<std::vector<std::string>> together_;
  Flag help_;
};

// The command that args name (command words are found between flags) and
// the arguments with those words taken out.
struct Found {
  Command* cmd = nullptr;
  std::vector<std::string> rest;
};
corelib::Result<Found> Find(Command& root, const std::vector<std::string>& args);

// Flag values and positional arguments of rest, parsed against cmd.
struct Parsed {
  FlagValues flags;
  std::vector<std::string> args;
};
corelib::Result<Parsed> ParseFlags(const Command& cmd, const std::vector<std::string>& rest);
// rest with each flag of cmd that joinsNextWord joined to the word after it,
// which the parser would otherwise take for a positional argument.
std::vector<std::string> JoinNextWords(const Command& cmd, std::vector<std::string> rest);

// Finds, parses, checks and runs one command line. Help goes to out.
corelib::Result<void> Execute(Command& root, const std::vector<std::string>& args, std::ostream& out);

// Help text: the long (or short) description, then the usage block.
std::string HelpText(const Command& cmd);
// The usage block alone ("Usage:", commands, flags, the --help hint).
std::string UsageText(const Command& cmd);

// Adds the "help" command (listed) and the hidden "completion" commands to
// root; call after every other top-level command was added.
void AddHelpCommand(Command& root);
void AddCompletionCommand(Command& root);

// Candidates for the word being typed, the last of words (bash and zsh call
// this through the hidden "__complete" command).
std::vector<std::string> Complete(Command& root, const std::vector<std::string>& words);

}  // namespace client::cli::headerless
