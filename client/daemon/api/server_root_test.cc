// The control server in-process on /run/kelmarc.sock (private /run of the
// sandbox): peer identity, the socket file, the API log lines, the answer of
// unserved methods, shut-down with and without an open stream, and what one
// user may hold of the socket.

#include "client/daemon/api/server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/proto/cli.grpc.pb.h"
#include "corelib/log/log.h"
#include "tests/lib/socket_as.h"
#include "tests/lib/testlib.h"

namespace client::daemon::api {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kLogDir = "/var/log/kelm-api-test";
const std::string kApiLog = kLogDir + "/api.log";
const std::string kRuntimeLog = kLogDir + "/runtime.log";

// Until `stop` fires or `limit` has passed; whether it fired.
bool WaitStop(std::stop_token stop, std::chrono::milliseconds limit) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested();
}

// Answers a few methods so that each outcome of a call can be seen from the
// client; the rest keep the service's not-implemented answer.
class Probe : public Service {
 public:
  Probe() = default;

  Status Info(const Call& call, const cli::Empty*, cli::InfoRes* reply) override {
    const auto& c = call.caller;
    reply->set_version("probe");
    reply->set_status(cli::InfoRes_Status_STATUS_SELECT_MANAGER);
    reply->set_username(c.has_value() ? fmt::format("{}:{}:1", c->uid, c->gid) : "0:0:0");
    return Status::OK;
  }
  Status Logout(const Call&, const cli::Empty*, cli::Empty*) override {
    return StatusFromErr(corelib::Err("not logged in yet"));
  }
  // Echoes the caller's text in its error, as the core's refusals do.
  Status SelectNetwork(const Call&, const cli::Network_Name* request, cli::Empty*) override {
    return StatusFromErr(corelib::Errorf("network {} not found", request->name()));
  }
  // The path four times: a reply larger than any request.
  Status UploadFile(const Call&, const cli::File_UploadReq* request, cli::File_Id* reply) override {
    for (int i = 0; i < 4; ++i) reply->mutable_id()->append(request->path());
    return Status::OK;
  }
  Status MonitorTunnel(const Call&, const cli::Empty*, const Send<cli::InfoRes>& send) override {
    cli::InfoRes tick;
    tick.set_version("tick");
    send(tick);
    return Status::OK;
  }
  // Fails at once, or with `hold` waits for its call to end first.
  Status SubmitFeedback(const Call& call, const cli::Feedback_SubmitReq*,
                              const Send<cli::Feedback_Progress>& send) override {
    if (hold) {
      send(cli::Feedback_Progress());
      cancelled = WaitStop(call.stop, 60s);
      returned = true;
    }
    return StatusFromErr(corelib::Err("network unreachable").WithCode(13));
  }

  std::atomic<bool> hold{false}, cancelled{false}, returned{false};
};

std::string Slurp(const std::string& path) { return testlib::ReadFile(path); }

// The messages of the log lines from byte `from` on, without the line prefix.
std::vector<std::string> Messages(const std::string& path, size_t from, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(Slurp(path).substr(from));
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find("]: ");
    if (colon == std::string::npos) continue;
    std::string msg = line.substr(colon + 3);
    if (!msg.empty() && msg.back() == ' ') msg.pop_back();
    if (msg.find(needle) != std::string::npos) out.push_back(msg);
  }
  return out;
}

std::shared_ptr<grpc::Channel> Dial(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

void Bound(grpc::ClientContext& context) { context.set_deadline(std::chrono::system_clock::now() + 20s); }

// A call of any path with one request message, whatever its kind.
grpc::Status CallRaw(grpc::GenericStub& generic, const std::string& path, const std::string& message) {
  grpc::ClientContext context;
  Bound(context);
  grpc::Slice slice(message);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  generic.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                    [&done](grpc::Status status) { done.set_value(std::move(status)); });
  return done.get_future().get();
}

// The same with an empty message, what every request of the schema decodes
// from.
grpc::Status CallEmpty(grpc::GenericStub& generic, const std::string& path) { return CallRaw(generic, path, ""); }

