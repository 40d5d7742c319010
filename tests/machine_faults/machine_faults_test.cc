// The real daemon and kelmarc on a machine that fails under them, with the
// development manager: a configuration folder that is full or read-only, a
// log folder without a free inode, a manager link cut in the middle of a
// download. Each fault passes again, and the user finds things as left.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lib/daemon_rig.h"
#include "tests/lib/h2_frames.h"
#include "tests/lib/manager_relay.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace fs = std::filesystem;
namespace dm = tools::devmanager;
namespace h2 = testlib::h2;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kConfDir = "/etc/kelm/client";
const std::string kConf = kConfDir + "/client.conf";
const std::string kLogDir = "/var/log/kelm/client/daemon";
const std::string kRuntimeLog = kLogDir + "/zezed_runtime.log";
const std::string kFailed = "failed to execute root command: ";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Fills the file system under `dir` with one file, until it takes no more.
void FillBytes(const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  const std::string block(4096, 'f');
  for (int i = 0; i < 1 << 16 && f.write(block.data(), block.size()) && f.flush(); ++i) {
  }
}

// Creates empty files in `dir` until the file system has no inode left.
int FillInodes(const std::string& dir) {
  fs::create_directories(dir);
  int n = 0;
  for (; n < 100000; ++n) {
    std::ofstream f(dir + "/" + std::to_string(n));
    if (!f) break;
  }
  return n;
}

// Waits up to `limit` for `pred`.
template <typename Pred>
bool Until(Pred pred, std::chrono::seconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    if (pred()) return true;
  }
  return pred();
}

class MachineFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, testlib::AliceStateYAML("127.0.0.1"), &managerAddr_));
  }
  void TearDown() override {
    StopDaemon();
    relay_.reset();
    m_.Stop();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  void Mount(const std::string& path, const std::string& options) {
    fs::create_directories(path);
    ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()), 0) << path << ": " << std::strerror(errno);
    mounts_.push_back(path);
  }
  void Remount(const std::string& path, bool readOnly) {
    ASSERT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr), 0)
        << std::strerror(errno);
  }

  void StartDaemon() {
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
  }
  void StopDaemon() {
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0) << testlib::ReadFile(dir_ / "daemon.out");
    }
    daemon_ = -1;
  }

  // kelmarc as root, with the password for a sign-in in its environment.
  testlib::CommandResult Kelmarc(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "KELM_CLI_PASSWORD=alice-pw", KELMARC_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testlib::Exec(argv);
  }
  void SignIn(const std::string& managerAddr) {
    auto set = Kelmarc({"set", "config", "-m", managerAddr});
    ASSERT_EQ(set.status, 0) << set.output;
    auto login = Kelmarc({"login", "username", "-u", "alice"});
    ASSERT_EQ(login.output, "Login successful!\n");
  }
  std::string ShowConfig() {
    auto r = Kelmarc({"show", "config"});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  dm::Manager m_;
  std::string managerAddr_;
  std::unique_ptr<testlib::ManagerRelay> relay_;
  testlib::TempDir dir_;
  pid_t daemon_ = -1;
  std::vector<std::string> mounts_;
};

