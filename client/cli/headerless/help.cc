// Help text in the layout users of Go-style command lines know: description,
// "Usage:", commands under their group headings, flags with their defaults,
// and the hint to ask a sub-command for its help.
#include <algorithm>

#include <fmt/format.h>

#include "client/cli/headerless/command.h"
#include "corelib/base/quote.h"

namespace client::cli::headerless {

namespace {

// Least width of the name column. A child called "file" is padded from 4 to 11 characters, and
// commandLine adds two spaces before it and one after, so its description starts after 14
// characters.
constexpr size_t kMinNamePadding = 11;

// Works on its own copy. UsageText needs it because flagUsages ends each entry with a newline,
// which would add blank lines before the next section.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

bool listed(const Command& c) { return !c.hidden; }

// Takes the longest child name, hidden children included, but never less than the minimum.
size_t namePadding(const Command& parent) {
  size_t n = kMinNamePadding;
  for (const auto& c : parent.Children()) n = std::max(n, c->name.size());
  return n;
}

// The type word shown after a flag's name; a `word` in back quotes inside
// the usage text takes its place, and the back quotes are dropped.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  std::string usage = f.usage;
  size_t a = usage.find('`');
  // Both back quotes must be present: with a single one the text stays as it is and the type word
  // comes from the kind below.
  if (a != std::string::npos) {
    size_t b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + name + usage.substr(b + 1);
      return {name, usage};
    }
  }
  switch (f.kind) {
    case FlagKind::kString: return {"string", usage};
    // A bool gets no type word, and flagUsages then adds nothing after its name.
    case FlagKind::kBool: return {"", usage};
    case FlagKind::kInt64: return {"int", usage};
    case FlagKind::kStringArray: return {"stringArray", usage};
  }
  return {"", usage};
}

// Default values are held as text, so each kind has its own spelling of zero. Such defaults are
// left out of the help, while one like "feedback" for --module is printed.
bool defaultIsZero(const Flag& f) {
  switch (f.kind) {
    case FlagKind::kString: return f.defValue.empty();
    case FlagKind::kBool: return f.defValue.empty() || f.defValue == "false";
    case FlagKind::kInt64: return f.defValue.empty() || f.defValue == "0";
    case FlagKind::kStringArray: return f.defValue.empty() || f.defValue == "[]";
  }
  return true;
}

// Works in two passes, because the padding of the first line depends on the longest left part of
// them all. The vector is a copy, so sorting leaves the caller's order alone.
std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    // The six spaces stand in for a shorthand such as "  -f, ", which is also six characters, so
    // the long names line up.
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) left += " " + varname;
    // Shows the value a flag takes when it is given without one. For a bool that value is normally
    // "true" and says nothing new, so it is left out.
    if (f->noOptDefVal) {
      if (f->kind == FlagKind::kString) {
        left += fmt::format("[=\"{}\"]", *f->noOptDefVal);
      } else if (f->kind != FlagKind::kBool || *f->noOptDefVal != "true") {
        left += fmt::format("[={}]", *f->noOptDefVal);
      }
    }
    if (!defaultIsZero(*f)) {
      usage += f->kind == FlagKind::kString ? fmt::format(" (default {})", corelib::Quote(f->defValue))
                                            : fmt::format(" (default {})", f->defValue);
    }
    // The size has to be read before left is moved from on the next line.
    maxlen = std::max(maxlen, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (const auto& [left, usage] : lines) {
    std::string u;
    for (char c : usage) {
      u += c;
      // Text after a line break is indented to the usage column: with a longest left part of 20,
      // each continuation starts after 23 spaces.
      if (c == '\n') u += std::string(maxlen + 3, ' ');
    }
    out += left + std::string(maxlen - left.size() + 3, ' ') + u + "\n";
  }
  return out;
}

// The line break comes first, so a list can follow its heading directly and ends without a
// trailing newline.
std::string commandLine(const Command& c, size_t pad) {
  return fmt::format("\n  {:<{}} {}", c.name, pad, c.shortText);
}

}  // namespace

std::string UsageText(const Command& cmd) {
  std::string s = "Usage:";
  bool hasSub = std::any_of(cmd.Children().begin(), cmd.Children().end(),
                            [](const auto& c) { return listed(*c); });
  // A command that can't run and has no listed children still gets this line, so the "Usage:"
  // heading is never left bare.
  if (cmd.Runnable() || !hasSub) {
    s += "\n  " + cmd.CommandPath();
    if (!cmd.argsUse.empty()) s += " " + cmd.argsUse;
    s += " [flags]";
  }
  if (hasSub) s += "\n  " + cmd.CommandPath() + " [command]";
  if (hasSub) {
    size_t pad = namePadding(cmd);
    if (cmd.Groups().empty()) {
      s += "\n\nAvailable Commands:";
      for (const auto& c : cmd.Children()) {
        if (listed(*c)) s += commandLine(*c, pad);
      }
    } else {
      // A child is printed here only if its group equals one of these ids; those with an empty
      // group follow under their own heading.
      for (const auto& [id, title] : cmd.Groups()) {
        s += "\n\n" + title;
        for (const auto& c : cmd.Children()) {
          if (listed(*c) && c->group == id) s += commandLine(*c, pad);
        }
      }
      bool ungrouped = std::any_of(cmd.Children().begin(), cmd.Children().end(),
                                   [](const auto& c) { return listed(*c) && c->group.empty(); });
      if (ungrouped) {
        s += "\n\nAdditional Commands:";
        for (const auto& c : cmd.Children()) {
          if (listed(*c) && c->group.empty()) s += commandLine(*c, pad);
        }
      }
    }
  }
  std::vector<const Flag*> local;
  for (const Flag& f : cmd.LocalFlags()) local.push_back(&f);
  for (const Flag& f : cmd.PersistentFlags()) local.push_back(&f);
  // The help flag is held apart from both lists, so it is added by hand; it also means the
  // "Flags:" section is never empty.
  local.push_back(&cmd.HelpFlag());
  s += "\n\nFlags:\n" + trimRight(flagUsages(local));
  std::vector<const Flag*> inherited;
  // Starts at the parent because the command's own persistent flags are already listed above. For
  // "login phone", --mfa-method appears here; for "login" itself it appears under "Flags:".
  for (const Command* p = cmd.Parent(); p; p = p->Parent()) {
    for (const Flag& f : p->PersistentFlags()) inherited.push_back(&f);
  }
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + trimRight(flagUsages(inherited));
  if (hasSub) {
    s += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", cmd.CommandPath());
  }
  return s + "\n";
}

std::string HelpText(const Command& cmd) {
  // Falls back to the short text; if both are empty the output starts directly with "Usage:".
  const std::string& desc = cmd.longText.empty() ? cmd.shortText : cmd.longText;
  std::string s;
  if (!desc.empty()) s = trimRight(desc) + "\n\n";
  return s + UsageText(cmd);
}

}  // namespace client::cli::headerless
