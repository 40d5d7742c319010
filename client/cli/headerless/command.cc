/*
 * Turns a list of arguments into the run of one command in a tree. Execute drives it: Find walks
 * down the tree and takes the command words out, JoinNextWords rewrites what is left, ParseFlags
 * fills a FlagValues from it, and the checks come before run. Flags are declared on the commands,
 * and parsed values point back at those declarations, so the tree must be complete before parsing
 * and outlive the values. Errors travel back as a Result; help is written to the output stream.
 */
#include "client/cli/headerless/command.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "corelib/base/quote.h"

namespace client::cli::headerless {

using corelib::Err;
using corelib::Errorf;
using corelib::Fail;
using corelib::Result;

namespace {

const std::string kEmpty;
const std::vector<std::string> kEmptyList;

// Leaves noOptDefVal, joinsNextWord and required at their defaults; a caller sets those on the
// reference that the flag methods return.
Flag makeFlag(std::string name, char sh, FlagKind kind, std::string usage, std::string def) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = sh;
  f.kind = kind;
  f.usage = std::move(usage);
  f.defValue = std::move(def);
  return f;
}

// Only these exact spellings count: "yes" or "tRUE" is an error, not false.
Result<bool> parseBool(std::string_view s) {
  static const std::set<std::string_view> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(s)) return true;
  if (no.count(s)) return false;
  return Fail(Errorf("parsing {}: invalid syntax", corelib::Quote(s)));
}

Result<int64_t> parseInt(const std::string& s) {
  // Decimal with an optional sign; anything else, and overflow, is refused.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // The first test catches "" and a lone sign. Past this check only digits follow the sign, so
  // strtoll needs no end pointer.
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) {
    return Fail(Errorf("parsing {}: invalid syntax", corelib::Quote(s)));
  }
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // refuse a good number. 9223372036854775808, one above the maximum, fails here.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return Fail(Errorf("parsing {}: value out of range", corelib::Quote(s)));
  return static_cast<int64_t>(v);
}

std::string flagTitle(const Flag& f) {
  if (f.shorthand) return fmt::format("-{}, --{}", f.shorthand, f.name);
  return "--" + f.name;
}

// Stores the value in normal form: "T" becomes "true" and "+007" becomes "7", which lets Bool
// compare with "true" and Int64 convert without checking again. Text that does not parse leaves
// the old value and changed as they were. When a flag is repeated the last value wins, except for
// arrays, which collect them.
Result<void> setValue(FlagValues::Value& v, const std::string& text) {
  const Flag& f = *v.flag;
  Result<void> ok;
  switch (f.kind) {
    case FlagKind::kBool:
      if (auto b = parseBool(text); !b.has_value()) {
        ok = Fail(b.error());
      } else {
        v.text = *b ? "true" : "false";
      }
      break;
    case FlagKind::kInt64:
      if (auto n = parseInt(text); !n.has_value()) {
        ok = Fail(n.error());
      } else {
        v.text = std::to_string(*n);
      }
      break;
    case FlagKind::kString:
      v.text = text;
      break;
    case FlagKind::kStringArray:
      // The first occurrence starts the list and later ones append: "--x a --x b" gives {a, b},
      // with text holding b.
      if (!v.changed) v.list.clear();
      v.list.push_back(text);
      v.text = text;
      break;
  }
  if (!ok.has_value()) {
    return Fail(Errorf("invalid argument {} for {} flag: {}", corelib::Quote(text),
                       corelib::Quote(flagTitle(f)), ok.error().Message()));
  }
  // Set even when the text is empty or equals the default, since the required and group checks ask
  // whether the flag was given, not what it holds.
  v.changed = true;
  return {};
}

std::string joinQuoted(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) s += ", ";
    s += '"' + n + '"';
  }
  return s;
}

std::string bracketList(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? " " : "") + names[i];
  return s + "]";
}

}  // namespace

// ---- FlagValues

const FlagValues::Value& FlagValues::at(std::string_view name) const {
  // One shared empty value answers for unknown names, so the getters yield "", false, 0 or an
  // empty list instead of failing. It is static because they return references into it.
  static const Value none;
  auto it = values_.find(name);
  return it == values_.end() ? none : it->second;
}