// A loopback TCP listener: its connections have no peer credentials. The
// test hands the accepted one to the server itself.
struct TcpPeer {
  TcpPeer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      listener = -1;
      return;
    }
    target = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  }
  ~TcpPeer() {
    if (listener >= 0) ::close(listener);
  }
  int Accept() const { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
  int listener = -1;
  std::string target;
};

class ControlServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    corelib::log::LoggerConfig c;
    c.Aconf.LogFile = kApiLog;
    c.Aconf.LogLevel = "debug";
    c.Pconf.LogFile = kLogDir + "/perf.log";
    c.Pconf.LogLevel = "debug";
    c.Econf.LogFile = kLogDir + "/entity.log";
    c.Econf.LogLevel = "debug";
    c.Rconf.LogFile = kRuntimeLog;
    c.Rconf.FileLogLevel = "debug";
    c.Rconf.StdLogLevel = "fatal";
    c.LogPrefix = "zezed";
    ASSERT_TRUE(corelib::log::Init(c).has_value());
  }

  void SetUp() override {
    apiFrom_ = Slurp(kApiLog).size();
    runtimeFrom_ = Slurp(kRuntimeLog).size();
    auto probe = std::make_unique<Probe>();
    probe_ = probe.get();
    auto s = Server::Listen(kSocketPath, std::move(probe));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    channel_ = Dial(std::string("unix:") + kSocketPath);
    stub_ = cli::CLI::NewStub(channel_);
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // Serves again with other bounds.
  void Restart(const Limits& limits) {
    server_->Shutdown();
    server_.reset();
    auto probe = std::make_unique<Probe>();
    probe->SetLimits(limits);
    probe_ = probe.get();
    auto s = Server::Listen(kSocketPath, std::move(probe));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    channel_ = Dial(std::string("unix:") + kSocketPath);
    stub_ = cli::CLI::NewStub(channel_);
  }

  std::string CallInfo(cli::CLI::Stub& stub) {
    grpc::ClientContext context;
    Bound(context);
    cli::InfoRes reply;
    const grpc::Status status = stub.Info(&context, cli::Empty(), &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.username();
  }

  size_t apiFrom_ = 0, runtimeFrom_ = 0;
  Probe* probe_ = nullptr;
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<cli::CLI::Stub> stub_;
};

TEST_F(ControlServerTest, CallerIdentityOfEachConnection) {
  EXPECT_EQ(CallInfo(*stub_), "0:0:1");

  // Another user, through a client written against the schema alone.
  testlib::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  testlib::MustExec({"/usr/bin/python3", "-m", "grpc_tools.protoc", "-I", KELM_SOURCE_DIR,
                     "--python_out=" + dir.path(), "--grpc_python_out=" + dir.path(), "client/proto/cli.proto"});
  std::filesystem::copy_file(std::string(KELM_SOURCE_DIR) + "/tests/api/info_client.py", dir / "info_client.py");
  const auto r = testlib::Exec({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                dir / "info_client.py", dir.path(), kSocketPath});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("probe STATUS_SELECT_MANAGER 65534:65534:1\n"));

  // The first connection still answers as root.
  EXPECT_EQ(CallInfo(*stub_), "0:0:1");
}

// A connection whose peer credentials cannot be read (here TCP, which has
// none) is still served, without a caller identity.
TEST_F(ControlServerTest, ConnectionWithoutCredentialsIsServed) {
  TcpPeer peer;
  ASSERT_GE(peer.listener, 0);
  auto stub = cli::CLI::NewStub(Dial(peer.target));
  auto answer = std::async(std::launch::async, [&] { return CallInfo(*stub); });
  server_->ServeConnection(peer.Accept());
  EXPECT_EQ(answer.get(), "0:0:0");
  EXPECT_EQ(CallInfo(*stub_), "0:0:1");
}

