// The peer table's shut-downs of connections whose answers wait unread, on
// socket pairs: the daemon's end is recorded, the client's end never reads.
#include "client/daemon/api/peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace client::daemon::api {
namespace {

using namespace std::chrono_literals;

struct Pair {
  int daemon = -1, client = -1;
};

class PeerTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const Pair& p : pairs_) {
      ::close(p.daemon);
      ::close(p.client);
    }
  }

  // A connection of uid recorded in the table, with `unread` bytes the
  // client has not read.
  Pair Connect(uint32_t uid, size_t unread) {
    Pair p;
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    p.daemon = sv[0];
    p.client = sv[1];
    pairs_.push_back(p);
    EXPECT_EQ(table_.Admit(p.daemon, PeerCred{1, uid, uid}, 64, 1024), Admission::kAdmitted);
    const std::vector<char> bytes(unread, 'x');
    if (unread > 0) {
      EXPECT_EQ(::send(p.daemon, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(unread));
    }
    return p;
  }

  // Writes to the daemon's end until its send buffer takes no more.
  static void Fill(const Pair& p) {
    const std::vector<char> bytes(4096, 'x');
    while (::send(p.daemon, bytes.data(), bytes.size(), MSG_DONTWAIT) > 0) {
    }
  }

  // What the table answers a new connection of uid.
  Admission AdmitNew(uint32_t uid) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pairs_.push_back({sv[0], sv[1]});
    return table_.Admit(sv[0], PeerCred{1, uid, uid}, 64, 1024);
  }

  // Whether the daemon's end was shut down, as its client sees it.
  static bool ShutDown(const Pair& p) {
    pollfd pfd{p.client, POLLRDHUP, 0};
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLRDHUP) != 0;
  }

  PeerTable table_;
  std::vector<Pair> pairs_;
};

TEST_F(PeerTableTest, UnreadAnswersShutAConnectionDownAfterTheStallAndHoldItsUser) {
  const Pair stalled = Connect(1000, 100);
  const Pair reading = Connect(1000, 0);
  const Pair root = Connect(0, 100);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(table_.ShutDownStalled(t0, 2s, 10s), 0u);
  EXPECT_EQ(table_.ShutDownStalled(t0 + 1s, 2s, 10s), 0u);
  EXPECT_FALSE(ShutDown(stalled));
  // Root's connection is shut down like any other, but root is never held.
  EXPECT_EQ(table_.ShutDownStalled(t0 + 2s, 2s, 10s), 2u);
  EXPECT_TRUE(ShutDown(stalled));
  EXPECT_TRUE(ShutDown(root));
  EXPECT_FALSE(ShutDown(reading));
  EXPECT_EQ(AdmitNew(1000), Admission::kUserHeld);
  EXPECT_EQ(AdmitNew(0), Admission::kAdmitted);
}

TEST_F(PeerTableTest, AUserPastItsThreadsLosesOnlyItsConnectionsWithUnreadAnswers) {
  const Pair unread = Connect(1000, 0);
  const Pair reading = Connect(1000, 0);
  const Pair other = Connect(1001, 0);
  const Pair root = Connect(0, 0);
  for (const Pair& p : {unread, other, root}) Fill(p);
  EXPECT_TRUE(table_.Unread("fd:" + std::to_string(unread.daemon)));
  EXPECT_FALSE(table_.Unread("fd:" + std::to_string(reading.daemon)));
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(table_.ShutDownUnread(0u, now, 10s), 0u);
  EXPECT_EQ(table_.ShutDownUnread(1000u, now, 10s), 1u);
  EXPECT_TRUE(ShutDown(unread));
  EXPECT_FALSE(ShutDown(reading));
  EXPECT_FALSE(ShutDown(other));
  EXPECT_FALSE(ShutDown(root));
  EXPECT_EQ(AdmitNew(1000), Admission::kUserHeld);
  EXPECT_EQ(AdmitNew(1001), Admission::kAdmitted);
}

// A number gRPC closed and another socket took is not the connection that
// was recorded there: it is never shut down for that one's unread answers.
TEST_F(PeerTableTest, ANumberTakenByAnotherSocketIsLeftAlone) {
  const int number = Connect(1000, 100).daemon;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(number);
  ASSERT_EQ(::dup2(sv[0], number), number);
  ::close(sv[0]);
  pairs_.back().daemon = number;
  ::close(pairs_.back().client);
  pairs_.back().client = sv[1];
  ASSERT_EQ(::send(number, "x", 1, 0), 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(table_.ShutDownUnread(1000u, t0, 10s), 0u);
  EXPECT_EQ(table_.ShutDownStalled(t0, 2s, 10s), 0u);
  EXPECT_EQ(table_.ShutDownStalled(t0 + 3s, 2s, 10s), 0u);
  EXPECT_FALSE(ShutDown(pairs_.back()));
}

}  // namespace
}  // namespace client::daemon::api