// A selection, a token refresh and a sign-out that the file could not take
// (full, then read-only) are written once it can take them again, without
// any further step of the user's; a restart then finds the state the user
// left: the network chosen, the session with its refreshed tokens, and
// later signed out.
TEST_F(MachineFaults, ChangesTheFileCouldNotTakeLandOnceTheFaultPasses) {
  ASSERT_NO_FATAL_FAILURE(Mount(kConfDir, "size=64k,mode=0700"));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(SignIn(managerAddr_));
  EXPECT_NE(ShowConfig().find("Network: <Not Selected>\n"), std::string::npos);

  // Full: a selection, and a refresh of the expired access token.
  const std::string before = testlib::ReadFile(kConf);
  FillBytes(kConfDir + "/filler");
  auto select = Kelmarc({"set", "config", "-n", "office"});
  EXPECT_EQ(select.status, 0) << select.output;
  m_.ExpireAllAccessTokens();
  const size_t refreshes = m_.Requests("AuthRefreshToken").size();
  const std::string shown = ShowConfig();
  EXPECT_NE(shown.find("Network: office\n"), std::string::npos) << shown;
  EXPECT_EQ(m_.Requests("AuthRefreshToken").size(), refreshes + 1) << "no refresh took place";
  EXPECT_EQ(testlib::ReadFile(kConf), before) << "the file changed under the fault";

  fs::remove(kConfDir + "/filler");
  EXPECT_TRUE(Until([&] { return testlib::ReadFile(kConf) != before; }, 45s))
      << "the changes were never written once the fault passed";
  EXPECT_NE(testlib::ReadFile(kConf).find("network: office"), std::string::npos) << testlib::ReadFile(kConf);

  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::string resumed = ShowConfig();
  EXPECT_NE(resumed.find("Username: alice\n"), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("Network: office\n"), std::string::npos) << resumed;

  // Read-only: a sign-out, then the fault gone and a restart right away.
  const std::string signedIn = testlib::ReadFile(kConf);
  ASSERT_NO_FATAL_FAILURE(Remount(kConfDir, true));
  auto logout = Kelmarc({"logout"});
  EXPECT_EQ(logout.status, 0) << logout.output;
  EXPECT_EQ(testlib::ReadFile(kConf), signedIn);
  ASSERT_NO_FATAL_FAILURE(Remount(kConfDir, false));
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  EXPECT_NE(testlib::ReadFile(kConf), signedIn) << "the sign-out was never written";
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_NE(ShowConfig().find("Username: <Logged Out>\n"), std::string::npos);

  // One warning per fault, and a line for each save that landed after one.
  const std::string log = testlib::ReadFile(kRuntimeLog);
  EXPECT_EQ(Count(log, "Failed to save manager history"), 2u) << log;
  EXPECT_EQ(Count(log, "again, with the changes an earlier save could not write"), 2u) << log;
}

