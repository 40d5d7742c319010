// Reading an RFC 3339 date-time, as both the daemon (log windows) and
// kelmarc (their flags) take it.
#pragma once

#include <chrono>
#include <string_view>

#include "corelib/base/err.h"

namespace corelib {

// "2026-03-01T08:15:02.5+02:00" as an instant: upper-case T and Z, a zone
// always, digits past nanoseconds ignored.
Result<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339(std::string_view text);

}  // namespace corelib
