// Log levels, numbered so that a logger writes an entry when the entry's
// number is at most the logger's level.
#pragma once

#include <string_view>

#include "corelib/base/err.h"

namespace corelib::log {

enum Level : int {
  logLevelPanic = 0,
  logLevelFatal = 1,
  logLevelError = 2,
  logLevelWarning = 3,
  logLevelInfo = 4,
  logLevelDebug = 5,
  logLevelTrace = 6,
};

inline constexpr int kLevelCount = 7;

// "panic" ... "trace"; "unknown" for any other number.
std::string_view LevelName(Level level);

// Accepts the names above and "warn", in any case.
Result<Level> ParseLevel(std::string_view name);

}  // namespace corelib::log
