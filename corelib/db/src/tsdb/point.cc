/*
 * Applies tag and field changes in bulk through the single-item methods, and renders a point as
 * compact JSON. MarshalJSON uses an ordered document, so its top-level keys come out in the order
 * they are assigned.
 */
#include "corelib/db/src/tsdb/point.h"

#include <ctime>

#include <fmt/format.h>

namespace corelib::db::tsdb {

void Point::AddTags(const std::map<std::string, std::string>& tags) {
  for (const auto& [k, v] : tags) AddTag(k, v);
}

void Point::DeleteTags(const std::vector<std::string>& names) {
  for (const auto& n : names) DeleteTag(n);
}

void Point::AddFields(const std::map<std::string, Value>& fields) {
  for (const auto& [k, v] : fields) AddField(k, v);
}

void Point::DeleteFields(const std::vector<std::string>& names) {
  for (const auto& n : names) DeleteField(n);
}

namespace {

// 2006-01-02T15:04:05.999999999Z: fraction only when not zero, trailing zeros dropped.
std::string RFC3339UTC(TimePoint t) {
  using namespace std::chrono;
  // The arithmetic below takes one tick as one nanosecond.
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives 0 and -1,
  // corrected to second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding keeps the place value: 5000000 becomes "005000000", then "005".
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  return s + "Z";
}

}  // namespace

std::string Point::MarshalJSON() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["measurement"] = Measurement;
  doc["tags"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : Tags) doc["tags"][k] = v;
  doc["fields"] = nlohmann::ordered_json::object();
  // Going through text converts the value to the ordered type. Invalid UTF-8 is replaced instead
  // of throwing, and NaN becomes null.
  for (const auto& [k, v] : Fields) doc["fields"][k] = nlohmann::ordered_json::parse(
        v.dump(-1, ' ', false, Value::error_handler_t::replace));
  doc["timestamp"] = RFC3339UTC(Timestamp);
  doc["rpname"] = RPName;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corelib::db::tsdb
