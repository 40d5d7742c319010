/*
 * Turns query results and retention policies into text. The forms nest: a query result calls its
 * samples, these call their points, and a point joins its value's text with its time's text. Since
 * the time is printed in the process's local zone, the same result can read differently under
 * another TZ setting. Tags, fields and sample groups come out in key order, because they are kept
 * in std::map.
 */
#include "corelib/db/src/tsdb/result.h"

#include <charconv>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace corelib::db::tsdb {

std::string Time::String() const {
  char buf[64];
  double secs_f = static_cast<double>(ms) / static_cast<double>(second);
  // With no precision given, to_chars writes the shortest digits that read back as the same
  // double, so 1500 ms gives "1.5" and 1000 ms gives "1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs_f, std::chars_format::fixed);
  std::string s(buf, end);

  int64_t secs = ms / second;
  int64_t frac = ms % second;
  // Division truncates toward zero, so times before 1970 need a borrow: -1500 ms gives -1 and
  // -500, corrected to -2 and 500, which prints as 23:59:58.5.
  if (frac < 0) {
    frac += second;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  s += fmt::format(", {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to three digits before trimming keeps leading zeros: 1 ms becomes "001", while 720
    // ms becomes "72". As frac is not 0, the trimming stops at a nonzero digit.
    std::string f = fmt::format("{:03d}", frac);
    while (f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // Seconds to whole minutes; the sign was taken first, so -12600 prints as -0330.
  off = std::labs(off) / 60;
  s += fmt::format(" {}{:02d}{:02d} {}", sign, off / 60, off % 60, tm.tm_zone ? tm.tm_zone : "");
  return s;
}

std::string SamplePoint::String() const {
  return fmt::format("{} @[{}]", ValueText(Value), Timestamp.String());
}

std::string Samples::String() const {
  std::string tags;
  for (const auto& [k, v] : Tags) {
    // Works as a first-pair test even for an empty key, since each pair adds at least ": ".
    if (!tags.empty()) tags += ", ";
    tags += k;
    tags += ": ";
    tags += v;
  }
  std::string points;
  for (size_t i = 0; i < Values.size(); ++i) {
    if (i) points += '\n';
    points += Values[i].String();
  }
  return fmt::format("\nTags[{}] =>\n{}", tags, points);
}

std::string QueryResult::String() const {
  std::string out;
  bool first = true;
  for (const auto& [field, matrix] : Results) {
    if (!first) out += '\n';
    first = false;
    out += "\nfield: ";
    out += field;
    bool first_samples = true;
    // The map key is not printed; a group is identified by its tags alone. Each group's text
    // starts with a line break of its own, so the separator leaves a blank line between groups
    // whose text doesn't already end in one.
    for (const auto& [key, samples] : matrix) {
      if (!first_samples) out += '\n';
      first_samples = false;
      out += samples.String();
    }
  }
  return out;
}

std::string RetentionPolicy::String() const {
  return fmt::format("rp{} config data last {} on {} replica", Name, Duration, Replicas);
}

}  // namespace corelib::db::tsdb
