/*
 * Turns unit codes into words and byte counts into a scaled number with its unit. periodText
 * builds on getTimeUnit; the other two functions stand alone, and unknown codes give an empty
 * text, not an error.
 */
#include "client/cli/headerless/traffic.h"

#include <fmt/format.h>

namespace client::cli::headerless {

std::string getTimeUnit(int64_t num, int64_t unit) {
  std::string s;
  switch (unit) {
    case AccessTimeUnitDay: s = "Day"; break;
    case AccessTimeUnitWeek: s = "Week"; break;
    case AccessTimeUnitMonth: s = "Month"; break;
    case AccessTimeUnitYear: s = "Year"; break;
    default: return "";
  }
  // Zero and negative numbers keep the singular.
  if (num >= 2) s += "s";
  return s;
}

std::string getTrafficUnit(int64_t unit) {
  switch (unit) {
    case AccessTrafficUnitB: return "B";
    case AccessTrafficUnitKB: return "KB";
    case AccessTrafficUnitMB: return "MB";
    case AccessTrafficUnitGB: return "GB";
    case AccessTrafficUnitTB: return "TB";
    default: return "";
  }
}

std::pair<double, std::string> getTrafficLimitWithUnit(int64_t limitBytes) {
  static constexpr std::pair<int64_t, const char*> kSizes[] = {
      {int64_t{1} << 40, "TB"}, {int64_t{1} << 30, "GB"}, {int64_t{1} << 20, "MB"}, {1024, "KB"}, {1, "B"}};
  if (limitBytes < 1) return {static_cast<double>(limitBytes), "B"};
  // Sizes run from largest to smallest, so the first that fits is the largest: 1536 passes TB, GB
  // and MB and stops at 1024, giving 1.5 KB.
  for (const auto& [size, name] : kSizes) {
    if (size <= limitBytes) return {static_cast<double>(limitBytes) / static_cast<double>(size), name};
  }
  return {static_cast<double>(limitBytes), "B"};
}

std::string periodText(int64_t timeNum, int64_t timeUnit) {
  std::string unit = getTimeUnit(timeNum, timeUnit);
  if (timeNum != 0 && timeNum != 1) return fmt::format("{} {}", timeNum, unit);
  return unit;
}

}  // namespace client::cli::headerless
