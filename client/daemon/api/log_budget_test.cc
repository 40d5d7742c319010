#include "client/daemon/api/log_budget.h"

#include <gtest/gtest.h>

namespace client::daemon::api {
namespace {

using namespace std::chrono_literals;
using Left = std::vector<std::pair<LogBudget::User, size_t>>;

// One user's second: calls until the bound are written, the rest are left
// out and reported once, when the next line after that second is written,
// whoever writes it. Root and other users are not held back meanwhile.
TEST(LogBudget, BoundsEachUsersSecondAndReportsWhatWasLeftOut) {
  LogBudget b(4);
  const auto t0 = LogBudget::Clock::time_point{} + 100s;
  EXPECT_TRUE(b.Take(1000, 2, t0).write);
  EXPECT_TRUE(b.Take(1000, 2, t0 + 100ms).write);
  EXPECT_FALSE(b.Take(1000, 2, t0 + 200ms).write);
  EXPECT_FALSE(b.Take(1000, 2, t0 + 300ms).write);
  EXPECT_TRUE(b.Take(0, 2, t0 + 400ms).write);  // root
  EXPECT_TRUE(b.Take(2000, 2, t0 + 500ms).write);
  EXPECT_FALSE(b.Take(std::nullopt, 6, t0 + 500ms).write);  // no identity: a user of its own
  EXPECT_TRUE(b.Take(std::nullopt, 2, t0 + 600ms).write);

  LogBudget::Verdict next = b.Take(0, 2, t0 + 1100ms);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.leftOut, (Left{{1000, 4}}));
  EXPECT_TRUE(b.Take(0, 2, t0 + 1200ms).leftOut.empty()) << "reported twice";
  next = b.Take(1000, 2, t0 + 1600ms);
  EXPECT_TRUE(next.write) << "a new second for the user";
  EXPECT_EQ(next.leftOut, (Left{{std::nullopt, 6}}));
}

}  // namespace
}  // namespace client::daemon::api
