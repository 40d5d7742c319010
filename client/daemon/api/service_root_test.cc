// The handlers with the real daemon core in-process, served on a socket of
// their own, against the development manager: what the call's end does to
// the long-running handlers (the tunnel monitor, a manager call under a
// feedback handler), seen from the daemon's side. Part of the race check.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/server.h"
#include "client/daemon/api/service.h"
#include "client/daemon/config/config.h"
#include "client/daemon/server/server.h"
#include "client/proto/cli.grpc.pb.h"
#include "corelib/log/log.h"
#include "tests/lib/h2_frames.h"
#include "tests/lib/socket_as.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace client::daemon::api {
namespace {

namespace dm = ::tools::devmanager;
using namespace std::chrono_literals;

// The tests connect as this user while the daemon runs as root, so CallsOf(kNobody) counts just
// the calls made by the tests.
constexpr uid_t kNobody = 65534;

const std::string kLogDir = "/var/log/kelm-service-test";

// Builds the whole chain for each test: development manager, signed-in core, service, socket and
// client stub. The tests can then compare what the client sees with the daemon's own call count
// and API log.
class ServiceWithCore : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests write to the same log files and each has to skip what
  // came before it.
  static void SetUpTestSuite() {
    corelib::log::LoggerConfig c;
    c.Aconf.LogFile = kLogDir + "/api.log";
    c.Aconf.LogLevel = "debug";
    c.Pconf.LogFile = kLogDir + "/perf.log";
    c.Econf.LogFile = kLogDir + "/entity.log";
    c.Rconf.LogFile = kLogDir + "/runtime.log";
    c.Rconf.FileLogLevel = "debug";
    c.Rconf.StdLogLevel = "fatal";
    c.LogPrefix = "zezed";
    ASSERT_TRUE(corelib::log::Init(c).has_value());
  }

  void SetUp() override {
    // A failed ASSERT ends SetUp and skips the test body, but GoogleTest still runs TearDown. That
    // is why TearDown checks the pointers.
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    std::filesystem::create_directories("/etc/kelm/client");
    std::ofstream("/etc/kelm/client/client.conf", std::ios::trunc) << config::FileContent;
    auto loaded = config::GetLinuxClientConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();

    // The same name and password are used for the sign-in below, and the monitor test expects this
    // name in the status.
    ASSERT_TRUE(m_.LoadStateYAML("accounts:\n  - username: alice\n    password: alice-pw\n").has_value());
    dm::Options o;
    o.log = [](const std::string&) {};
    auto addr = m_.Start(o);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();

    auto core = server::Server::Init("test");
    ASSERT_TRUE(core.has_value()) << core.error().Message();
    core_ = std::move(*core);
    // The address has to be set before the sign-in, which needs a manager to go to.
    ASSERT_TRUE(core_->SetManagerAddr(*addr).has_value());
    ASSERT_TRUE(core_->LoginWithPassword("alice", "", "", "", "alice-pw").has_value());

    auto service = std::make_unique<CoreService>(core_.get());
    // The raw pointer is taken before the service is moved into the server. It serves to count
    // calls and must not be used once the server is gone.
    service_ = service.get();
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // reached as another user
    auto srv = Server::Listen(dir_ / "ctl.sock", std::move(service));
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    server_ = std::move(*srv);
    stub_ = cli::CLI::NewStub(testlib::ChannelAs(dir_ / "ctl.sock", kNobody, kNobody));
    // Taken last, so that searches of the log start after the lines of earlier tests and of this
    // setup.
    apiFrom_ = testlib::ReadFile(kLogDir + "/api.log").size();
  }

  // Until the user's calls have all ended, their work included.
  bool WaitCallsEnded(std::chrono::seconds limit) {
    return testlib::WaitUntil([&] { return service_->CallsOf(kNobody) == 0; }, limit);
  }

  void TearDown() override {
    // Taken down from the outside in: the server goes first because its service holds a plain
    // pointer to the core, and the manager last because the core is its client.
    if (server_) server_->Shutdown();
    server_.reset();
    if (core_) core_->Destroy();
    core_.reset();
    m_.Stop();
  }

  testlib::TempDir dir_;
  dm::Manager m_;
  std::unique_ptr<server::Server> core_;
  std::unique_ptr<Server> server_;
  Service* service_ = nullptr;
  size_t apiFrom_ = 0;
  std::unique_ptr<cli::CLI::Stub> stub_;
};

