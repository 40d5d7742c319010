// Units of plan periods and byte counts, shared by "stats" and "show account".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace client::cli::headerless {

// Plan time units of AccessControl.Info.time_unit.
inline constexpr int64_t AccessTimeUnitDay = 1;
inline constexpr int64_t AccessTimeUnitWeek = 2;
inline constexpr int64_t AccessTimeUnitMonth = 3;
inline constexpr int64_t AccessTimeUnitYear = 4;
// Plan traffic units of AccessControl.Info.traffic_unit.
inline constexpr int64_t AccessTrafficUnitB = 1;
inline constexpr int64_t AccessTrafficUnitKB = 2;
inline constexpr int64_t AccessTrafficUnitMB = 3;
inline constexpr int64_t AccessTrafficUnitGB = 4;
inline constexpr int64_t AccessTrafficUnitTB = 5;

// "Day", "Weeks", ...; the empty text for an unknown unit.
std::string getTimeUnit(int64_t num, int64_t unit);
// "B" to "TB"; the empty text for an unknown unit.
std::string getTrafficUnit(int64_t unit);
// The largest binary unit not above the count, and the count in it; counts
// below 1 stay in B.
std::pair<double, std::string> getTrafficLimitWithUnit(int64_t limitBytes);
// A periodic plan's period: "Month", or "3 Months" for more than one.
std::string periodText(int64_t timeNum, int64_t timeUnit);

}  // namespace client::cli::headerless
