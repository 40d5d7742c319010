// Runs as root in the sandbox; the callers are unprivileged ids.
#include "client/daemon/server/caller_rights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/lib/testlib.h"

namespace client::daemon::server {
namespace {

constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kShared = 4242;  // a group only the spawned caller has

std::vector<gid_t> Groups() {
  std::vector<gid_t> g(static_cast<size_t>(::getgroups(0, nullptr)));
  g.resize(static_cast<size_t>(::getgroups(static_cast<int>(g.size()), g.data())));
  return g;
}

bool CanOpen(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A folder everyone may enter, holding files with different owners.
class CallerRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    ::chmod(dir_.path().c_str(), 0755);
    Make(secret_, 0600, 0, 0);
    Make(shared_, 0640, 0, kShared);
    Make(public_, 0644, 0, 0);
    ::mkdir(locked_.c_str(), 0755);
    ::mkdir(open_.c_str(), 0777);
    ::chmod(open_.c_str(), 0777);
  }
  static void Make(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  }

  testlib::TempDir dir_;
  std::string secret_ = dir_ / "secret", shared_ = dir_ / "shared", public_ = dir_ / "public";
  std::string locked_ = dir_ / "locked", open_ = dir_ / "open";
};

TEST_F(CallerRightsTest, ReadsAndCreatesOnlyWhatTheCallerMay) {
  const std::vector<gid_t> before = Groups();
  {
    CallerRights as(Caller{kNobodyUid, kNogroup, 0});
    ASSERT_TRUE(as.status().has_value()) << as.status().error().Message();
    EXPECT_FALSE(CanOpen(secret_, O_RDONLY));
    EXPECT_FALSE(CanOpen(shared_, O_RDONLY));  // no pid: only the primary group counts
    EXPECT_TRUE(CanOpen(public_, O_RDONLY));
    EXPECT_FALSE(CanOpen(public_, O_WRONLY));
    EXPECT_FALSE(CanOpen(locked_ + "/new", O_WRONLY | O_CREAT | O_EXCL));
    ASSERT_TRUE(CanOpen(open_ + "/new", O_WRONLY | O_CREAT | O_EXCL));
  }
  struct stat st{};
  ASSERT_EQ(::stat((open_ + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobodyUid);  // created with the caller's ids
  EXPECT_EQ(st.st_gid, kNogroup);
  // Back to the daemon's rights on this thread.
  EXPECT_TRUE(CanOpen(secret_, O_RDONLY));
  EXPECT_TRUE(CanOpen(locked_ + "/mine", O_WRONLY | O_CREAT | O_EXCL));
  EXPECT_EQ(Groups(), before);
}

TEST_F(CallerRightsTest, OtherThreadsKeepTheDaemonsRights) {
  const std::vector<gid_t> before = Groups();

  std::promise<void> switched, checked;
  std::thread caller([&] {
    CallerRights as(Caller{kNobodyUid, kNogroup, 0});
    EXPECT_TRUE(as.status().has_value());
    EXPECT_FALSE(CanOpen(secret_, O_RDONLY));
    switched.set_value();
    checked.get_future().wait();
    EXPECT_FALSE(CanOpen(secret_, O_RDONLY));  // still the caller's after the other thread ran
  });
  switched.get_future().wait();
  EXPECT_TRUE(CanOpen(secret_, O_RDONLY));
  EXPECT_EQ(Groups(), before);
  checked.set_value();
  caller.join();
}

TEST_F(CallerRightsTest, SupplementaryGroupsOfTheCallingProcess) {
  auto proc = testlib::Spawn({"setpriv", "--reuid=65534", "--regid=65534", "--groups=4242", "sleep", "30"});
  // Wait until the child runs as the caller (setpriv has switched).
  Caller c{kNobodyUid, kNogroup, proc->pid()};
  for (int i = 0; i < 200 && CallerGroups(c).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(CallerGroups(c), std::vector<gid_t>{kShared});
  {
    CallerRights as(c);
    ASSERT_TRUE(as.status().has_value());
    EXPECT_TRUE(CanOpen(shared_, O_RDONLY));
    EXPECT_FALSE(CanOpen(secret_, O_RDONLY));
  }
  // A pid whose process has other ids (a reused pid) lends no groups.
  Caller other{1000, 1000, proc->pid()};
  EXPECT_TRUE(CallerGroups(other).empty());
  {
    CallerRights as(other);
    ASSERT_TRUE(as.status().has_value());
    EXPECT_FALSE(CanOpen(shared_, O_RDONLY));
  }
  EXPECT_TRUE(CallerGroups(Caller{kNobodyUid, kNogroup, 999999}).empty());
}

}  // namespace
}  // namespace client::daemon::server
