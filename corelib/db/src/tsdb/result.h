// Query results and retention policies with their text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corelib/db/src/tsdb/value.h"

namespace corelib::db::tsdb {

// Milliseconds per second, and the smallest step of a Time.
inline constexpr int64_t second = 1000;
inline constexpr std::chrono::milliseconds minimumTick{1};

// Milliseconds since 1970-01-01 00:00:00 UTC.
struct Time {
  int64_t ms = 0;

  // "1.5, 1970-01-01 00:00:01.5 +0000 UTC": seconds, then the instant in the
  // local time zone.
  std::string String() const;

  bool operator==(const Time&) const = default;
};

using SampleValue = Value;

struct SamplePoint {
  Time Timestamp;
  SampleValue Value;

  // "<value> @[<time>]"
  std::string String() const;
};

struct Samples {
  std::map<std::string, std::string> Tags;
  std::vector<SamplePoint> Values;

  // "\nTags[k: v, k2: v2] =>\n" and the points, one a line.
  std::string String() const;
};

using Matrix = std::map<std::string, Samples>;

struct QueryResult {
  std::map<std::string, Matrix> Results;  // by field name

  // For each field "\nfield: <name>" and its samples, joined by line breaks.
  std::string String() const;
};

using PivotQueryResult = std::vector<std::map<std::string, Value>>;

struct RetentionPolicy {
  std::string Duration;
  std::string ShardGroupDuration;
  std::string Name;
  int64_t Replicas = 0;
  std::string CollName;

  // "rp<name> config data last <duration> on <replicas> replica"
  std::string String() const;
};

}  // namespace corelib::db::tsdb
