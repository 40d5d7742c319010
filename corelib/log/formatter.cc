/*
 * Turns one log entry into the bytes of its record, either a bracketed text line or a JSON object.
 * Both Format methods append to the caller's string without clearing it and share AppendTime for
 * the stamp. They reach callerPrettyfier, which shortens the compiler's signature and source path,
 * through a function pointer that the two factory functions at the end put into the options. No
 * state is kept between calls, but the stamp depends on the time zone of the process.
 */
#include "corelib/log/formatter.h"

#include <ctime>
#include <map>

#include <fmt/format.h>

#include "corelib/base/quote.h"

namespace corelib::log {

// Works in two passes: one from the end finds where the parameter list opens, one from the front
// finds the last name part before it. For "ns::Worker::Start()::<lambda()>" the first passes over
// <lambda()> and stops at the "(" after Start, and the second gives "Start". Without a parameter
// list the whole text is searched.
std::string shortFunctionName(std::string_view sig) {
  // Cut the parameter list: the last top-level "(...)" group.
  // A lambda's name ("...::<lambda()>") carries parentheses of its own inside
  // angle brackets; those are not a parameter list.
  int depth = 0;
  int angle = 0;
  size_t end = sig.size();
  for (size_t i = sig.size(); i-- > 0;) {
    char c = sig[i];
    // Angle brackets count only outside parentheses: in Run(std::function<void(int)>) the inner
    // pair raises depth to 2 and the cut falls on the outer "(".
    if (c == '>' && depth == 0) {
      ++angle;
    } else if (c == '<' && depth == 0 && angle > 0) {
      --angle;
    } else if (angle == 0 && c == ')') {
      ++depth;
    } else if (angle == 0 && c == '(') {
      if (--depth == 0) {
        end = i;
        break;
      }
    }
  }
  std::string_view head = sig.substr(0, end);
  // Walk the remaining head, outside of template brackets, remembering where
  // the last name part started.
  size_t start = 0;
  depth = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      // A blank ends the return type, so "int main" gives "main"; blanks within brackets are
      // passed over, which keeps "Make<std::map<int, int> >" whole.
      if (c == ' ') {
        start = i + 1;
      } else if (c == ':' && i + 1 < head.size() && head[i + 1] == ':') {
        start = i + 2;
        ++i;
      }
    }
  }
  return std::string(head.substr(start));
}

// "a//b///c" with n 2 collects a, b and c, starts at index 1 and gives "b/c". A leading slash is
// lost even when nothing is cut: "/a/b" with n 3 gives "a/b".
std::string trimPathName(std::string_view path, int n) {
  if (n <= 0) return std::string(path);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // Compared before subtracting because the sizes are unsigned: two parts less three would wrap to
  // a huge index.
  size_t from = parts.size() > static_cast<size_t>(n) ? parts.size() - n : 0;
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

CallerText callerPrettyfier(const std::source_location& loc) {
  CallerText t;
  if (loc.function_name() != nullptr && loc.function_name()[0] != '\0') {
    t.function = shortFunctionName(loc.function_name());
  }
  if (loc.file_name() != nullptr && loc.file_name()[0] != '\0') {
    t.file = fmt::format("{}:{}", trimPathName(loc.file_name(), 3), loc.line());
  }
  return t;
}

std::string_view LevelTag(Level level) {
  switch (level) {
    case logLevelPanic: return "PANIC";
    case logLevelFatal: return "FATAL";
    case logLevelError: return "ERROR";
    case logLevelWarning: return "WARN";
    case logLevelInfo: return "INFO";
    case logLevelDebug: return "DEBUG";
    case logLevelTrace: return "TRACE";
  }
  return "UNKNO";
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t, std::string_view layout) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; the stamp shows the second the entry was made in.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (!layout.empty()) {
    char buf[256];
    // strftime needs a terminated string, which a view does not promise. When the result does not
    // fit buf it returns 0 and nothing is appended.
    std::string fmt_text(layout);
    size_t n = std::strftime(buf, sizeof buf, fmt_text.c_str(), &tm);
    out.append(buf, n);
    return;
  }
  // Written by hand: this runs for every line, twice for the runtime log.
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  } else {
    out.push_back(static_cast<char>('0' + year / 1000));
    out.push_back(static_cast<char>('0' + year / 100 % 10));
    out.push_back(static_cast<char>('0' + year / 10 % 10));
    out.push_back(static_cast<char>('0' + year % 10));
  }
  auto two = [&out](char sep, long v) {
    out.push_back(sep);
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  two('-', tm.tm_mon + 1);
  two('-', tm.tm_mday);
  two('T', tm.tm_hour);
  two(':', tm.tm_min);
  two(':', tm.tm_sec);
  // Seconds east of UTC: 19800 gives the hour digits 0 and 5 and 330 % 60 = 30 minutes, so
  // "+05:30"; -12600 is negated first and gives "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out.push_back(sign);
  out.push_back(static_cast<char>('0' + off / 36000 % 10));
  out.push_back(static_cast<char>('0' + off / 3600 % 10));
  two(':', off / 60 % 60);
}

