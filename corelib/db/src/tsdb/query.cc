/*
 * Builds a point query step by step, checking each part as it is set. Tags live in two parallel
 * vectors, where index i of one belongs to index i of the other. The time range carries a bitmap
 * beside its values, and each setter and resetter changes both together, so a zero value can be
 * told from an unset one. A refused single setting leaves the query as it was, but the bulk tag
 * calls keep what they did before the failure.
 */
#include "corelib/db/src/tsdb/query.h"

#include <charconv>
#include <limits>
#include <optional>

#include "corelib/base/quote.h"

namespace corelib::db::tsdb {

namespace {

// Yields nullopt for a value of another kind, and for a list as soon as one element is not a
// string. An empty list passes and gives an empty list of texts.
std::optional<TagValue> ToTagValue(const Value& v) {
  if (v.is_string()) return TagValue(v.get<std::string>());
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Value& e : v) {
    if (!e.is_string()) return std::nullopt;
    list.push_back(e.get<std::string>());
  }
  return TagValue(std::move(list));
}

// A signed decimal integer, whole text, as the step count.
Result<int64_t> ParseInt(std::string_view s) {
  // The sign is stripped by hand because from_chars into an unsigned type takes none. A second
  // sign, as in "--1", then stops the parse at its first character and is a syntax error.
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return Errorf("parsing {}: invalid syntax", Quote(s)); };
  if (digits.empty()) return Fail(syntax());
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // On overflow from_chars still moves ptr past all the digits, so testing ptr first reports
  // trailing junk as a syntax error even when the number is also too large.
  if (ptr != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail(syntax());
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without.
  if (ec == std::errc::result_out_of_range || mag > kMax + (neg ? 1 : 0)) {
    return Fail(Errorf("parsing {}: value out of range", Quote(s)));
  }
  // Negating in unsigned arithmetic avoids signed overflow for the smallest int64_t, whose
  // magnitude has no positive counterpart.
  if (neg) return static_cast<int64_t>(0 - mag);
  return static_cast<int64_t>(mag);
}

}  // namespace

Result<void> Query::AddTag(std::string name, const Value& value) {
  // Converted before either vector is touched, so a refused value can't leave a name without its
  // value.
  std::optional<TagValue> tv = ToTagValue(value);
  if (!tv) return Fail(Err("tag value only supports 'string' or '[]string' type"));
  tagNames_.push_back(std::move(name));
  tagValues_.push_back(std::move(*tv));
  return Ok();
}

Result<void> Query::DeleteTag(std::string_view name) {
  for (size_t i = 0; i < tagNames_.size(); ++i) {
    if (tagNames_[i] == name) {
      // Both vectors lose the same index; erasing from one alone would shift later names onto the
      // wrong values.
      tagNames_.erase(tagNames_.begin() + static_cast<std::ptrdiff_t>(i));
      tagValues_.erase(tagValues_.begin() + static_cast<std::ptrdiff_t>(i));
      return Ok();
    }
  }
  return Fail(Errorf("tag name({}) do not exist", name));
}

Result<void> Query::AddTags(const std::vector<std::string>& names,
                            const std::vector<Value>& values) {
  if (names.size() < values.size()) {
    return Fail(Errorf("{} tag names for {} tag values", names.size(), values.size()));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto r = AddTag(names[i], values[i]); !r.has_value()) return r;
  }
  return Ok();
}

Result<void> Query::DeleteTags(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // Names deleted before the failing one stay deleted.
    if (auto r = DeleteTag(n); !r.has_value()) return r;
  }
  return Ok();
}

void Query::SetStart(TimePoint t) {
  timeRange_.start = t;
  timeRange_.bitmap |= QueryFromStart;
}

void Query::ResetStart() {
  timeRange_.start = TimePoint{};
  // The ~ operator promotes to int, so the result is cast back to the 8-bit type.
  timeRange_.bitmap &= static_cast<QueryType>(~QueryFromStart);
}

void Query::SetStop(TimePoint t) {
  timeRange_.stop = t;
  timeRange_.bitmap |= QueryToEnd;
}

void Query::ResetStop() {
  timeRange_.stop = TimePoint{};
  timeRange_.bitmap &= static_cast<QueryType>(~QueryToEnd);
}

Result<void> Query::SetStep(std::string_view step) {
  // The unit is the last byte; an empty text has none.
  if (step.empty()) return Fail(Err("not set date unit or wrong date unit format(d/h/m/s)"));
  int64_t unit_seconds = 0;
  switch (step.back()) {
    case 'd': unit_seconds = 86'400; break;
    case 'h': unit_seconds = 3'600; break;
    case 'm': unit_seconds = 60; break;
    case 's': unit_seconds = 1; break;
    default:
      return Fail(Err("not set date unit or wrong date unit format(d/h/m/s)"));
  }
  // For "m" the number part is empty, which ParseInt refuses as a syntax error.
  auto n = ParseInt(step.substr(0, step.size() - 1));
  if (!n.has_value()) return Fail(n.error());
  int64_t ns = 0;
  // Checked because nanoseconds in 64 bits span only about 292 years: 106751d fits, 106752d does
  // not.
  if (__builtin_mul_overflow(*n, unit_seconds * 1'000'000'000, &ns)) {
    return Fail(Errorf("step {} is out of range", Quote(step)));
  }
  timeRange_.step = std::chrono::nanoseconds(ns);
  // Bit 4 has no constant of its own; with start and stop also set the bitmap is 7,
  // QueryRangeWithStep.
  timeRange_.bitmap |= 4;
  return Ok();
}

void Query::ResetStep() {
  timeRange_.step = std::chrono::nanoseconds(0);
  timeRange_.bitmap &= static_cast<QueryType>(~4);
}

Result<void> Query::SetRPName(std::string name) {
  rpName_ = std::move(name);
  return Ok();
}

Result<void> Query::ResetRPName() {
  rpName_.clear();
  return Ok();
}

Result<void> Query::SetPage(int64_t page) {
  if (page < 0) return Fail(Err("the value of page cannot be less than 0"));
  page_ = page;
  return Ok();
}

}  // namespace corelib::db::tsdb
