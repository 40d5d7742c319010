// The peer table's count of each user's connections, on socket pairs: the
// daemon's end is recorded, as the accept loop records it.
#include "client/daemon/api/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace client::daemon::api {
namespace {

class PeerTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  // A new connection of uid, as the table answers it; its daemon end in *fd.
  ConnectionVerdict Connect(uint32_t uid, int* fd = nullptr) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    if (fd != nullptr) *fd = sv[0];
    return table_.Admit(sv[0], server::Caller{uid, uid, 1}, 2, 3);
  }

  PeerTable table_;
  std::vector<int> fds_;
};

// Each user's connections are bounded, and all users' but root's together;
// a connection gRPC has closed no longer counts, also when another socket
// took its number meanwhile.
TEST_F(PeerTableTest, CountsOpenConnectionsOfEachUserButRoot) {
  int first = -1;
  EXPECT_EQ(Connect(1000, &first), ConnectionVerdict::kKept);
  EXPECT_EQ(Connect(1000), ConnectionVerdict::kKept);
  EXPECT_EQ(Connect(1000), ConnectionVerdict::kUserFull);
  EXPECT_EQ(Connect(2000), ConnectionVerdict::kKept);
  EXPECT_EQ(Connect(3000), ConnectionVerdict::kAllUsersFull);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Connect(0), ConnectionVerdict::kKept) << "root";
  EXPECT_EQ(table_.OpenOf(1000u), 2u);

  // gRPC closed the first, and a socket of nobody's took its number.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::dup2(sv[0], first), first);
  ::close(sv[0]);
  fds_.push_back(sv[1]);
  EXPECT_EQ(Connect(1000), ConnectionVerdict::kKept);
  EXPECT_EQ(table_.OpenOf(1000u), 2u);
  EXPECT_FALSE(table_.Find("fd:" + std::to_string(first)).has_value());
}

}  // namespace
}  // namespace client::daemon::api
