/*
 * Checks the byte scaling at the edges between units and the unit words for single, plural, zero,
 * negative and unknown inputs. Nothing is set up or shared, so the cases can run in any order.
 */
#include "client/cli/headerless/traffic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace client::cli::headerless {
namespace {

TEST(Traffic, ByteCountsInBinaryUnits) {
  struct Case {
    int64_t bytes;
    std::string want;
  };
  const Case cases[] = {
      {0, "0.00 B"},
      {1, "1.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      // Rounds up in print while the unit stays GB.
      {(int64_t{1} << 40) - 1, "1024.00 GB"},
      {int64_t{1} << 40, "1.00 TB"},
      {int64_t{5} << 50, "5120.00 TB"},
      {-5, "-5.00 B"},
  };
  for (const auto& c : cases) {
    auto [v, unit] = getTrafficLimitWithUnit(c.bytes);
    // Compared as text with two decimals, so the double's exact value does not matter; 5 << 50 is
    // 5 * 1024 TB and stays in TB, the largest unit.
    EXPECT_EQ(fmt::format("{:.2f} {}", v, unit), c.want) << c.bytes;
  }
}

TEST(Traffic, UnitWords) {
  EXPECT_EQ(getTimeUnit(1, AccessTimeUnitMonth), "Month");
  EXPECT_EQ(getTimeUnit(2, AccessTimeUnitMonth), "Months");
  EXPECT_EQ(getTimeUnit(0, AccessTimeUnitYear), "Year");
  EXPECT_EQ(getTimeUnit(5, AccessTimeUnitDay), "Days");
  EXPECT_EQ(getTimeUnit(1, AccessTimeUnitWeek), "Week");
  EXPECT_EQ(getTimeUnit(3, 9), "");
  EXPECT_EQ(getTimeUnit(3, 0), "");
  EXPECT_EQ(getTrafficUnit(AccessTrafficUnitB), "B");
  EXPECT_EQ(getTrafficUnit(AccessTrafficUnitTB), "TB");
  EXPECT_EQ(getTrafficUnit(6), "");
  EXPECT_EQ(periodText(1, AccessTimeUnitMonth), "Month");
  EXPECT_EQ(periodText(0, AccessTimeUnitMonth), "Month");
  EXPECT_EQ(periodText(3, AccessTimeUnitMonth), "3 Months");
  // The word turns plural only from 2 up, while the number is left out only for 0 and 1.
  EXPECT_EQ(periodText(-1, AccessTimeUnitWeek), "-1 Week");
}

}  // namespace
}  // namespace client::cli::headerless
