// One data point of a time series.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "corelib/db/src/tsdb/value.h"

namespace corelib::db::tsdb {

using TimePoint = std::chrono::system_clock::time_point;

// Gathers the parts of one data point and renders them as JSON. The inline setters work in any
// order and check nothing. Tags and Fields are sorted maps, so a name occurs at most once in each,
// and iteration goes by name, not by insertion. A tag and a field may share a name.
struct Point {
  std::string Measurement;
  std::map<std::string, std::string> Tags;
  std::map<std::string, Value> Fields;
  // The default is the clock's epoch, so a point whose time was never set can't be told from one
  // set to the epoch.
  TimePoint Timestamp{};
  std::string RPName;  // retention-policy name

  void SetMeasurement(std::string m) { Measurement = std::move(m); }
  void ResetMeasurement() { Measurement.clear(); }
  // Replaces an existing value.
  void AddTag(const std::string& name, std::string value) { Tags[name] = std::move(value); }
  // A missing name is no failure.
  void DeleteTag(const std::string& name) { Tags.erase(name); }
  void AddTags(const std::map<std::string, std::string>& tags);
  void DeleteTags(const std::vector<std::string>& names);
  void AddField(const std::string& name, Value value) { Fields[name] = std::move(value); }
  void DeleteField(const std::string& name) { Fields.erase(name); }
  void AddFields(const std::map<std::string, Value>& fields);
  void DeleteFields(const std::vector<std::string>& names);
  void SetTime(TimePoint t) { Timestamp = t; }
  void ResetTime() { Timestamp = TimePoint{}; }
  void SetRPName(std::string name) { RPName = std::move(name); }
  void ResetRPName() { RPName.clear(); }

  // {"measurement":..,"tags":{..},"fields":{..},"timestamp":"<RFC 3339, UTC>","rpname":..}
  std::string MarshalJSON() const;
};

}  // namespace corelib::db::tsdb
