// The peer table's count of each user's connections and the budget they
// share.
#include "client/daemon/api/peer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace client::daemon::api {
namespace {

// Each user's connections are bounded, and all users' but root's together;
// a connection that has gone no longer counts. A user's connections share
// one budget, under the one of all users; root's is its own.
TEST(PeerTable, CountsConnectionsAndSharesBudgetsPerUser) {
  PeerTable table(100, 150);
  std::vector<std::shared_ptr<Peer>> open;
  auto connect = [&](uint32_t uid) {
    auto r = table.Admit(server::Caller{uid, uid, 1}, 2, 3);
    if (auto* v = std::get_if<ConnectionVerdict>(&r)) return *v;
    open.push_back(std::get<std::shared_ptr<Peer>>(r));
    return ConnectionVerdict::kKept;
  };
  EXPECT_EQ(connect(1000), ConnectionVerdict::kKept);
  EXPECT_EQ(connect(1000), ConnectionVerdict::kKept);
  EXPECT_EQ(connect(1000), ConnectionVerdict::kUserFull);
  EXPECT_EQ(connect(2000), ConnectionVerdict::kKept);
  EXPECT_EQ(connect(3000), ConnectionVerdict::kAllUsersFull);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(connect(0), ConnectionVerdict::kKept) << "root";
  EXPECT_EQ(table.OpenOf(1000u), 2u);
  EXPECT_EQ(table.OpenOf(3000u), 0u);

  EXPECT_EQ(open[0]->budget, open[1]->budget) << "one user's connections do not share a budget";
  EXPECT_NE(open[0]->budget, open[2]->budget);
  open[0]->budget->Charge(90);
  EXPECT_FALSE(open[2]->budget->Over());
  open[2]->budget->Charge(70);
  EXPECT_TRUE(open[2]->budget->Over()) << "all users together past their budget";
  open[3]->budget->Charge(size_t{1} << 40);
  EXPECT_FALSE(open[3]->budget->Over()) << "root's connections were bounded";
  open[0]->budget->Release(90);
  open[2]->budget->Release(70);

  open.erase(open.begin());
  EXPECT_EQ(table.OpenOf(1000u), 1u);
  EXPECT_EQ(connect(1000), ConnectionVerdict::kKept);
}

}  // namespace
}  // namespace client::daemon::api