// A log folder with no free inode: the rotation that cannot make a fresh
// live file renames nothing more over the next 100 entries; with room again
// the live file comes back, every copy is at its number, and a feedback's
// log collection finds them all.
TEST_F(MachineFaults, LogFolderWithoutInodesKeepsItsCopiesInPlace) {
  ASSERT_NO_FATAL_FAILURE(Mount("/var/log/kelm", "nr_inodes=256,size=64m,mode=0755"));
  fs::create_directories(kLogDir);
  const std::string now = testlib::Rfc3339(std::chrono::system_clock::now());
  {
    // The live file close to its limit, with lines older than the window.
    std::ofstream live(kRuntimeLog, std::ios::binary);
    const std::string old = "[zezed][INFO ][2020-01-01T00:00:00Z]: an old line of the earlier run \n";
    for (size_t n = 0; n + old.size() <= 10485760 - 16384; n += old.size()) live << old;
  }
  for (int k = 0; k < 3; ++k) {
    std::ofstream(kRuntimeLog + ".rotated-" + std::to_string(k))
        << "[zezed][INFO ][" << now << "]: marker of copy " << k << " \n";
  }
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(SignIn(managerAddr_));
  ASSERT_TRUE(fs::exists(kRuntimeLog));
  ASSERT_GT(FillInodes("/var/log/kelm/fill"), 0);

  // Entries of the runtime log until the rotation is due, then 100 more.
  auto entry = [&] { return Kelmarc({"set", "config", "-m", managerAddr_}).status == 0; };
  int calls = 0;
  while (fs::exists(kRuntimeLog) && calls < 1000 && entry()) ++calls;
  ASSERT_FALSE(fs::exists(kRuntimeLog)) << "no rotation after " << calls << " entries";
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(entry());
  auto copies = [&] {
    std::string out;
    for (int k = 0; k < 100; ++k) {
      if (fs::exists(kRuntimeLog + ".rotated-" + std::to_string(k))) out += std::to_string(k) + " ";
    }
    return out;
  };
  EXPECT_EQ(copies(), "0 1 2 3 ");
  for (int k = 0; k < 3; ++k) {
    EXPECT_NE(testlib::ReadFile(kRuntimeLog + ".rotated-" + std::to_string(k + 1)).find("marker of copy " +
                                                                                        std::to_string(k)),
              std::string::npos);
  }
  EXPECT_LE(Count(testlib::ReadFile(dir_ / "daemon.out"), "Failed to fire hook"), 1u);

  fs::remove_all("/var/log/kelm/fill");
  ASSERT_TRUE(entry());
  EXPECT_TRUE(fs::exists(kRuntimeLog));
  EXPECT_EQ(copies(), "0 1 2 3 ");
  EXPECT_NE(testlib::ReadFile(kRuntimeLog).find("Manager address set to"), std::string::npos);

  const auto t = std::chrono::system_clock::now();
  auto fb = Kelmarc({"feedback", "submit", "-t", "bug", "-c", "logs", "--with-log", "--log-start",
                     testlib::Rfc3339(t - 10min), "--log-end", testlib::Rfc3339(t + 10min)});
  ASSERT_EQ(fb.status, 0) << fb.output;
  const auto create = m_.Requests("CreateFeedback");
  ASSERT_EQ(create.size(), 1u);
  const auto& req = dynamic_cast<const dm::pb::Feedback::CreateReq&>(*create[0].message);
  ASSERT_EQ(req.log_info().files_size(), 1);
  const std::string slice = m_.FileContent(req.log_info().files(0)).value_or("");
  for (int k = 0; k < 3; ++k) EXPECT_NE(slice.find("marker of copy " + std::to_string(k)), std::string::npos) << k;
  EXPECT_NE(slice.find("KELM Client Daemon version"), std::string::npos) << "copy 0 was not collected";
  EXPECT_EQ(slice.find("an old line of the earlier run"), std::string::npos);
}

// The manager's link lost half-way through a download: kelmarc says the
// manager is not reachable, as for an upload, never that the daemon is not
// running; the part of the file already written goes.
TEST_F(MachineFaults, DownloadCutOffByTheManagerIsAnUnreachableManager) {
  relay_ = std::make_unique<testlib::ManagerRelay>(managerAddr_);
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(SignIn(relay_->Address()));
  const std::string id = m_.PutFile("report.txt", std::string(200000, 'r'));
  relay_->Arm(testlib::ManagerRelay::Trigger::kCall, "DownloadFile", [](testlib::ManagerRelay::Attack& a) {
    const auto end = Clock::now() + 5s;
    const uint32_t s = a.Stream();
    dm::pb::File meta, chunk;
    meta.mutable_metadata()->set_file_name("report.txt");
    chunk.set_chunk(std::string(65536, 'r'));
    a.Write(h2::Headers(s, h2::Literal(":status", "200") + h2::Literal("content-type", "application/grpc")), end);
    a.SendData(s, h2::GrpcMessage(meta.SerializeAsString()), false, end);
    a.SendData(s, h2::GrpcMessage(chunk.SerializeAsString()), false, end);
    // Returning closes the connection: the manager is gone mid-stream.
  });
  const std::string out = dir_ / "out";
  fs::create_directories(out);
  auto r = Kelmarc({"file", "download", "--file-id", id, "-o", out + "/"});
  EXPECT_TRUE(relay_->Fired());
  EXPECT_EQ(r.output, kFailed + "manager is not reachable\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(out + "/report.txt"));
  EXPECT_TRUE(testlib::Alive(daemon_));

  // The link comes back, and so does the download.
  auto again = Kelmarc({"file", "download", "--file-id", id, "-o", out + "/"});
  EXPECT_EQ(again.output, "Downloaded to: " + out + "/report.txt\n");
}

}  // namespace