const std::string& FlagValues::String(std::string_view name) const { return at(name).text; }
bool FlagValues::Bool(std::string_view name) const { return at(name).text == "true"; }
int64_t FlagValues::Int64(std::string_view name) const {
  const std::string& t = at(name).text;
  return t.empty() ? 0 : std::strtoll(t.c_str(), nullptr, 10);
}
const std::vector<std::string>& FlagValues::StringArray(std::string_view name) const {
  return at(name).list;
}
bool FlagValues::Changed(std::string_view name) const { return at(name).changed; }

// ---- Command

Command::Command(std::string n, std::string s) : name(std::move(n)), shortText(std::move(s)) {
  // Each command owns its help flag, as the usage text carries the command's name. That text reads
  // the member, because n has already been moved from.
  help_.name = "help";
  help_.shorthand = 'h';
  help_.kind = FlagKind::kBool;
  help_.defValue = "false";
  help_.usage = "help for " + name;
}

Command& Command::AddCommand(std::string n, std::string s) {
  // Children sit behind unique_ptr, so the returned reference and the parent_ pointers stay valid
  // when the vector grows.
  children_.push_back(std::make_unique<Command>(std::move(n), std::move(s)));
  children_.back()->parent_ = this;
  return *children_.back();
}

void Command::AddGroup(std::string id, std::string title) { groups_.emplace_back(std::move(id), std::move(title)); }

Flag& Command::addFlag(Flag f, bool persistent) {
  auto& list = persistent ? persistent_ : flags_;
  // The returned reference points into a vector: adding another flag to the same list can
  // invalidate it, so finish setting up one flag before adding the next.
  list.push_back(std::move(f));
  return list.back();
}

Flag& Command::StringFlag(std::string n, char sh, std::string def, std::string usage) {
  return addFlag(makeFlag(std::move(n), sh, FlagKind::kString, std::move(usage), std::move(def)), false);
}
Flag& Command::BoolFlag(std::string n, char sh, std::string usage) {
  return addFlag(makeFlag(std::move(n), sh, FlagKind::kBool, std::move(usage), "false"), false);
}
Flag& Command::Int64Flag(std::string n, char sh, int64_t def, std::string usage) {
  return addFlag(makeFlag(std::move(n), sh, FlagKind::kInt64, std::move(usage), std::to_string(def)), false);
}
Flag& Command::StringArrayFlag(std::string n, char sh, std::string usage) {
  return addFlag(makeFlag(std::move(n), sh, FlagKind::kStringArray, std::move(usage), "[]"), false);
}
Flag& Command::PersistentStringFlag(std::string n, char sh, std::string def, std::string usage) {
  return addFlag(makeFlag(std::move(n), sh, FlagKind::kString, std::move(usage), std::move(def)), true);
}

// Names are not checked here; checkTogether passes over those the running command does not accept.
void Command::MarkFlagsRequiredTogether(std::vector<std::string> names) { together_.push_back(std::move(names)); }

Command* Command::Child(std::string_view n) const {
  for (const auto& c : children_) {
    if (c->name == n) return c.get();
  }
  return nullptr;
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + name : name;
}

// The order matters: own flags first, then persistent ones from this command up to the root, help
// last. FindFlag and FindShorthand take the first match, so a nearer flag hides an ancestor's, and
// a command that uses 'h' itself takes -h away from help. The pointers lead into the commands' own
// vectors.
std::vector<const Flag*> Command::AllFlags() const {
  std::vector<const Flag*> all;
  for (const Flag& f : flags_) all.push_back(&f);
  for (const Command* c = this; c; c = c->parent_) {
    for (const Flag& f : c->persistent_) all.push_back(&f);
  }
  all.push_back(&help_);
  return all;
}

const Flag* Command::FindFlag(std::string_view n) const {
  for (const Flag* f : AllFlags()) {
    if (f->name == n) return f;
  }
  return nullptr;
}

