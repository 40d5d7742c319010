// The two line formats: the prefixed text line of every log file and
// standard output, and the JSON record of the entity log.
#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "corelib/log/backend.h"

namespace corelib::log {

// Terminal colour codes of the level tag.
inline constexpr int red = 31;
inline constexpr int yellow = 33;
inline constexpr int blue = 36;
inline constexpr int gray = 37;

struct CallerText {
  std::string function;  // short name of the calling function
  std::string file;      // last three parts of its source path, ":" and the line
};

using CallerFormatter = CallerText (*)(const std::source_location&);

// The caller formatter every formatter of this package uses.
CallerText callerPrettyfier(const std::source_location& loc);

// The bare function name of a compiler function signature:
// "void a::b::Server::ConnectTunnel(int)" gives "ConnectTunnel".
std::string shortFunctionName(std::string_view signature);

// The last n parts of a slash-separated path, empty parts dropped; the path
// unchanged when n <= 0.
std::string trimPathName(std::string_view path, int n);

// Options of the text line.
struct TextFormat {
  bool ForceColors = false;
  bool DisableTimestamp = false;
  // Empty: RFC 3339 to the second. Otherwise a strftime(3) layout.
  std::string TimestampFormat;
  CallerFormatter CallerPrettyfier = nullptr;
};

class QMXTextFormatter final : public Formatter {
 public:
  QMXTextFormatter(std::string prefix, std::string name, TextFormat format)
      : Prefix(std::move(prefix)), Name(std::move(name)), Format_(std::move(format)) {}
  Result<void> Format(const Entry& entry, std::string& out) const override;

  std::string Prefix;
  std::string Name;
  TextFormat Format_;
};

struct JSONFormat {
  bool DisableTimestamp = false;
  std::string TimestampFormat;
  bool PrettyPrint = false;
  CallerFormatter CallerPrettyfier = nullptr;
};

class QMXJSONFormatter final : public Formatter {
 public:
  QMXJSONFormatter(std::string prefix, std::string name, JSONFormat format)
      : Prefix(std::move(prefix)), Name(std::move(name)), Format_(std::move(format)) {}
  Result<void> Format(const Entry& entry, std::string& out) const override;

  std::string Prefix;
  std::string Name;
  JSONFormat Format_;
};

std::shared_ptr<QMXTextFormatter> getStandardFormatter(std::string prefix, std::string name, bool color,
                                                       bool disableTimestamp, std::string timestampFormat);
std::shared_ptr<QMXJSONFormatter> getJSONFormatter(std::string prefix, std::string name, bool timestamp,
                                                   std::string timestampFormat);

// The entry's time in a layout (empty: RFC 3339 with "Z" for a zero offset),
// in the local zone.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, std::string_view layout);

// The level tag: upper-case name cut to five letters, four for WARN.
std::string_view LevelTag(Level level);

// A JSON string literal in the HTML-safe form (<, >, & as \u003c ...).
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace corelib::log
