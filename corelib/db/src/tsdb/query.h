// The query builder handed to point store providers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corelib/base/err.h"
#include "corelib/db/src/tsdb/point.h"
#include "corelib/db/src/tsdb/value.h"

namespace corelib::db::tsdb {

// Which parts of a TimeRange are set: bit 1 start, 2 stop, 4 step.
using QueryType = uint8_t;
inline constexpr QueryType QueryLazy = 0;
inline constexpr QueryType QueryFromStart = 1;
inline constexpr QueryType QueryToEnd = 2;
inline constexpr QueryType QueryRange = 3;
inline constexpr QueryType QueryRangeWithStep = 7;

struct TimeRange {
  TimePoint start{};
  TimePoint stop{};
  std::chrono::nanoseconds step{0};
  QueryType bitmap = QueryLazy;
};

// A tag value is one text or a list of texts.
using TagValue = std::variant<std::string, std::vector<std::string>>;

class Query {
 public:
  Query() = default;

  // value must be a text or a list of texts. A name may occur more than once.
  Result<void> AddTag(std::string name, const Value& value);
  // Removes the first entry with exactly this name.
  Result<void> DeleteTag(std::string_view name);
  // Pairs names[i] with values[i]; stops at the first value of the wrong
  // kind, the pairs before it staying added. Names beyond the values are
  // ignored; fewer names than values is refused before anything is added.
  Result<void> AddTags(const std::vector<std::string>& names, const std::vector<Value>& values);
  // DeleteTag for each name, stopping at the first failure.
  Result<void> DeleteTags(const std::vector<std::string>& names);

  void SetField(std::string name) { field_ = std::move(name); }
  void SetStart(TimePoint t);
  void ResetStart();
  void SetStop(TimePoint t);
  void ResetStop();
  // "<integer><unit>" with unit d, h, m or s; the integer may carry a sign.
  Result<void> SetStep(std::string_view step);
  void ResetStep();
  Result<void> SetRPName(std::string name);
  Result<void> ResetRPName();
  void SetDesc() { desc_ = true; }
  void SetLimit(uint64_t limit) { limit_ = limit; }
  // A negative page is refused and the page kept.
  Result<void> SetPage(int64_t page);

  const std::string& Field() const { return field_; }
  const TimeRange& Range() const { return timeRange_; }
  const std::vector<std::string>& TagNames() const { return tagNames_; }
  const std::vector<TagValue>& TagValues() const { return tagValues_; }
  const std::string& RPName() const { return rpName_; }
  bool Desc() const { return desc_; }
  uint64_t Limit() const { return limit_; }
  int64_t Page() const { return page_; }  // -1: no page

 private:
  std::string field_;
  TimeRange timeRange_;
  std::vector<std::string> tagNames_;
  std::vector<TagValue> tagValues_;
  std::string rpName_;
  bool desc_ = false;
  uint64_t limit_ = 0;
  int64_t page_ = -1;
};

}  // namespace corelib::db::tsdb