const Flag* Command::FindShorthand(char c) const {
  for (const Flag* f : AllFlags()) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

// ---- Finding and parsing

Result<Found> Find(Command& root, const std::vector<std::string>& args) {
  Command* cmd = &root;
  // Marks the command words, so that the rest keeps its order. With a root flag --x that takes a
  // value, "--x v show config" skips v, descends to config and leaves {"--x", "v"}.
  std::vector<bool> used(args.size(), false);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      // A flag that takes its value from the next argument hides that value
      // from the command-word search.
      if (a.find('=') != std::string::npos) continue;
      // The lookup uses the command reached so far; the word after a flag it does not know is
      // tried as a command word. Longer short forms such as "-nName" leave f null and skip
      // nothing.
      const Flag* f = nullptr;
      if (a.rfind("--", 0) == 0) {
        f = cmd->FindFlag(a.substr(2));
      } else if (a.size() == 2) {
        f = cmd->FindShorthand(a[1]);
      }
      if (f && f->TakesValue()) ++i;
      continue;
    }
    Command* next = cmd->Child(a);
    // The first word that names no child ends the search, so a later word stays an argument even
    // if it matches a command.
    if (!next) break;
    cmd = next;
    used[i] = true;
  }
  Found found{cmd, {}};
  for (size_t i = 0; i < args.size(); ++i) {
    // A "--" stays in the rest, since ParseFlags needs to see it too.
    if (!used[i]) found.rest.push_back(args[i]);
  }
  return found;
}

Result<Parsed> ParseFlags(const Command& cmd, const std::vector<std::string>& rest) {
  Parsed p;
  for (const Flag* f : cmd.AllFlags()) {
    // Every accepted flag gets an entry, given or not; that is what lets Has tell whether the
    // command knows a name.
    auto& v = p.flags.values_[f->name];
    v.flag = f;
    // An array starts with empty text and an empty list, not with its "[]" default.
    v.text = f->kind == FlagKind::kStringArray ? "" : f->defValue;
  }
  auto value = [&](const Flag* f) -> FlagValues::Value& { return p.flags.values_[f->name]; };

  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // Everything after "--" is positional, even words that begin with '-'.
    if (a == "--") {
      p.args.insert(p.args.end(), rest.begin() + static_cast<long>(i) + 1, rest.end());
      break;
    }
    // An empty word and a lone "-" are positional too.
    if (a.size() < 2 || a[0] != '-') {
      p.args.push_back(a);
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      std::string body = a.substr(2);
      size_t eq = body.find('=');
      // Splits at the first '=': "--x=a=b" gives x the value "a=b". Without one, eq is npos and
      // substr takes the whole body.
      std::string fname = body.substr(0, eq);
      const Flag* f = cmd.FindFlag(fname);
      if (!f) return Fail(Errorf("unknown flag: --{}", fname));
      // An explicit "=" comes first and works for every kind, so "--v=false" can turn a bool off
      // and "--x=" gives an empty value. Bools and flags with a noOptDefVal never take the next
      // word; the others take it even when it begins with '-'.
      if (eq != std::string::npos) {
        if (auto r = setValue(value(f), body.substr(eq + 1)); !r.has_value()) return Fail(r.error());
      } else if (f->kind == FlagKind::kBool) {
        if (auto r = setValue(value(f), "true"); !r.has_value()) return Fail(r.error());
      } else if (f->noOptDefVal) {
        if (auto r = setValue(value(f), *f->noOptDefVal); !r.has_value()) return Fail(r.error());
      } else if (i + 1 < rest.size()) {
        if (auto r = setValue(value(f), rest[++i]); !r.has_value()) return Fail(r.error());
      } else {
        return Fail(Errorf("flag needs an argument: --{}", fname));
      }
      continue;
    }
    // One or more shorthands in one argument: "-v", "-vt", "-nName", "-n=Name".
    for (size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      const Flag* f = cmd.FindShorthand(c);
      if (!f) return Fail(Errorf("unknown shorthand flag: '{}' in -{}", c, a.substr(j)));
      std::string attached = a.substr(j + 1);
      // Tested before the kind, so "-v=false" also works for a bool instead of '=' being read as a
      // shorthand.
      if (!attached.empty() && attached[0] == '=') {
        if (auto r = setValue(value(f), attached.substr(1)); !r.has_value()) return Fail(r.error());
        break;
      }
      if (f->kind == FlagKind::kBool) {
        if (auto r = setValue(value(f), "true"); !r.has_value()) return Fail(r.error());
        continue;
      }
      // Only a shorthand at the end of its word falls back to noOptDefVal; attached text is its
      // value.
      if (f->noOptDefVal && attached.empty()) {
        if (auto r = setValue(value(f), *f->noOptDefVal); !r.has_value()) return Fail(r.error());
        break;
      }
      if (!attached.empty()) {
        if (auto r = setValue(value(f), attached); !r.has_value()) return Fail(r.error());
      } else if (i + 1 < rest.size()) {
        if (auto r = setValue(value(f), rest[++i]); !r.has_value()) return Fail(r.error());
      } else {
        return Fail(Errorf("flag needs an argument: '{}' in -{}", c, c));
      }
      break;
    }
  }
  return p;
}

