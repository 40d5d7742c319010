/*
 * Pins the exact text of times, samples, query results, values, retention policies and a point's
 * JSON. Tests that print a time in the local zone use a fixture that sets TZ for the process and
 * puts the old setting back afterwards. The others use plain TEST, as their output does not depend
 * on the zone. The expected strings are compared whole, so separators and line breaks count.
 */
#include "corelib/db/src/tsdb/result.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "corelib/db/src/tsdb/point.h"

namespace corelib::db::tsdb {
namespace {

// Text forms print the local zone; pin it for the test's lifetime.
class ResultTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the following setenv may invalidate the pointer getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library reread TZ; localtime_r is not required to do so itself.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings, so a variable that was absent is
    // removed rather than set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was not set before the test.
  std::optional<std::string> old_;
};

TEST_F(ResultTextTest, Time) {
  struct Case {
    int64_t ms;
    std::string want;
  };
  // The cases cover no fraction, trimmed zeros, leading zeros in the fraction, a time before 1970
  // and a large present-day value.
  const Case cases[] = {
      {1500, "1.5, 1970-01-01 00:00:01.5 +0000 UTC"},
      {0, "0, 1970-01-01 00:00:00 +0000 UTC"},
      {1000, "1, 1970-01-01 00:00:01 +0000 UTC"},
      {1001, "1.001, 1970-01-01 00:00:01.001 +0000 UTC"},
      {1720, "1.72, 1970-01-01 00:00:01.72 +0000 UTC"},
      {-1500, "-1.5, 1969-12-31 23:59:58.5 +0000 UTC"},
      {1700000000123, "1700000000.123, 2023-11-14 22:13:20.123 +0000 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(Time{c.ms}.String(), c.want);
}

TEST_F(ResultTextTest, TimeInAnotherZone) {
  // In a POSIX zone string the sign is reversed, so CET-1 lies one hour east of UTC. The rules
  // after it start summer time on the last Sunday of March and end it on the last Sunday of
  // October. TearDown undoes this setting as well.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(Time{1500}.String(), "1.5, 1970-01-01 01:00:01.5 +0100 CET");
  // 09:46:40 UTC in July falls in summer time, hence two hours ahead and CEST; the line above
  // shows the winter offset.
  EXPECT_EQ(Time{1720000000000}.String(), "1720000000, 2024-07-03 11:46:40 +0200 CEST");
}

TEST_F(ResultTextTest, SamplesAndQueryResult) {
  SamplePoint p{Time{1500}, Value(3)};
  EXPECT_EQ(p.String(), "3 @[1.5, 1970-01-01 00:00:01.5 +0000 UTC]");

  // host is given first but dc is printed first, as the map sorts its keys.
  Samples s{{{"host", "a"}, {"dc", "x"}},
            {{Time{1000}, Value("up")}, {Time{2000}, Value(0.25)}}};
  EXPECT_EQ(s.String(),
            "\nTags[dc: x, host: a] =>\n"
            "up @[1, 1970-01-01 00:00:01 +0000 UTC]\n"
            "0.25 @[2, 1970-01-01 00:00:02 +0000 UTC]");
  EXPECT_EQ(Samples{}.String(), "\nTags[] =>\n");

  QueryResult r;
  r.Results["cpu"]["k1"] = Samples{{{"h", "1"}}, {{Time{0}, Value(true)}}};
  // A group without points still prints its tag line, whose trailing line break adds to the
  // separators before "field: mem".
  r.Results["cpu"]["k2"] = Samples{{{"h", "2"}}, {}};
  r.Results["mem"]["k"] = Samples{{}, {{Time{0}, Value(nullptr)}}};
  EXPECT_EQ(r.String(),
            "\nfield: cpu"
            "\nTags[h: 1] =>\ntrue @[0, 1970-01-01 00:00:00 +0000 UTC]\n"
            "\nTags[h: 2] =>\n"
            "\n"
            "\nfield: mem"
            "\nTags[] =>\n<nil> @[0, 1970-01-01 00:00:00 +0000 UTC]");
  // No fields gives an empty text, not even a line break.
  EXPECT_EQ(QueryResult{}.String(), "");
}

TEST(ResultTest, ValueText) {
  struct Case {
    Value v;
    std::string want;
  };
  // The floating-point cases sit on both sides of the change to exponent form: 123456 and 0.0001
  // stay plain, 1e6 and 0.00001 do not. Strings print without quotes or escapes, and object keys
  // come out sorted.
  const Case cases[] = {
      {Value("text \"q\""), "text \"q\""},
      {Value(-7), "-7"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(100.0), "100"},
      {Value(123456.0), "123456"},
      {Value(1e6), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1e100), "1e+100"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(false), "false"},
      {Value(nullptr), "<nil>"},
      {Value::array({"a", 1, Value::array({true})}), "[a 1 [true]]"},
      {Value::object({{"b", 2}, {"a", "x"}}), "map[a:x b:2]"},
  };
  // On a mismatch the value is shown as JSON, which tells apart kinds that look alike as text.
  for (const Case& c : cases) EXPECT_EQ(ValueText(c.v), c.want) << c.v.dump();
}

TEST(ResultTest, RetentionPolicyText) {
  RetentionPolicy rp{"7d", "1d", "weekly", 1, "coll"};
  EXPECT_EQ(rp.String(), "rpweekly config data last 7d on 1 replica");
}

TEST(PointTest, EditsAndJSON) {
  Point p;
  p.SetMeasurement("api");
  p.AddTags({{"ApiName", "Login"}, {"Account", "a"}});
  p.AddTag("Account", "b");  // replaces
  p.DeleteTag("missing");
  p.AddFields({{"Success", "true"}, {"n", 2}});
  p.DeleteFields({"n"});
  // 1500 ms after the epoch, expected as 01.5 with a Z; no fixture is needed because this form is
  // in UTC.
  p.SetTime(TimePoint{std::chrono::milliseconds(1500)});
  p.SetRPName("weekly");
  EXPECT_EQ(p.MarshalJSON(),
            R"({"measurement":"api","tags":{"Account":"b","ApiName":"Login"},)"
            R"("fields":{"Success":"true"},"timestamp":"1970-01-01T00:00:01.5Z","rpname":"weekly"})");

  p.ResetMeasurement();
  p.ResetRPName();
  p.ResetTime();
  p.DeleteTags({"Account", "ApiName"});
  p.DeleteField("Success");
  // Cleared parts stay in the JSON as empty values, and a reset time prints as the epoch.
  EXPECT_EQ(p.MarshalJSON(),
            R"({"measurement":"","tags":{},"fields":{},"timestamp":"1970-01-01T00:00:00Z","rpname":""})");
}

}  // namespace
}  // namespace corelib::db::tsdb
