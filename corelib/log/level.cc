/*
 * Converts between level numbers and names through one table, ignoring case when parsing.
 */
#include "corelib/log/level.h"

#include <array>
#include <cctype>
#include <string>

#include "corelib/base/quote.h"

namespace corelib::log {

namespace {
// Indexed by the number of the level, so the order must follow the enum: logLevelWarning is 3 and
// kNames[3] is "warning".
constexpr std::array<std::string_view, kLevelCount> kNames = {
    "panic", "fatal", "error", "warning", "info", "debug", "trace"};
}  // namespace

std::string_view LevelName(Level level) {
  int n = static_cast<int>(level);
  if (n < 0 || n >= kLevelCount) return "unknown";
  return kNames[n];
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An alias that the table does not hold; LevelName still answers "warning".
  if (lower == "warn") return logLevelWarning;
  for (int i = 0; i < kLevelCount; ++i) {
    if (lower == kNames[i]) return static_cast<Level>(i);
  }
  return Fail(Errorf("not a valid log level: {}", Quote(name)));
}

}  // namespace corelib::log
