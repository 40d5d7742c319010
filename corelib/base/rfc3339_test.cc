/*
 * Feeds one table of texts to the parser and compares either the exact instant or the full error
 * message. The failing rows cover the form, the fraction, the zone, the ranges and trailing text,
 * so a change in the wording or order of the parser's checks shows up here.
 */
#include "corelib/base/rfc3339.h"

#include <string>

#include <gtest/gtest.h>

namespace corelib {
namespace {

TEST(ParseRFC3339, FormsRangesAndTheirErrors) {
  using namespace std::chrono;
  using Time = sys_time<nanoseconds>;
  // 08:00 UTC on 1 March 2026. The two offset rows name this same instant, as 10:00 at +02:00 and
  // 02:30 at -05:30.
  const Time base = sys_days(year{2026} / 3 / 1) + hours(8);
  struct Case {
    const char* text;
    Time want;
    const char* why;  // the failure's reason; empty when it parses
  } cases[] = {
      {"2026-03-01T08:00:00Z", base, ""},
      {"2026-03-01T10:00:00+02:00", base, ""},
      {"2026-03-01T02:30:00-05:30", base, ""},
      {"2026-03-01T08:00:00.5Z", base + milliseconds(500), ""},
      {"2026-03-01T08:00:00.000000001Z", base + nanoseconds(1), ""},
      {"2026-03-01T08:00:00.1234567899Z", base + nanoseconds(123456789), ""},
      {"2024-02-29T00:00:00Z", sys_days(year{2024} / 2 / 29), ""},
      {"2026-03-01", {}, "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2026-03-01 08:00:00Z", {}, "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2026-03-01t08:00:00Z", {}, "not in the form 2006-01-02T15:04:05Z07:00"},
      {"", {}, "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2026-03-01T08:00:00", {}, "missing zone"},
      {"2026-03-01T08:00:00.Z", {}, "empty fraction of a second"},
      {"2026-03-01T08:00:00+0200", {}, "bad zone offset"},
      {"2026-03-01T08:00:00+24:00", {}, "zone offset out of range"},
      {"2026-13-01T08:00:00Z", {}, "date out of range"},
      {"2025-02-29T08:00:00Z", {}, "date out of range"},
      {"2026-03-01T24:00:00Z", {}, "time of day out of range"},
      {"2026-03-01T08:00:60Z", {}, "time of day out of range"},
      {"2026-03-01T08:00:00Zjunk", {}, "extra text after the time"},
  };
  for (const Case& c : cases) {
    auto r = ParseRFC3339(c.text);
    if (*c.why == '\0') {
      // The streamed part is evaluated only when the assertion fails, so r.error() is not called
      // on a good result.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // The texts in the table hold nothing that quoting would escape, so plain double quotes
      // around them match the parser's output.
      EXPECT_EQ(r.error().Message(), "parsing time \"" + std::string(c.text) + "\" as RFC 3339: " + c.why);
    }
  }
}

}  // namespace
}  // namespace corelib
