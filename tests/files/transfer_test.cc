// File transfer and feedback through the real daemon, called over its
// socket by an ordinary user (this program again or kelmarc, under setpriv): the
// daemon reads and creates only what that user may, whatever root could.
// The manager is the development manager, in this process.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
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

int RunCall(const std::vector<std::string>& a);

// What RunCall writes for a call, as text.
std::string RunCallText(const std::vector<std::string>& a) {
  std::ostringstream out;
  std::streambuf* was = std::cout.rdbuf(out.rdbuf());
  RunCall(a);
  std::cout.rdbuf(was);
  return out.str();
}

// The controlling terminal of process `pid` (tty_nr of its stat; 0: none).
std::string DaemonTerminal(const std::string& pid) {
  const std::string stat = testlib::ReadFile("/proc/" + pid + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state, ppid, pgrp, session, tty;
  rest >> state >> ppid >> pgrp >> session >> tty;
  return tty;
}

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
  } else if (a.at(0) == "feedback-nolog") {
    cli::Feedback_SubmitReq req;
    req.set_type(1);
    req.set_content("it broke");
    for (size_t i = 1; i < a.size(); ++i) req.add_attach_paths(a[i]);
    auto reader = stub->SubmitFeedback(&ctx, req);
    cli::Feedback_Progress p;
    while (reader->Read(&p)) std::cout << "stage " << p.stage() << " " << p.message() << "\n";
    std::cout << Outcome(reader->Finish(), "") << "\n";
  } else if (a.at(0) == "pty") {
    // A terminal of this user's own that is no process's terminal yet, named
    // to the daemon (pid a[1]) as an upload and as an attachment; then ^C
    // and a hang-up on it.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 3;
    const std::string slave = ::ptsname(master);
    std::cout << slave << "\n" << RunCallText({"upload", slave});
    std::cout << "terminal " << DaemonTerminal(a.at(1)) << "\n";
    std::cout << RunCallText({"feedback-nolog", slave});
    std::cout << "terminal " << DaemonTerminal(a.at(1)) << "\n";
    (void)!::write(master, "\x03", 1);
    ::close(master);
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

const std::string kFailed = "failed to execute root command: ";

// kelmarc as nobody, run in folder `dir`.
testlib::CommandResult KelmarcAsNobody(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-C",
                                   dir,       KELMARC_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return testlib::Exec(argv);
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
    // In a session of its own without a terminal, as the service manager
    // starts it.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    daemon_ = testlib::Spawn({"setsid", KELM_DAEMON_BIN});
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
      {link, "permission denied"},  // followed with the user's rights
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/proc/self/root" + secret_, "a file of the kernel's proc file system is not uploaded"},  // the daemon's own root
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

// Whatever a user names inside the daemon's own process entries (its fds
// and memory maps by pid, /proc/self, /dev/fd) gets one answer, so that
// nothing tells a present entry from an absent one: a thread of the daemon
// may look into its own entries whatever identity it took.
TEST_F(Transfers, TheDaemonsProcEntriesGiveOneAnswer) {
  const std::string pid = std::to_string(daemon_->pid());
  std::vector<std::string> present, absent = {"/proc/" + pid + "/fd/4096", "/proc/" + pid + "/map_files/1-2",
                                              "/proc/" + pid + "/task/1/fd/0", "/dev/fd/4096", "/proc/self/fd/4096"};
  for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd")) present.push_back(e.path());
  ASSERT_GT(present.size(), 3u);
  for (const auto& e : fs::directory_iterator("/proc/" + pid + "/map_files")) {
    present.push_back(e.path());
    if (present.size() > 12) break;
  }
  present.insert(present.end(), {"/dev/fd/0", "/proc/self/fd/1", "/proc/" + pid + "/cwd", "/proc/" + pid + "/root/etc"});
  const std::string id = m_.PutFile("report.txt", "the report");
  for (const auto* list : {&present, &absent}) {
    for (const std::string& p : *list) {
      SCOPED_TRACE(p);
      const auto up = KelmarcAsNobody(home_, {"file", "upload", "-f", p});
      EXPECT_EQ(up.output, kFailed + "failed to open file " + p + ": open " + p +
                               ": a file of the kernel's proc file system is not uploaded\n");
      const auto down = KelmarcAsNobody(home_, {"file", "download", "--file-id", id, "-o", p + "/x"});
      EXPECT_EQ(down.output, kFailed + "failed to create output file " + p + "/x: open " + p +
                                 "/x: a file of the kernel's proc file system is not created\n");
    }
  }
  // As a feedback's attachment, through the socket (kelmarc would refuse
  // these names itself).
  for (const std::string& p : {present.front(), absent.front()}) {
    const std::string name = p.substr(p.rfind('/') + 1);
    EXPECT_EQ(AsNobody({"feedback-nolog", p}), "stage 2 uploading " + name + "\nerror 2 failed to open file " + p +
                                                   ": open " + p +
                                                   ": a file of the kernel's proc file system is not uploaded\n");
  }
  EXPECT_TRUE(m_.Requests("UploadFile").empty());
}

TEST_F(Transfers, LinkedFilesAreTheirTargets) {
  const std::string mine = home_ + "/mine.txt", link = home_ + "/link.txt";
  Write(mine, "through a link", 0644);
  ::symlink("mine.txt", link.c_str());

  const std::string up = AsNobody({"upload", link});
  ASSERT_EQ(up.rfind("ok ", 0), 0u) << up;
  EXPECT_EQ(m_.FileContent(up.substr(3, up.size() - 4)), "through a link");

  EXPECT_EQ(AsNobody({"feedback-nolog", link}),
            "stage 2 uploading link.txt\nstage 3 uploaded link.txt\nstage 4 creating feedback\n"
            "stage 5 feedback submitted\nok \n");
  const auto create = m_.Requests("CreateFeedback");
  ASSERT_EQ(create.size(), 1u);
  const auto& req = dynamic_cast<const dm::pb::Feedback::CreateReq&>(*create[0].message);
  ASSERT_EQ(req.files_size(), 1);
  EXPECT_EQ(m_.FileContent(req.files(0)), "through a link");
}

// The daemon leads its own session: a terminal it opened without O_NOCTTY
// would become its controlling terminal, and the user's ^C or hang-up on it
// would stop the daemon (the hang-up without any teardown).
TEST_F(Transfers, ACallersTerminalNeverBecomesTheDaemons) {
  const pid_t pid = daemon_->pid();
  ASSERT_EQ(DaemonTerminal(std::to_string(pid)), "0");
  const std::string out = AsNobody({"pty", std::to_string(pid)});
  const std::string slave = out.substr(0, out.find('\n'));
  ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << out;
  const std::string refused =
      "error 2 failed to open file " + slave + ": open " + slave + ": not a regular file\nterminal 0\n";
  EXPECT_EQ(out, slave + "\n" + refused + "stage 2 uploading " + slave.substr(9) + "\n" + refused);

  // Nor does a hang-up from elsewhere: a terminal it was started from, a
  // SIGHUP sent to every daemon.
  ::kill(pid, SIGHUP);
  // Time for the signals to land; a stopping daemon closes its socket at once.
  std::this_thread::sleep_for(500ms);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the daemon ended with status " << status;
  auto stub = testlib::FreshDaemonStub();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  cli::InfoRes info;
  const grpc::Status st = stub->Info(&ctx, cli::Empty(), &info);
  EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << testlib::ReadFile(testlib::kDaemonRuntimeLog);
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

// kelmarc sends the target made absolute against its working folder; a
// trailing "/" still names a folder, whether that folder exists or not.
TEST_F(Transfers, KelmarcDownloadsIntoAFolderNamedWithASlash) {
  const std::string id = m_.PutFile("report.txt", "the report");
  const std::string sub = home_ + "/sub";
  ::mkdir(sub.c_str(), 0755);
  ::chown(sub.c_str(), kNobody, kNobody);
  auto noFolder = [](const std::string& path) {
    return kFailed + "failed to create output file " + path + ": open " + path + ": no such file or directory\n";
  };
  const struct {
    std::string out;      // as typed; empty: no --out
    std::string printed;  // kelmarc's output
    std::string file;     // where the download is; empty: nowhere
  } cases[] = {
      {"new/", noFolder(home_ + "/new/report.txt"), ""},
      {home_ + "/abs/", noFolder(home_ + "/abs/report.txt"), ""},
      {"./x/../sub/", "Downloaded to: " + sub + "/report.txt\n", sub + "/report.txt"},
      {"plain", "Downloaded to: " + home_ + "/plain\n", home_ + "/plain"},
      {"", "Downloaded to: " + home_ + "/report.txt\n", home_ + "/report.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = {"file", "download", "--file-id", id};
    if (!c.out.empty()) args.insert(args.end(), {"-o", c.out});
    const auto r = KelmarcAsNobody(home_, args);
    EXPECT_EQ(r.output, c.printed);
    EXPECT_EQ(r.status, c.file.empty() ? 1 : 0);
    if (!c.file.empty()) {
      EXPECT_EQ(testlib::ReadFile(c.file), "the report");
    }
  }
  EXPECT_FALSE(fs::exists(home_ + "/new"));
  EXPECT_FALSE(fs::exists(home_ + "/abs"));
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

// A file of 16 TiB that costs nothing: sparse, on a tmpfs of this test's
// own mount namespace. Reading it takes hours.
class HugeUploads : public Transfers {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Transfers::SetUp());
    ASSERT_EQ(::mount("tmpfs", fsDir_.path().c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
    Write(huge_, "", 0644);
    ASSERT_EQ(::truncate(huge_.c_str(), off_t{16} << 40), 0) << std::strerror(errno);
    Write(small_, "small", 0644);
  }
  void TearDown() override {
    callers_.clear();  // killed and reaped
    Transfers::TearDown();
    if (mounted_) ::umount2(fsDir_.path().c_str(), MNT_DETACH);
  }

  // Descriptors of the huge file the daemon holds: one per upload it runs.
  int HugeOpen() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/fd", ec)) {
      if (fs::read_symlink(e.path(), ec) == huge_) ++n;
    }
    return n;
  }

  // Waits up to 30 s until the daemon holds `n` descriptors of the huge file.
  bool UntilHugeOpen(int n) {
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (HugeOpen() == n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return HugeOpen() == n;
  }

  // Four uploads of the huge file by nobody, running in the daemon.
  void StartHugeUploads() {
    for (int i = 0; i < 4; ++i) {
      callers_.push_back(testlib::Spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Self(),
                                         "--as-caller", "upload", huge_}));
    }
    ASSERT_TRUE(UntilHugeOpen(4)) << HugeOpen() << " uploads of the huge file run";
  }

  testlib::TempDir fsDir_;
  bool mounted_ = false;
  std::string huge_ = fsDir_ / "huge", small_ = fsDir_ / "small";
  std::vector<std::unique_ptr<testlib::Background>> callers_;
};

TEST_F(HugeUploads, EndWithTheirCallsAndAreBoundedPerUser) {
  ASSERT_NO_FATAL_FAILURE(StartHugeUploads());
  EXPECT_EQ(AsNobody({"upload", small_}),
            "error 8 too many uploads, downloads and feedback streams of this user at once (at most 4)\n");
  EXPECT_EQ(AsNobody({"download", m_.PutFile("report.txt", "the report"), home_ + "/"}).rfind("error 8 ", 0), 0u);
  // Root is not counted.
  auto stub = testlib::FreshDaemonStub();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  cli::File_UploadReq req;
  req.set_path(small_);
  cli::File_Id id;
  const grpc::Status st = stub->UploadFile(&ctx, req, &id);
  EXPECT_TRUE(st.ok()) << st.error_message();

  // The callers go: their uploads end, and give the user's slots back.
  callers_.clear();
  EXPECT_TRUE(UntilHugeOpen(0)) << HugeOpen() << " uploads of the huge file still run";
  const std::string after = AsNobody({"upload", small_});
  EXPECT_EQ(after.rfind("ok ", 0), 0u) << after;
}

// The unit gives the daemon 30 s to stop before it is killed without its
// teardown; open uploads end with the control server's stop.
TEST_F(HugeUploads, DoNotHoldUpTheDaemonsStop) {
  ASSERT_NO_FATAL_FAILURE(StartHugeUploads());
  const pid_t pid = daemon_->pid();
  const auto start = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  // Wait for its exit without reaping it: daemon_ does that below.
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - start < 25s) {
    siginfo_t info{};
    ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "the daemon stopped " << took.count() << " ms after SIGTERM with 4 uploads running\n";
  EXPECT_TRUE(ended) << "still running after 25 s";
  EXPECT_EQ(daemon_->Stop(), 0);
  daemon_.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--as-caller") {
    return RunCall(std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