namespace {

int LevelColor(Level level) {
  switch (level) {
    case logLevelPanic:
    case logLevelFatal:
    case logLevelError: return red;
    case logLevelWarning: return yellow;
    case logLevelDebug:
    case logLevelTrace: return gray;
    default: return blue;
  }
}

// A message that brings its own line end would push the caller text onto a line of its own.
// Further feeds are kept: "m\n\n" still spans two lines.
std::string_view DropOneLineFeed(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  return msg;
}

}  // namespace

// Builds "[prefix][WARN ][time]: message (Caller:file:line func)" and a line feed, leaving out an
// empty prefix, a disabled time and an absent caller. Nothing is escaped here; LevelOps escapes
// text arguments while it builds the message.
Result<void> QMXTextFormatter::Format(const Entry& entry, std::string& out) const {
  // The iterator refers to the string, not to a position in it, so it stays valid across the
  // appends between its uses.
  auto it = std::back_inserter(out);
  if (!Prefix.empty()) {
    out.push_back('[');
    out.append(Prefix);
    out.push_back(']');
  }
  std::string_view tag = LevelTag(entry.level);
  out.push_back('[');
  if (Format_.ForceColors) fmt::format_to(it, "\x1b[{}m", LevelColor(entry.level));
  out.append(tag);
  // WARN and INFO are padded to five columns so that what follows lines up; the padding comes
  // before the colour is reset.
  if (tag.size() < 5) out.append(5 - tag.size(), ' ');
  if (Format_.ForceColors) out.append("\x1b[0m");
  out.push_back(']');
  if (!Format_.DisableTimestamp) {
    out.push_back('[');
    AppendTime(out, entry.time, Format_.TimestampFormat);
    out.push_back(']');
  }
  out.append(": ");
  out.append(DropOneLineFeed(entry.message));

  std::string caller;
  if (entry.caller != nullptr && Format_.CallerPrettyfier != nullptr) {
    CallerText c = Format_.CallerPrettyfier(*entry.caller);
    caller = c.file;
    if (!c.function.empty()) {
      if (!caller.empty()) caller.push_back(' ');
      caller.append(c.function);
    }
  }
  if (caller.empty()) {
    out.push_back(' ');
  } else {
    out.append(" (Caller:").append(caller).append(")");
  }
  out.push_back('\n');
  return Ok();
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = 1;
    // A negative result is written as U+FFFD, so bytes that do not decode never reach the output.
    // In every branch len decides how far i moves.
    int r = DecodeRune(s, i, len);
    if (r < 0) {
      out.append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      // JavaScript counts these two as line terminators, so they are escaped although JSON allows
      // them raw.
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// The map puts the fields in key order: file, func, level, msg, prefix, time. msg and level are
// set for every entry, so the object is never empty. A trailing line feed of the message is kept,
// as an escape inside the string.
Result<void> QMXJSONFormatter::Format(const Entry& entry, std::string& out) const {
  std::map<std::string_view, std::string> fields;
  if (!Prefix.empty()) fields.emplace("prefix", Prefix);
  if (!Format_.DisableTimestamp) {
    // The stamp gets a string of its own because a custom layout may hold characters that need
    // escaping.
    std::string t;
    AppendTime(t, entry.time, Format_.TimestampFormat);
    fields.emplace("time", std::move(t));
  }
  fields.emplace("msg", std::string(entry.message));
  fields.emplace("level", std::string(LevelName(entry.level)));
  if (entry.caller != nullptr && Format_.CallerPrettyfier != nullptr) {
    CallerText c = Format_.CallerPrettyfier(*entry.caller);
    if (!c.function.empty()) fields.emplace("func", std::move(c.function));
    if (!c.file.empty()) fields.emplace("file", std::move(c.file));
  }
  const char* sep = Format_.PrettyPrint ? ",\n  " : ",";
  out.append(Format_.PrettyPrint ? "{\n  " : "{");
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out.append(sep);
    first = false;
    AppendJSONString(out, k);
    out.append(Format_.PrettyPrint ? ": " : ":");
    AppendJSONString(out, v);
  }
  out.append(Format_.PrettyPrint ? "\n}\n" : "}\n");
  return Ok();
}

std::shared_ptr<QMXTextFormatter> getStandardFormatter(std::string prefix, std::string name, bool color,
                                                       bool disableTimestamp, std::string timestampFormat) {
  TextFormat f;
  f.ForceColors = color;
  f.DisableTimestamp = disableTimestamp;
  f.TimestampFormat = std::move(timestampFormat);
  f.CallerPrettyfier = &callerPrettyfier;
  return std::make_shared<QMXTextFormatter>(std::move(prefix), std::move(name), std::move(f));
}

// Takes the opposite flag to getStandardFormatter: here true turns the time on. The record is
// spread over several lines, as PrettyPrint is fixed to true.
std::shared_ptr<QMXJSONFormatter> getJSONFormatter(std::string prefix, std::string name, bool timestamp,
                                                   std::string timestampFormat) {
  JSONFormat f;
  f.DisableTimestamp = !timestamp;
  f.TimestampFormat = std::move(timestampFormat);
  f.PrettyPrint = true;
  f.CallerPrettyfier = &callerPrettyfier;
  return std::make_shared<QMXJSONFormatter>(std::move(prefix), std::move(name), std::move(f));
}

}  // namespace corelib::log
