/*
 * Checks the query builder through its public getters, without any store. The tables give inputs
 * with the expected value or the exact error text, and each case starts from a fresh Query so that
 * no state carries over. Besides results, the tests check what a refused call leaves behind: the
 * time range bits, the tag vectors and the page. Changing an error message in the builder
 * therefore means changing it here too.
 */
#include "corelib/db/src/tsdb/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corelib::db::tsdb {
namespace {

using ::testing::ElementsAre;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Page starts at -1 rather than 0, because 0 is a page that can be set.
TEST(QueryTest, NewQueryHasNoPageAndNothingSet) {
  Query q;
  EXPECT_EQ(q.Page(), -1);
  EXPECT_EQ(q.Limit(), 0u);
  EXPECT_FALSE(q.Desc());
  EXPECT_EQ(q.Range().bitmap, QueryLazy);
  EXPECT_TRUE(q.TagNames().empty());
}

// Covers each unit, both signs, a missing or unknown unit, bad numbers and the two ways a number
// can be too large.
TEST(QueryTest, SetStep) {
  struct Case {
    std::string text;
    // Decides which branch of the loop runs; err is compared only when this is empty.
    std::optional<nanoseconds> want;  // nullopt: fails with err
    std::string err;
  };
  const std::string unit_err = "not set date unit or wrong date unit format(d/h/m/s)";
  const Case cases[] = {
      {"90m", seconds(5400), ""},
      {"2h", hours(2), ""},
      {"45s", seconds(45), ""},
      {"-1d", -hours(24), ""},
      {"+3d", hours(72), ""},
      {"0s", nanoseconds(0), ""},
      {"2w", std::nullopt, unit_err},
      {"15", std::nullopt, unit_err},
      {"", std::nullopt, unit_err},
      {"xm", std::nullopt, "parsing \"x\": invalid syntax"},
      {"m", std::nullopt, "parsing \"\": invalid syntax"},
      {"1.5h", std::nullopt, "parsing \"1.5\": invalid syntax"},
      {"--1h", std::nullopt, "parsing \"--1\": invalid syntax"},
      {"99999999999999999999s", std::nullopt,
       "parsing \"99999999999999999999\": value out of range"},
      // Fits an integer but not a span of nanoseconds.
      {"106752d", std::nullopt, "step \"106752d\" is out of range"},
      {"-9223372036854775808s", std::nullopt, "step \"-9223372036854775808s\" is out of range"},
  };
  for (const Case& c : cases) {
    // Names the failing text in the output, since all cases share the same assertions.
    SCOPED_TRACE(c.text);
    Query q;
    auto r = q.SetStep(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(q.Range().step, *c.want);
      // Only the step bit is set, as the query has neither start nor stop.
      EXPECT_EQ(q.Range().bitmap, 4);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
      // A failed SetStep must set neither the bit nor the value.
      EXPECT_EQ(q.Range().bitmap, QueryLazy);
      EXPECT_EQ(q.Range().step, nanoseconds(0));
    }
  }
  Query q;
  // 106751 days are about 9.22329e18 ns, just below the int64_t limit of about 9.22337e18; one
  // more day is the failing case in the table.
  ASSERT_TRUE(q.SetStep("106751d").has_value());  // the largest whole number of days
}

// Sets the three parts one after another, then clears them in a different order, to show that each
// call touches its own bit: 1, 3, 7, then 6 after ResetStart, and finally 0.
TEST(QueryTest, TimeRangeBits) {
  Query q;
  TimePoint t1{seconds(10)}, t2{seconds(20)};
  q.SetStart(t1);
  EXPECT_EQ(q.Range().bitmap, QueryFromStart);
  q.SetStop(t2);
  EXPECT_EQ(q.Range().bitmap, QueryRange);
  ASSERT_TRUE(q.SetStep("1s").has_value());
  EXPECT_EQ(q.Range().bitmap, QueryRangeWithStep);
  q.ResetStart();
  // Stop and step remain, 2 | 4 = 6, a combination without a named constant.
  EXPECT_EQ(q.Range().bitmap, QueryToEnd | 4);
  EXPECT_EQ(q.Range().start, TimePoint{});
  EXPECT_EQ(q.Range().stop, t2);
  q.ResetStep();
  q.ResetStop();
  EXPECT_EQ(q.Range().bitmap, QueryLazy);
  EXPECT_EQ(q.Range().step, nanoseconds(0));
}

TEST(QueryTest, Tags) {
  Query q;
  auto r = q.AddTag("n", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tag value only supports 'string' or '[]string' type");
  // One number among the texts refuses the whole list, not just that element.
  EXPECT_FALSE(q.AddTag("n", Value::array({"a", 1})).has_value());
  EXPECT_FALSE(q.AddTag("n", Value::object()).has_value());
  // None of the three refused calls may leave a name or a value behind.
  EXPECT_TRUE(q.TagNames().empty());
  EXPECT_TRUE(q.TagValues().empty());

  ASSERT_TRUE(q.AddTag("a", "1").has_value());
  ASSERT_TRUE(q.AddTag("b", std::vector<std::string>{"x", "y"}).has_value());
  // The repeated name adds a second entry instead of replacing the first, unlike a Point's tags.
  ASSERT_TRUE(q.AddTag("a", "2").has_value());
  EXPECT_THAT(q.TagNames(), ElementsAre("a", "b", "a"));

  ASSERT_TRUE(q.DeleteTag("a").has_value());
  EXPECT_THAT(q.TagNames(), ElementsAre("b", "a"));
  // The values must have moved along with the names: "b" keeps its list, and the remaining "a" is
  // the later one with "2".
  EXPECT_EQ(q.TagValues()[0], TagValue(std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(q.TagValues()[1], TagValue(std::string("2")));

  auto missing = q.DeleteTag("zz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "tag name(zz) do not exist");
}

TEST(QueryTest, AddTagsAndDeleteTags) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<Value> values;
    bool ok;
    std::vector<std::string> after;
  };
  // The third case keeps "a" because its pair was added before the number 2 was met; the last adds
  // nothing, as the sizes are compared first.
  const Case cases[] = {
      {"pairs in order", {"a", "b"}, {"1", "2"}, true, {"a", "b"}},
      {"extra names ignored", {"a", "b", "c"}, {"1", "2"}, true, {"a", "b"}},
      {"stops at a wrong kind", {"a", "b", "c"}, {"1", 2, "3"}, false, {"a"}},
      {"fewer names than values", {"a"}, {"1", "2"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    EXPECT_EQ(q.AddTags(c.names, c.values).has_value(), c.ok);
    EXPECT_EQ(q.TagNames(), c.after);
    // Equal sizes show that the parallel vectors stayed in step on success and failure alike.
    EXPECT_EQ(q.TagValues().size(), c.after.size());
  }

  Query q;
  ASSERT_TRUE(q.AddTags({"a", "b", "c"}, {"1", "2", "3"}).has_value());
  // "a" is gone before "missing" fails, and "b" is never reached, so "b" and "c" remain.
  auto r = q.DeleteTags({"a", "missing", "b"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tag name(missing) do not exist");
  EXPECT_THAT(q.TagNames(), ElementsAre("b", "c"));
}

TEST(QueryTest, PagingAndSettings) {
  Query q;
  auto r = q.SetPage(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the value of page cannot be less than 0");
  EXPECT_EQ(q.Page(), -1);
  ASSERT_TRUE(q.SetPage(3).has_value());
  // The refusal must keep the 3 set before, not fall back to -1.
  EXPECT_FALSE(q.SetPage(-5).has_value());
  EXPECT_EQ(q.Page(), 3);
  ASSERT_TRUE(q.SetPage(0).has_value());
  EXPECT_EQ(q.Page(), 0);

  q.SetLimit(20);
  q.SetDesc();
  q.SetField("Reserved");
  ASSERT_TRUE(q.SetRPName("weekly").has_value());
  EXPECT_EQ(q.Limit(), 20u);
  EXPECT_TRUE(q.Desc());
  EXPECT_EQ(q.Field(), "Reserved");
  EXPECT_EQ(q.RPName(), "weekly");
  ASSERT_TRUE(q.ResetRPName().has_value());
  EXPECT_EQ(q.RPName(), "");
}

}  // namespace
}  // namespace corelib::db::tsdb