// The handlers that name a file refuse a call whose caller is unknown before
// anything else: the service here has no core at all to read with.
TEST(ControlServerSocket, FileCallsWithoutCallerIdentityAreRefused) {
  auto s = Server::Listen(kSocketPath, std::make_unique<CoreService>(nullptr));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  TcpPeer peer;
  ASSERT_GE(peer.listener, 0);
  auto stub = cli::CLI::NewStub(Dial(peer.target));
  auto upload = std::async(std::launch::async, [&] {
    cli::File_UploadReq up;
    up.set_path("/etc/shadow");
    cli::File_Id id;
    grpc::ClientContext context;
    Bound(context);
    return stub->UploadFile(&context, up, &id);
  });
  (*s)->ServeConnection(peer.Accept());
  EXPECT_EQ(upload.get().error_code(), grpc::StatusCode::PERMISSION_DENIED);

  cli::File_DownloadReq down;
  down.set_save_path("/etc/cron.d/x");
  cli::File_DownloadRes res;
  grpc::ClientContext context;
  Bound(context);
  EXPECT_EQ(stub->DownloadFile(&context, down, &res).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_FALSE(std::filesystem::exists("/etc/cron.d/x"));
  (*s)->Shutdown();
}

TEST_F(ControlServerTest, TwoApiLogLinesPerCall) {
  {
    cli::InfoRes info;
    cli::Empty empty;
    cli::Stats stats;
    grpc::ClientContext c1, c2, c3;
    Bound(c1);
    Bound(c2);
    Bound(c3);
    EXPECT_TRUE(stub_->Info(&c1, empty, &info).ok());
    EXPECT_EQ(stub_->Logout(&c2, empty, &empty).error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(stub_->GetStats(&c3, empty, &stats).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext context;
    Bound(context);
    auto reader = stub_->MonitorTunnel(&context, cli::Empty());
    cli::InfoRes tick;
    EXPECT_TRUE(reader->Read(&tick));
    EXPECT_EQ(tick.version(), "tick");
    // A monitor that its caller ends ends with OK on the daemon's side.
    context.TryCancel();
    while (reader->Read(&tick)) {
    }
    reader->Finish();
    ASSERT_TRUE(testlib::WaitUntil([&] { return !Messages(kApiLog, apiFrom_, "MonitorTunnel completed").empty(); },
                                   5s));
  }
  {
    grpc::ClientContext context;
    Bound(context);
    auto reader = stub_->SubmitFeedback(&context, cli::Feedback_SubmitReq());
    cli::Feedback_Progress step;
    EXPECT_FALSE(reader->Read(&step));
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "network unreachable");
  }
  {
    grpc::ClientContext context;
    Bound(context);
    auto reader = stub_->ReplyFeedback(&context, cli::Feedback_ReplyReq());
    cli::Feedback_Progress step;
    EXPECT_FALSE(reader->Read(&step));
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method ReplyFeedback not implemented");
  }
  const std::vector<std::string> want = {
      "Unary RPC: /client.cli.CLI/Info started",
      "Unary RPC: /client.cli.CLI/Info completed successfully",
      "Unary RPC: /client.cli.CLI/Logout started",
      "Unary RPC: /client.cli.CLI/Logout returns error: not logged in yet",
      "Unary RPC: /client.cli.CLI/GetStats started",
      "Unary RPC: /client.cli.CLI/GetStats returns error: rpc error: code = Unimplemented desc = method GetStats not "
      "implemented",
      "Stream RPC: /client.cli.CLI/MonitorTunnel started",
      "Stream RPC: /client.cli.CLI/MonitorTunnel completed successfully",
      "Stream RPC: /client.cli.CLI/SubmitFeedback started",
      "Stream RPC: /client.cli.CLI/SubmitFeedback returns error: rpc error: code = Internal desc = network unreachable",
      "Stream RPC: /client.cli.CLI/ReplyFeedback started",
      "Stream RPC: /client.cli.CLI/ReplyFeedback returns error: rpc error: code = Unimplemented desc = method "
      "ReplyFeedback not implemented",
  };
  // A path the service lacks runs no handler and is not logged.
  grpc::GenericStub generic(channel_);
  EXPECT_EQ(CallEmpty(generic, "/client.cli.CLI/NoSuchCall").error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(CallEmpty(generic, "/other.Service/Info").error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(Messages(kApiLog, apiFrom_, "RPC: "), ElementsAreArray(want));
  const std::string api = Slurp(kApiLog).substr(apiFrom_);
  EXPECT_THAT(api, HasSubstr("[INFO ]"));
  EXPECT_THAT(api, HasSubstr("[ERROR]"));

  EXPECT_THAT(Messages(kRuntimeLog, runtimeFrom_, "grpc keep-alive"),
              ElementsAreArray({"grpc keep-alive params: {MaxConnectionIdle:30s MaxConnectionAge:0s "
                                "MaxConnectionAgeGrace:5s Time:5s Timeout:5s}",
                                "grpc keep-alive enforcement policy: {MinTime:1s PermitWithoutStream:true}"}));
  EXPECT_THAT(Messages(kRuntimeLog, runtimeFrom_, "listening"),
              ElementsAreArray({"gRPC server listening on /run/kelmarc.sock"}));
}

// A burst of one user's calls leaves every line; past its bucket the lines
// are left out and counted within a second, though no call comes after.
// Root's are never left out.
TEST_F(ControlServerTest, ABurstIsLoggedWholeAndWhatIsLeftOutIsCountedOnTime) {
  Limits limits;
  limits.apiLogBurstLines = 20;
  limits.apiLogLinesPerSecond = 0;  // no refill: the count is exact
  ASSERT_NO_FATAL_FAILURE(Restart(limits));
  auto nobody = cli::CLI::NewStub(testlib::ChannelAs(kSocketPath, 65534, 65534));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(CallInfo(*nobody), "65534:65534:1");
  for (int i = 0; i < 30; ++i) EXPECT_EQ(CallInfo(*stub_), "0:0:1");
  EXPECT_EQ(Messages(kApiLog, apiFrom_, "Info started").size(), 10u + 30u);
  EXPECT_EQ(Messages(kApiLog, apiFrom_, "Info completed successfully").size(), 10u + 30u);
  EXPECT_TRUE(testlib::WaitUntil([&] { return !Messages(kApiLog, apiFrom_, "left out").empty(); }, 5s));
  EXPECT_THAT(Messages(kApiLog, apiFrom_, "left out"),
              ElementsAreArray({"left out 10 API log line(s) of the calls of uid 65534 (at most 20 at once and 0 a "
                                "second for one user)"}));
}

// Every method of the schema passes admission first: with no place left for
// a user's calls, each is refused with the bound's text, whatever it is.
TEST(ControlServerSocket, EveryMethodPassesAdmission) {
  auto service = std::make_unique<Service>();
  Limits limits;
  limits.callsPerUser = 0;
  service->SetLimits(limits);
  auto s = Server::Listen(kSocketPath, std::move(service));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  grpc::GenericStub generic(testlib::ChannelAs(kSocketPath, 65534, 65534));
  const auto* cli = cli::Empty::descriptor()->file()->FindServiceByName("CLI");
  ASSERT_EQ(cli->method_count(), 45);
  for (int i = 0; i < cli->method_count(); ++i) {
    const std::string name = cli->method(i)->name();
    const grpc::Status status = CallEmpty(generic, "/client.cli.CLI/" + name);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << name;
    EXPECT_EQ(status.error_message(), "too many calls of this user at once (at most 0)") << name;
  }
  (*s)->Shutdown();
}

// What a call holds besides its place is told by its method and request:
// with none of those places left, the transfers, the feedbacks and the
// monitor are refused, each with its bound's text, and every other method
// reaches its handler.
TEST(ControlServerSocket, EachMethodHoldsWhatItsRequestTells) {
  auto service = std::make_unique<Service>();
  Limits limits;
  limits.transfersPerUser = 0;
  limits.monitorsPerUser = 0;
  limits.logCollectionsPerUser = 0;
  service->SetLimits(limits);
  auto s = Server::Listen(kSocketPath, std::move(service));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  grpc::GenericStub generic(testlib::ChannelAs(kSocketPath, 65534, 65534));
  const std::string transfer = "too many uploads, downloads and feedback streams of this user at once (at most 0)";
  const std::map<std::string, std::string> refused = {
      {"UploadFile", transfer},
      {"DownloadFile", transfer},
      {"SubmitFeedback", transfer},
      {"ReplyFeedback", transfer},
      {"MonitorTunnel", "too many open tunnel monitors of this user (at most 0)"},
  };
  const auto* cli = cli::Empty::descriptor()->file()->FindServiceByName("CLI");
  ASSERT_EQ(cli->method_count(), 45);
  for (int i = 0; i < cli->method_count(); ++i) {
    const std::string name = cli->method(i)->name();
    SCOPED_TRACE(name);
    const grpc::Status status = CallEmpty(generic, "/client.cli.CLI/" + name);
    if (const auto r = refused.find(name); r != refused.end()) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(status.error_message(), r->second);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(status.error_message(), "method " + name + " not implemented");
    }
  }
  // A feedback with a log window holds a log collection instead.
  cli::Feedback_SubmitReq submit;
  submit.set_with_log(true);
  cli::Feedback_ReplyReq reply;
  reply.set_with_log(true);
  for (const auto& [name, request] : {std::pair<std::string, std::string>{"SubmitFeedback", submit.SerializeAsString()},
                                      {"ReplyFeedback", reply.SerializeAsString()}}) {
    SCOPED_TRACE(name);
    const grpc::Status status = CallRaw(generic, "/client.cli.CLI/" + name, request);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(),
              "too many feedback log collections of this user at once (at most 0); wait for one to end");
  }
  (*s)->Shutdown();
}

// A caller's text in an error reaches the API log escaped and cut: it can
// neither write a line of its own (with a time of its choosing) nor a line
// of any length.
TEST_F(ControlServerTest, ErrorLinesKeepCallersTextOnOneBoundedLine) {
  const std::string forged = "x\n[zezed][ERROR][2026-12-16T00:00:00Z]: FORGED\ny:1";
  const std::string longName(3000, 'n');
  for (const std::string& name : {forged, longName}) {
    cli::Network_Name request;
    request.set_name(name);
    cli::Empty empty;
    grpc::ClientContext context;
    Bound(context);
    const grpc::Status status = stub_->SelectNetwork(&context, request, &empty);
    EXPECT_EQ(status.error_message(), "network " + name + " not found");  // the caller gets it whole
  }
  const std::string method = "Unary RPC: /client.cli.CLI/SelectNetwork returns error: ";
  EXPECT_THAT(Messages(kApiLog, apiFrom_, "SelectNetwork returns error"),
              ElementsAreArray({method + "network x\\n[zezed][ERROR][2026-12-16T00:00:00Z]: FORGED\\ny:1 not found",
                                method + "network " + std::string(1024 - 8, 'n') + "...(1994 more bytes)"}));
  const std::string api = Slurp(kApiLog).substr(apiFrom_);
  EXPECT_THAT(api, Not(HasSubstr("\n[zezed][ERROR][2026-12-16T00:00:00Z]")));
  EXPECT_THAT(api, Not(HasSubstr("\ny:1")));
}

// One user's connections are bounded, and so are all users' but root's
// together; what is over is closed at once, and root is served whatever the
// others hold.
TEST_F(ControlServerTest, ConnectionsOfOneUserAreBoundedRootsAreNot) {
  Limits limits;
  limits.connectionsPerUser = 3;
  limits.connectionsAllUsers = 5;
  ASSERT_NO_FATAL_FAILURE(Restart(limits));

  auto open = [](uid_t uid) {
    const int fd = testlib::ConnectUnixAs(kSocketPath, uid, uid);
    EXPECT_GE(fd, 0);
    testlib::SendPreface(fd);  // fails on a connection refused at once
    return fd;
  };
  // What a refused connection reads before it is closed: a GOAWAY frame
  // (and nothing before it) whose debug data names the bound.
  auto refusal = [](int fd) -> std::string {
    std::string got;
    char buf[512];
    const auto until = std::chrono::steady_clock::now() + 5s;
    auto whole = [&] {
      if (got.size() < 9) return false;
      const auto b = [&](int i) { return size_t{static_cast<uint8_t>(got[i])}; };
      return got.size() >= 9 + ((b(0) << 16) | (b(1) << 8) | b(2));
    };
    while (!whole() && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.size() < 17 || got[3] != 7 || got.substr(13, 4) != std::string("\0\0\0\x0b", 4)) return "";
    return got.substr(17);
  };
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(open(65534));
  const int over = open(65534);
  EXPECT_EQ(refusal(over), "too many open control connections of this user (at most 3)");
  EXPECT_TRUE(testlib::ClosedByPeer(over, 5s)) << "a fourth connection of one user was kept";
  ::close(over);
  held.push_back(open(65533));
  held.push_back(open(65533));
  const int overAll = open(65533);
  EXPECT_EQ(refusal(overAll), "too many open control connections of all users but root (at most 5)");
  EXPECT_TRUE(testlib::ClosedByPeer(overAll, 5s)) << "a sixth connection of all users was kept";
  ::close(overAll);
  for (int fd : held) EXPECT_FALSE(testlib::ClosedByPeer(fd, 100ms));

  // Root, over both bounds, on connections of its own.
  std::vector<std::unique_ptr<cli::CLI::Stub>> roots;
  for (int i = 0; i < 8; ++i) {
    roots.push_back(cli::CLI::NewStub(testlib::ChannelAs(kSocketPath, 0, 0)));
    EXPECT_EQ(CallInfo(*roots.back()), "0:0:1");
  }

  // A user's connection that goes makes room for another of its.
  ::close(held.front());
  held.erase(held.begin());
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    auto stub = cli::CLI::NewStub(testlib::ChannelAs(kSocketPath, 65534, 65534));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    cli::InfoRes reply;
    admitted = stub->Info(&context, cli::Empty(), &reply).ok();
    if (admitted) {
      EXPECT_EQ(reply.username(), "65534:65534:1");
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(admitted);
  for (int fd : held) ::close(fd);
  EXPECT_THAT(Messages(kRuntimeLog, runtimeFrom_, "refused"),
              ::testing::Contains(HasSubstr("control connection(s) of uid 65534: at most 3 per user and 5 of all "
                                            "users but root are kept open")));
}

// A connection that never makes a call is closed past the idle bound; one
// with an open call is not.
TEST_F(ControlServerTest, IdleConnectionsAreClosed) {
  Limits limits;
  limits.connectionIdle = 1s;
  ASSERT_NO_FATAL_FAILURE(Restart(limits));
  const int idle = testlib::ConnectUnixAs(kSocketPath, 65534, 65534);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(testlib::SendPreface(idle));

  grpc::ClientContext context;
  auto reader = stub_->MonitorTunnel(&context, cli::Empty());
  cli::InfoRes tick;
  ASSERT_TRUE(reader->Read(&tick));

  EXPECT_TRUE(testlib::ClosedByPeer(idle, 8s)) << "an idle connection stayed open";
  ::close(idle);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(reader->Read(&tick)) << "the connection of an open stream was closed";
  context.TryCancel();
  while (reader->Read(&tick)) {
  }
  EXPECT_THAT(Messages(kRuntimeLog, runtimeFrom_, "keep-alive params"),
              ElementsAreArray({"grpc keep-alive params: {MaxConnectionIdle:30s MaxConnectionAge:0s "
                                "MaxConnectionAgeGrace:5s Time:5s Timeout:5s}",
                                "grpc keep-alive params: {MaxConnectionIdle:1s MaxConnectionAge:0s "
                                "MaxConnectionAgeGrace:5s Time:5s Timeout:5s}"}));
}

// Replies beyond gRPC's default limit of 4 MiB; requests up to the largest
// a caller's bounded texts make, and none larger.
TEST_F(ControlServerTest, LargeMessages) {
#if defined(__SANITIZE_THREAD__)
  // The race checker walks every byte gRPC's uninstrumented transport copies:
  // a 5 MiB round trip takes minutes there and proves nothing about races.
  GTEST_SKIP() << "message size limits are checked in the address-sanitizer run";
#endif
  cli::File_UploadReq request;
  request.set_path(std::string(kMaxRequestBytes - 16, 'p'));
  cli::File_Id reply;
  {
    grpc::ClientContext context;
    Bound(context);
    const grpc::Status status = stub_->UploadFile(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.id().size(), 4 * request.path().size());
  }
  request.set_path(std::string(kMaxRequestBytes, 'p'));
  grpc::ClientContext context;
  Bound(context);
  EXPECT_EQ(stub_->UploadFile(&context, request, &reply).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(ControlServerTest, ShutdownWhileIdleIsImmediate) {
  EXPECT_EQ(CallInfo(*stub_), "0:0:1");  // leaves an open, idle connection
  const auto start = std::chrono::steady_clock::now();
  server_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_THAT(Slurp(kRuntimeLog).substr(runtimeFrom_), Not(HasSubstr("did not shutdown gracefully")));
}

TEST_F(ControlServerTest, ShutdownWithOpenStreamForcesAfterGrace) {
  probe_->hold = true;
  grpc::ClientContext context;
  auto reader = stub_->SubmitFeedback(&context, cli::Feedback_SubmitReq());
  cli::Feedback_Progress tick;
  ASSERT_TRUE(reader->Read(&tick));

  const auto start = std::chrono::steady_clock::now();
  server_->Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(probe_->cancelled);
  EXPECT_TRUE(probe_->returned);  // no handler outlives Shutdown
  EXPECT_THAT(Messages(kRuntimeLog, runtimeFrom_, "shutdown"),
              ElementsAreArray({"gRPC server did not shutdown gracefully in time, forcefully shutting down..."}));
  EXPECT_THAT(Slurp(kRuntimeLog).substr(runtimeFrom_), HasSubstr("[WARN ]"));

  EXPECT_FALSE(reader->Read(&tick));
  EXPECT_FALSE(reader->Finish().ok());
}

// A stale socket or file at the path is replaced; the new socket is open to
// every user.
TEST(ControlServerSocket, StaleFileReplaced) {
  for (const bool socket_file : {true, false}) {
    SCOPED_TRACE(socket_file ? "stale socket" : "stale file");
    ::unlink(kSocketPath);
    if (socket_file) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, kSocketPath);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ::close(fd);  // what a killed daemon leaves
    } else {
      std::ofstream(kSocketPath) << "x";
    }
    ::umask(077);  // the mode does not depend on the umask
    auto s = Server::Listen(kSocketPath, std::make_unique<Service>());
    ::umask(022);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    struct stat st{};
    ASSERT_EQ(::stat(kSocketPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    auto stub = cli::CLI::NewStub(Dial(std::string("unix:") + kSocketPath));
    grpc::ClientContext context;
    Bound(context);
    cli::Empty empty;
    EXPECT_EQ(stub->Logout(&context, empty, &empty).error_code(), grpc::StatusCode::UNIMPLEMENTED);
    (*s)->Shutdown();
  }
}

TEST(ControlServerSocket, ListenFailure) {
  auto s = Server::Listen("/run/missing/kelmarc.sock", std::make_unique<Service>());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "failed to listen gRPC addr </run/missing/kelmarc.sock>: listen unix /run/missing/kelmarc.sock: bind: no "
            "such file or directory");
}

// Every method of the schema reaches the service; each unserved one answers
// with its own name. A path the schema lacks is answered by gRPC alone.
TEST(ControlServerSocket, UnservedMethodsNameThemselves) {
  auto s = Server::Listen(kSocketPath, std::make_unique<Service>());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  grpc::GenericStub generic(Dial(std::string("unix:") + kSocketPath));
  auto call = [&](const std::string& path) { return CallEmpty(generic, path); };
  const auto* service = cli::Empty::descriptor()->file()->FindServiceByName("CLI");
  ASSERT_EQ(service->method_count(), 45);
  for (int i = 0; i < service->method_count(); ++i) {
    const std::string name = service->method(i)->name();
    const grpc::Status status = call("/client.cli.CLI/" + name);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(status.error_message(), "method " + name + " not implemented");
  }
  const grpc::Status unknown = call("/client.cli.CLI/NoSuchCall");
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_NE(unknown.error_message(), "method NoSuchCall not implemented");
  (*s)->Shutdown();
}

}  // namespace
}  // namespace client::daemon::api
