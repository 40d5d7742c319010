#include "client/daemon/api/log_budget.h"

#include <gtest/gtest.h>

namespace client::daemon::api {
namespace {

using namespace std::chrono_literals;
using Left = std::vector<std::pair<LogBudget::User, size_t>>;

// A burst up to the bucket passes whole; past it lines are left out and
// counted, and the bucket refills at the sustained rate. Root is never
// bounded, and each user (a caller without identity too) has a bucket of
// its own.
TEST(LogBudget, ABurstPassesWholeAndOnlyASustainedFloodIsCut) {
  LogBudget b(8, 4);
  const auto t0 = LogBudget::Clock::time_point{} + 100s;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.Take(1000, 2, t0)) << i;
  EXPECT_FALSE(b.Take(1000, 2, t0 + 100ms));
  EXPECT_FALSE(b.Take(1000, 2, t0 + 200ms));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(b.Take(0, 2, t0)) << "root";
  EXPECT_TRUE(b.Take(2000, 8, t0));
  EXPECT_FALSE(b.Take(std::nullopt, 10, t0));
  EXPECT_TRUE(b.Take(std::nullopt, 2, t0));

  EXPECT_EQ(b.LeftOut(t0 + 300ms), (Left{{std::nullopt, 10}, {1000, 4}}));
  EXPECT_TRUE(b.LeftOut(t0 + 400ms).empty()) << "reported twice";
  // Half a second refills two lines: one call, not two.
  EXPECT_TRUE(b.Take(1000, 2, t0 + 800ms));
  EXPECT_FALSE(b.Take(1000, 2, t0 + 800ms));
  // A quiet user's bucket is full again, and forgotten.
  EXPECT_EQ(b.LeftOut(t0 + 10s), (Left{{1000, 2}}));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.Take(1000, 2, t0 + 10s)) << i;
}

}  // namespace
}  // namespace client::daemon::api
