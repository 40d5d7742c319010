// File transfer and feedback through the real daemon, called over its
// socket by an ordinary user (this program again, under setpriv): the
// daemon reads and creates only what that user may, whatever root could.
// The manager is the development manager, in this process.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace fs = std::filesystem;
namespace dm = tools::devmanager;
namespace cli = client::cli;
using namespace std::chrono_literals;

const std::string& kSocket = testlib::kDaemonSocket;
constexpr uid_t kNobody = 65534;

std::unique_ptr<cli::CLI::Stub> Connect() {
  return cli::CLI::NewStub(grpc::CreateChannel("unix:" + kSocket, grpc::InsecureChannelCredentials()));
}

std::string Outcome(const grpc::Status& st, const std::string& value) {
  if (st.ok()) return "ok " + value;
  return "error " + std::to_string(st.error_code()) + " " + st.error_message();
}

// ---- The caller's side: one call, its outcome on standard output ----

int RunCall(const std::vector<std::string>& a) {
  auto stub = Connect();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  if (a.at(0) == "upload") {
    cli::File_UploadReq req;
    req.set_path(a.at(1));
    cli::File_Id res;
    const grpc::Status st = stub->UploadFile(&ctx, req, &res);
    std::cout << Outcome(st, res.id()) << "\n";
  } else if (a.at(0) == "download") {
    cli::File_DownloadReq req;
    req.set_file_id(a.at(1));
    req.set_save_path(a.at(2));
    cli::File_DownloadRes res;
    const grpc::Status st = stub->DownloadFile(&ctx, req, &res);
    std::cout << Outcome(st, res.path()) << "\n";
  } else if (a.at(0) == "feedback") {
    cli::Feedback_SubmitReq req;
    req.set_type(1);
    req.set_content("it broke");
    req.set_with_log(true);
    req.set_log_start(a.at(1));
    req.set_log_end(a.at(2));
    req.set_log_expire_days(7);
    for (size_t i = 3; i < a.size(); ++i) req.add_attach_paths(a[i]);
    auto reader = stub->SubmitFeedback(&ctx, req);
    cli::Feedback_Progress p;
    while (reader->Read(&p)) std::cout << "stage " << p.stage() << " " << p.message() << "\n";
    std::cout << Outcome(reader->Finish(), "") << "\n";
  } else {
    return 2;
  }
  return 0;
}

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// This program as nobody, making one call.
std::string AsNobody(std::vector<std::string> args) {
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Self(),
                                   "--as-caller"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testlib::Exec(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

void Write(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// ---- The tests: manager, daemon, a signed-in user ----

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    std::string addr;
    ASSERT_NO_FATAL_FAILURE(
        testlib::StartDevManager(m_, "accounts:\n  - username: alice\n    password: alice-pw\n", &addr));

    // The daemon's temporary folder, to see the log slices come and go.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    daemon_ = testlib::Spawn({KELM_DAEMON_BIN});
    ::unsetenv("TMPDIR");
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());

    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(addr));

    ::chmod(dir_.path().c_str(), 0755);
    ::mkdir(home_.c_str(), 0755);
    ::chown(home_.c_str(), kNobody, kNobody);
    ::mkdir(rootDir_.c_str(), 0755);
    Write(secret_, "root only", 0600);
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
    m_.Stop();
  }

  dm::Manager m_;
  std::unique_ptr<testlib::Background> daemon_;
  testlib::TempDir dir_, tmp_;
  std::string home_ = dir_ / "home", rootDir_ = dir_ / "rootdir", secret_ = dir_ / "secret";
};

TEST_F(Transfers, UploadsOnlyWhatTheUserMayRead) {
  const std::string link = dir_ / "link", fifo = dir_ / "fifo", mine = home_ + "/mine.txt";
  ::symlink(secret_.c_str(), link.c_str());
  ::mkfifo(fifo.c_str(), 0666);
  Write(mine, "hello", 0644);

  struct Case {
    std::string path, reason;
  } refused[] = {
      {secret_, "permission denied"},
      {link, "too many levels of symbolic links"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(AsNobody({"upload", c.path}),
              "error 2 failed to open file " + c.path + ": open " + c.path + ": " + c.reason + "\n");
  }
  EXPECT_TRUE(m_.Requests("UploadFile").empty());

  const std::string ok = AsNobody({"upload", mine});
  ASSERT_EQ(ok.rfind("ok ", 0), 0u) << ok;
  EXPECT_EQ(m_.FileContent(ok.substr(3, ok.size() - 4)), "hello");
}

TEST_F(Transfers, DownloadsOnlyWhereTheUserMayWrite) {
  const std::string id = m_.PutFile("report.txt", "the report");
  EXPECT_EQ(AsNobody({"download", id, rootDir_ + "/"}),
            "error 2 failed to create output file " + rootDir_ + "/report.txt: open " + rootDir_ +
                "/report.txt: permission denied\n");
  EXPECT_FALSE(fs::exists(rootDir_ + "/report.txt"));

  EXPECT_EQ(AsNobody({"download", id, home_}), "ok " + home_ + "/report.txt\n");
  EXPECT_EQ(testlib::ReadFile(home_ + "/report.txt"), "the report");
  struct stat st{};
  ASSERT_EQ(::stat((home_ + "/report.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
}

TEST_F(Transfers, FeedbackWithTheDaemonsLog) {
  const auto now = std::chrono::system_clock::now();
  const std::string start = testlib::Rfc3339(now - 10min), end = testlib::Rfc3339(now + 10min);
  const std::string mine = home_ + "/x.txt";
  Write(mine, "attached", 0644);

  // The slice is the daemon's own file; the attachment is read as the user.
  EXPECT_EQ(AsNobody({"feedback", start, end, mine}),
            "stage 1 collecting local logs\nstage 2 uploading zezed_runtime.log\nstage 3 uploaded zezed_runtime.log\n"
            "stage 2 uploading x.txt\nstage 3 uploaded x.txt\nstage 4 creating feedback\n"
            "stage 5 feedback submitted\nok \n");
  const auto create = m_.Requests("CreateFeedback");
  ASSERT_EQ(create.size(), 1u);
  const auto& req = dynamic_cast<const dm::pb::Feedback::CreateReq&>(*create[0].message);
  ASSERT_EQ(req.log_info().files_size(), 1);
  const auto slice = m_.FileContent(req.log_info().files(0));
  ASSERT_TRUE(slice.has_value());
  EXPECT_NE(slice->find("Manager address set to"), std::string::npos) << *slice;
  ASSERT_EQ(req.files_size(), 1);
  EXPECT_EQ(m_.FileContent(req.files(0)), "attached");
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // An attachment the user may not read ends the stream; the slice goes all the same.
  const std::string out = AsNobody({"feedback", start, end, mine, secret_});
  EXPECT_NE(out.find("stage 2 uploading secret\nerror 2 failed to open file " + secret_ + ": open " + secret_ +
                     ": permission denied\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(m_.Requests("CreateFeedback").size(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--as-caller") {
    return RunCall(std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