TEST_F(ServiceWithCore, MonitorSendsTheStatusUntilCancelledAndEndsWithOk) {
  grpc::ClientContext ctx;
  auto reader = stub_->MonitorTunnel(&ctx, cli::Empty());
  // The three messages are due at about 0, 1 and 2 seconds, so the reads take nearly 2 seconds.
  // The bound of 1900 ms leaves 100 ms for the time between opening the stream and this line.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    cli::InfoRes info;
    ASSERT_TRUE(reader->Read(&info)) << "message " << i;
    EXPECT_EQ(info.status(), cli::InfoRes::STATUS_DISCONNECTED);
    EXPECT_EQ(info.username(), "alice");
    EXPECT_EQ(info.version(), client::buildinfo::Version);
  }
  // At once, then one a second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  ctx.TryCancel();
  EXPECT_TRUE(WaitCallsEnded(10s)) << "the monitor did not end after the cancel";
  // The status is not checked, as a client that cancelled gets its own cancellation and not what
  // the handler returned. The daemon's log is searched for that instead.
  reader->Finish();
  EXPECT_TRUE(testlib::WaitUntil(
      [&] {
        return testlib::ReadFile(kLogDir + "/api.log").substr(apiFrom_).find(
                   "Stream RPC: /client.cli.CLI/MonitorTunnel completed successfully") != std::string::npos;
      },
      5s))
      << "a cancelled monitor did not end with OK";
}

TEST_F(ServiceWithCore, AnAbandonedCallEndsTheManagerCallUnderIt) {
  // The manager holds back its answer, so the handler can end early only if the call's end reaches
  // the manager call.
  m_.Script("ListFeedbacksUnderAccount", dm::Answer::Stall());
  grpc::ClientContext ctx;
  // This is the client's deadline: it gives up after half a second, and the check after it looks
  // at whether the daemon's side ends too.
  ctx.set_deadline(std::chrono::system_clock::now() + 500ms);
  cli::Feedback_List list;
  EXPECT_EQ(stub_->ListFeedbacks(&ctx, cli::Empty(), &list).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Its work ends too, well before the core's call time-out of 20 s.
  EXPECT_TRUE(WaitCallsEnded(10s)) << "the handler still waits for the manager";

  // The next call is served as usual.
  grpc::ClientContext again;
  // A bound of its own, so that a daemon still stuck fails the test and does not hang it.
  again.set_deadline(std::chrono::system_clock::now() + 20s);
  EXPECT_TRUE(stub_->ListFeedbacks(&again, cli::Empty(), &list).ok());
  EXPECT_TRUE(WaitCallsEnded(5s));
}

// A call the daemon ends at its deadline (its caller sent grpc-timeout and
// waits on): the API log has what the caller got, not the cancellation its
// work saw.
TEST_F(ServiceWithCore, ACallEndedAtItsDeadlineIsLoggedAsSuch) {
  namespace h2 = testlib::h2;
  m_.Script("ListFeedbacksUnderAccount", dm::Answer::Stall());
  // A gRPC client would end the call at its own deadline. Speaking HTTP/2 over a plain socket
  // leaves that to the daemon.
  const int fd = testlib::ConnectUnixAs(dir_ / "ctl.sock", kNobody, kNobody);
  ASSERT_GE(fd, 0);
  // In grpc-timeout the unit m is milliseconds, so 300m is 0.3 seconds. The last argument of Data
  // closes the request side, which makes the unary request complete.
  const std::string out =
      h2::ClientStart() +
      h2::Headers(1, h2::RequestHeaders("/client.cli.CLI/ListFeedbacks", h2::Literal("grpc-timeout", "300m"))) +
      h2::Data(1, h2::GrpcMessage(""), true);
  ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  h2::FrameReader reader;
  bool ended = false;
  char buf[4096];
  // Each recv waits at most 10 seconds; then it returns -1, the loop breaks and the ASSERT on
  // `ended` reports it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  while (!ended) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    // One recv may bring part of a frame or several, so the bytes are fed to the reader and every
    // complete frame is taken out.
    reader.Feed(buf, static_cast<size_t>(n));
    while (auto f = reader.Next()) ended |= f->stream == 1 && h2::EndsStream(*f);
  }
  ::close(fd);
  ASSERT_TRUE(ended) << "the call did not end at its deadline";
  EXPECT_TRUE(WaitCallsEnded(10s));
  // Stops just before the code, so the wait ends on an error line with any code. The check after
  // it then shows a wrong code at once with the log text.
  const std::string line = "Unary RPC: /client.cli.CLI/ListFeedbacks returns error: rpc error: code = ";
  std::string apiLog;
  EXPECT_TRUE(testlib::WaitUntil(
      [&] {
        apiLog = testlib::ReadFile(kLogDir + "/api.log").substr(apiFrom_);
        return apiLog.find(line) != std::string::npos;
      },
      5s));
  EXPECT_NE(apiLog.find(line + "DeadlineExceeded desc = Deadline Exceeded"), std::string::npos) << apiLog;
}

}  // namespace
}  // namespace client::daemon::api