namespace {

// A default does not satisfy a required flag; it must be on the command line. Sorting makes the
// message independent of declaration order.
Result<void> checkRequired(const Command& cmd, const FlagValues& flags) {
  std::vector<std::string> missing;
  for (const Flag* f : cmd.AllFlags()) {
    if (f->required && !flags.Changed(f->name)) missing.push_back(f->name);
  }
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  return Fail(Errorf("required flag(s) {} not set", joinQuoted(missing)));
}

Result<void> checkTogether(const Command& cmd, const FlagValues& flags) {
  // Groups may be declared on an ancestor, so the walk goes up to the root.
  for (const Command* c = &cmd; c; c = c->Parent()) {
    for (const auto& group : c->RequiredTogether()) {
      std::vector<std::string> missing;
      bool any = false;
      for (const auto& n : group) {
        if (!flags.Has(n)) continue;  // a group of flags this command does not inherit
        if (flags.Changed(n)) {
          any = true;
        } else {
          missing.push_back(n);
        }
      }
      // Giving none of the group is fine. For a group a, b, c with only b given, the message names
      // [a b c] and missing [a c].
      if (any && !missing.empty()) {
        std::sort(missing.begin(), missing.end());
        return Fail(Errorf("if any flags in the group {} are set they must all be set; missing {}",
                           bracketList(group), bracketList(missing)));
      }
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> JoinNextWords(const Command& cmd, std::vector<std::string> rest) {
  // One pass for each joining flag, the next pass reading the words the last one wrote.
  for (const Flag* f : cmd.AllFlags()) {
    if (!f->joinsNextWord) continue;
    const std::string longForm = "--" + f->name;
    const std::string shortForm = f->shorthand ? std::string{'-', f->shorthand} : longForm;
    std::vector<std::string> out;
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      // A flag at the end, or before a word with a leading '-', stays alone and later gets its
      // noOptDefVal. An empty next word is joined as "--name=", an explicit empty value.
      if ((a == longForm || a == shortForm) && i + 1 < rest.size() && (rest[i + 1].empty() || rest[i + 1][0] != '-')) {
        out.push_back(longForm + "=" + rest[++i]);
        continue;
      }
      out.push_back(a);
    }
    rest = std::move(out);
  }
  return rest;
}

Result<void> Execute(Command& root, const std::vector<std::string>& args, std::ostream& out) {
  auto found = Find(root, args);
  if (!found.has_value()) return Fail(found.error());
  Command& cmd = *found->cmd;
  // A raw command gets its words unparsed, so even --help reaches run, and its flag values are
  // empty. It must have a run function, because calling an empty std::function throws.
  if (cmd.rawArgs) {
    FlagValues none;
    return cmd.run(Invocation{cmd, none, found->rest, out});
  }
  auto parsed = ParseFlags(cmd, JoinNextWords(cmd, std::move(found->rest)));
  if (!parsed.has_value()) return Fail(parsed.error());
  // Help comes before the argument and required-flag checks, so it works on an incomplete line; a
  // parse error still comes first.
  if (parsed->flags.Bool("help")) {
    out << HelpText(cmd);
    return {};
  }
  // Tested before Runnable, so a mistyped child of a grouping command is an error instead of
  // printing the help.
  if (!parsed->args.empty() && !cmd.anyArgs) {
    return Fail(Errorf("unknown command {} for {}", corelib::Quote(parsed->args[0]),
                       corelib::Quote(cmd.CommandPath())));
  }
  if (!cmd.Runnable()) {
    out << HelpText(cmd);
    return {};
  }
  // Holds references to parsed, a local of this function, so preRun and run must not keep it
  // beyond their call.
  Invocation inv{cmd, parsed->flags, parsed->args, out};
  if (cmd.preRun) {
    if (auto r = cmd.preRun(inv); !r.has_value()) return r;
  }
  // Runs after preRun, so a failure there is reported ahead of a missing flag.
  if (auto r = checkRequired(cmd, parsed->flags); !r.has_value()) return r;
  if (auto r = checkTogether(cmd, parsed->flags); !r.has_value()) return r;
  return cmd.run(inv);
}

}  // namespace client::cli::headerless
