// The daemon as users run it, reached only through /run/kelmarc.sock: sign
// in, list, select, connect, status, statistics, the tunnel monitor, a
// feedback with its progress stream, disconnect and logout, each reply
// checked field by field, and failures with the status they cross with.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/socket_as.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using ::google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr int64_t kNotConnected = -62135596800;
const std::string& kSocket = testlib::kDaemonSocket;
const std::string kLogDir = "/var/log/kelm/client/daemon";


int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DaemonOverSocket : public ::testing::Test, protected testlib::DaemonClient {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    wgNs_ = testlib::PeerNetns::Create();
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, testlib::AliceStateYAML(wgNs_->peer_addr(), {.loginMethods = "[1, 5, 9]", .maxFileSize = 1048576, .accessTimeUnit = 3}), &managerAddr_));
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");
    auto node = hosts_->StartNode("net-wg", "wg-1", wgNs_->name());
    ASSERT_TRUE(node.has_value()) << node.error().Message();

    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    stub_ = cli::CLI::NewStub(grpc::CreateChannel("unix:" + kSocket, grpc::InsecureChannelCredentials()));
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    // The build's version as the daemon logs it at start.
    const std::string log = testlib::ReadFile(kLogDir + "/zezed_runtime.log");
    const std::string mark = "KELM Client Daemon version: ";
    const size_t at = log.rfind(mark);
    ASSERT_NE(at, std::string::npos) << log;
    daemonVersion_ = log.substr(at + mark.size(), log.find_first_of(" \n", at + mark.size()) - at - mark.size());
    ASSERT_FALSE(daemonVersion_.empty());
  }

  void TearDown() override {
    if (daemon_ > 0) {
      EXPECT_EQ(StopDaemon(), 0) << testlib::ReadFile(dir_ / "daemon.out")
                                 << testlib::ReadFile(kLogDir + "/zezed_runtime.log");
    }
    hosts_.reset();
    m_.Stop();
  }

  // SIGTERM, then the exit status; SIGKILL after 30 s.
  int StopDaemon() {
    const int status = testlib::StopDaemon(daemon_);
    daemon_ = -1;
    return status;
  }

  void Ok(const grpc::Status& st, const std::string& what) {
    EXPECT_TRUE(st.ok()) << what << ": " << st.error_code() << " " << st.error_message() << "\n"
                         << testlib::ReadFile(kLogDir + "/zezed_runtime.log");
  }
  void SignIn() { testlib::SignInOverSocket(managerAddr_); }
  static cli::ManagerAddr Addr(const std::string& a) {
    cli::ManagerAddr m;
    m.set_address(a);
    return m;
  }

  testlib::TempDir dir_;
  std::unique_ptr<testlib::PeerNetns> wgNs_;
  dm::Manager m_;
  std::string managerAddr_;
  std::string daemonVersion_;
  std::unique_ptr<dm::NodeHost> hosts_;
  pid_t daemon_ = -1;
};

TEST_F(DaemonOverSocket, SignInListSelectConnectStatusStatsDisconnectLogout) {
  // No manager yet: the version and status 1, nothing else.
  {
    cli::InfoRes want;
    want.set_version(daemonVersion_);
    want.set_status(cli::InfoRes::STATUS_SELECT_MANAGER);
    const cli::InfoRes got = Info();
    EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << got.DebugString();
  }
  cli::Empty empty;
  Ok(Call(&cli::CLI::Stub::SetManagerAddr, Addr(managerAddr_), &empty), "set manager");
  {
    cli::InfoRes want;
    want.set_version(daemonVersion_);
    want.set_status(cli::InfoRes::STATUS_LOGGED_OUT);
    want.set_manager_addr(managerAddr_);
    want.set_manager_tls(false);
    want.set_subscription_enabled(true);
    const cli::InfoRes got = Info();
    EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << got.DebugString();
  }
  {
    cli::Login_Methods got;
    Ok(Call(&cli::CLI::Stub::GetSupportedLoginMethods, cli::Empty(), &got), "login methods");
    cli::Login_Methods want;
    want.set_username_and_password(true);
    want.set_email_code(true);
    EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << got.DebugString();
  }

  // Sign-in: the flow's state only, no token in the reply.
  {
    cli::Login_PasswordReq req;
    req.set_username("alice");
    req.set_password("alice-pw");
    cli::Login_Res got;
    Ok(Call(&cli::CLI::Stub::LoginWithPassword, req, &got), "sign-in");
    cli::Login_Res want;
    want.set_state(cli::Login::FLOW_STATE_AUTHENTICATED);
    EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << got.DebugString();
    const auto gets = m_.Requests("UserGet");
    ASSERT_FALSE(gets.empty());
    ASSERT_FALSE(gets.back().authorization.empty());
    EXPECT_THAT(got.SerializeAsString(), Not(HasSubstr(gets.back().authorization)));
  }
  {
    cli::User_Info got;
    Ok(Call(&cli::CLI::Stub::GetUserInfo, cli::Empty(), &got), "user info");
    EXPECT_EQ(got.username(), "alice");
    EXPECT_EQ(got.display_name(), "Alice A.");
    EXPECT_EQ(got.user_id(), "acct-alice");
    EXPECT_EQ(got.email(), "alice@example.test");
    EXPECT_EQ(got.phone_country_code(), "44");
    EXPECT_EQ(got.phone_number(), "7700900123");
    EXPECT_TRUE(got.has_password());
    EXPECT_TRUE(got.is_network_admin());
    EXPECT_FALSE(got.is_user_admin());
    EXPECT_EQ(got.device_limit(), 3);
    EXPECT_GT(got.created_at(), 0);
    ASSERT_TRUE(got.has_access());
    cli::AccessControl_Info access;
    access.set_repeat(true);
    access.set_time_num(30);
    access.set_time_unit(3);
    access.set_traffic_num(100);
    access.set_traffic_unit(4);
    access.set_traffic_used(7);
    EXPECT_TRUE(MessageDifferencer::Equals(got.access(), access)) << got.access().DebugString();
    EXPECT_TRUE(got.has_wechat());
    EXPECT_TRUE(got.has_apple());
    EXPECT_TRUE(got.has_google());
    cli::Subscription_Spec sub;
    sub.set_method("stripe");
    sub.set_type("monthly");
    sub.set_start("2026-01-01T00:00:00Z");
    sub.set_end("2027-01-01T00:00:00Z");
    sub.set_has_subscription(true);
    EXPECT_TRUE(MessageDifferencer::Equals(got.subscription(), sub)) << got.subscription().DebugString();
  }
  {
    cli::ManagerAddrHistory got;
    Ok(Call(&cli::CLI::Stub::GetManagerHistory, cli::Empty(), &got), "history");
    EXPECT_THAT(got.addresses(), ElementsAre(managerAddr_));
  }

  // The network without nodes is not offered.
  cli::NetworkServiceNode_Info office;
  {
    auto* net = office.mutable_network();
    net->set_id("net-wg");
    net->set_name("office");
    net->set_encryption_algo("chacha20poly1305");
    net->set_encryption_protocol("wireguard");
    net->add_routed_networks("10.77.0.0/24");
    net->set_available_node_count(1);
    auto* node = office.add_service_nodes();
    node->set_id("wg-1");
    node->set_name("wg-node");
  }
  {
    cli::NetworkServiceNode_List got;
    Ok(Call(&cli::CLI::Stub::ListNetworkAndServiceNodes, cli::Empty(), &got), "list");
    ASSERT_EQ(got.list_size(), 1) << got.DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(got.list(0), office)) << got.DebugString();
  }
  {
    cli::Space_List got;
    Ok(Call(&cli::CLI::Stub::GetMySpace, cli::Empty(), &got), "spaces");
    ASSERT_EQ(got.spaces_size(), 1);
    EXPECT_EQ(got.spaces(0).space_id(), "sp-1");
    EXPECT_EQ(got.spaces(0).space_name(), "home");
    EXPECT_EQ(got.spaces(0).type(), "personal");
    EXPECT_EQ(got.spaces(0).num_users(), 2);
    EXPECT_EQ(got.spaces(0).num_networks(), 1);
    EXPECT_FALSE(got.spaces(0).is_system());
  }

  cli::Network_Name net;
  net.set_name("office");
  Ok(Call(&cli::CLI::Stub::SelectNetwork, net, &empty), "select network");
  cli::ServiceNode_Name node;
  node.set_name("wg-node");
  Ok(Call(&cli::CLI::Stub::SelectServiceNode, node, &empty), "select node");

  auto signedIn = [&](cli::InfoRes_Status status) {
    cli::InfoRes want;
    want.set_version(daemonVersion_);
    want.set_status(status);
    want.set_manager_addr(managerAddr_);
    want.set_subscription_enabled(true);
    want.set_username("alice");
    want.set_selected_network_name("office");
    want.set_selected_service_node_name("wg-node");
    want.set_auto_selected(false);
    *want.add_available_networks_and_service_nodes() = office;
    return want;
  };
  {
    const cli::InfoRes got = Info();
    EXPECT_TRUE(MessageDifferencer::Equals(got, signedIn(cli::InfoRes::STATUS_DISCONNECTED))) << got.DebugString();
  }

  // Statistics without a tunnel: "not connected", the session's fields.
  cli::Stats idle;
  idle.set_tunnel_connected(kNotConnected);
  *idle.mutable_access() = [] {
    cli::AccessControl_Info a;
    a.set_repeat(true);
    a.set_time_num(30);
    a.set_time_unit(3);
    a.set_traffic_num(100);
    a.set_traffic_unit(4);
    a.set_traffic_used(7);
    return a;
  }();
  idle.set_has_subscription(true);
  idle.set_subscription_method("stripe");
  idle.set_subscription_type("monthly");
  idle.set_subscription_start("2026-01-01T00:00:00Z");
  idle.set_subscription_end("2027-01-01T00:00:00Z");
  {
    const cli::Stats got = Stats();
    EXPECT_TRUE(MessageDifferencer::Equals(got, idle)) << got.DebugString();
  }

  const int64_t before = UnixNow();
  Ok(Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty), "connect");
  const int64_t after = UnixNow();
  {
    const cli::InfoRes got = Info();
    EXPECT_TRUE(MessageDifferencer::Equals(got, signedIn(cli::InfoRes::STATUS_CONNECTED))) << got.DebugString();
  }
  {
    const cli::Stats got = Stats();
    EXPECT_GE(got.tunnel_connected(), before);
    EXPECT_LE(got.tunnel_connected(), after);
    EXPECT_EQ(got.service_endpoint(), wgNs_->peer_addr() + ":51820");
    EXPECT_THAT(got.routed_networks(), ElementsAre("10.77.0.0/24"));
    EXPECT_EQ(got.service_virtual_ip(), "100.64.0.1");
    EXPECT_EQ(got.client_virtual_ip(), "100.64.0.2");
    EXPECT_FALSE(got.reconnecting());
    EXPECT_FALSE(got.grpc_only_reconnecting());
    EXPECT_EQ(got.disconnect_reason(), "");
    EXPECT_TRUE(MessageDifferencer::Equals(got.access(), idle.access())) << got.DebugString();
    EXPECT_TRUE(got.has_subscription());
    EXPECT_GE(got.transmit(), 0);
    EXPECT_GE(got.receive(), 0);
  }

  // The monitor: a status message at once and the next a tick later, each
  // the full status; cancelling ends it and leaves the daemon serving.
  {
    grpc::ClientContext ctx;
    auto reader = stub_->MonitorTunnel(&ctx, cli::Empty());
    cli::InfoRes first, second;
    ASSERT_TRUE(reader->Read(&first));
    ASSERT_TRUE(reader->Read(&second));
    EXPECT_TRUE(MessageDifferencer::Equals(first, signedIn(cli::InfoRes::STATUS_CONNECTED))) << first.DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(second, first));
    ctx.TryCancel();
    while (reader->Read(&second)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  EXPECT_EQ(Info().status(), cli::InfoRes::STATUS_CONNECTED);

  Ok(Call(&cli::CLI::Stub::DisconnectTunnel, cli::Empty(), &empty), "disconnect");
  {
    const cli::InfoRes got = Info();
    EXPECT_TRUE(MessageDifferencer::Equals(got, signedIn(cli::InfoRes::STATUS_DISCONNECTED))) << got.DebugString();
    const cli::Stats stats = Stats();
    EXPECT_TRUE(MessageDifferencer::Equals(stats, idle)) << stats.DebugString();
  }

  Ok(Call(&cli::CLI::Stub::Logout, cli::Empty(), &empty), "logout");
  {
    const cli::InfoRes got = Info();
    EXPECT_EQ(got.status(), cli::InfoRes::STATUS_LOGGED_OUT) << got.DebugString();
    EXPECT_EQ(got.username(), "");
    EXPECT_EQ(got.available_networks_and_service_nodes_size(), 0);
  }

  // The monitor's stream ended without an error on the daemon's side. Its
  // handler sees the cancel only on its next tick, so the line may come late.
  const std::string done = "Stream RPC: /client.cli.CLI/MonitorTunnel completed successfully";
  std::string api = testlib::ReadFile(kLogDir + "/zezed_api.log");
  for (int i = 0; i < 100 && api.find(done) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    api = testlib::ReadFile(kLogDir + "/zezed_api.log");
  }
  EXPECT_NE(api.find(done), std::string::npos);
  EXPECT_EQ(api.find("MonitorTunnel returns error"), std::string::npos);
}

// A feedback's text of any length up to the bound reaches the manager: the
// daemon's CreateFeedback request goes out as the manager's windows open,
// from within its first window to many times it.
TEST_F(DaemonOverSocket, FeedbackTextPastTheWindowReachesTheManager) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  size_t made = 0;
  // The last is the bound of a feedback's text.
  for (const size_t size : {size_t{60'000}, size_t{400'000}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string text(size, 'c');
    for (size_t i = 0; i < size; i += 1000) text[i] = static_cast<char>('a' + (i / 1000) % 26);
    cli::Feedback_SubmitReq req;
    req.set_type(1);
    req.set_content(text);
    const auto t0 = std::chrono::steady_clock::now();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    auto reader = stub_->SubmitFeedback(&ctx, req);
    std::string last;
    for (cli::Feedback_Progress p; reader->Read(&p);) last = p.message();
    const grpc::Status st = reader->Finish();
    ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    EXPECT_EQ(last, "feedback submitted");
    std::printf("a feedback of %zu characters: %lld ms\n", size,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
    const auto create = m_.Requests("CreateFeedback");
    ASSERT_EQ(create.size(), ++made);
    EXPECT_TRUE(dynamic_cast<const dm::pb::Feedback::CreateReq&>(*create.back().message).content() == text);
  }
}

TEST_F(DaemonOverSocket, FeedbackWithLogAndAttachmentReportsEachStage) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const std::string note = dir_ / "note.txt";
  std::ofstream(note) << "what happened\n";

  cli::Feedback_SubmitReq req;
  req.set_type(1);
  req.set_content("the tunnel dropped");
  req.add_attach_paths(note);
  req.set_with_log(true);
  const auto now = std::chrono::system_clock::now();
  req.set_log_start(testlib::Rfc3339(now - 1h));
  req.set_log_end(testlib::Rfc3339(now + 1min));
  req.set_log_expire_days(7);
  grpc::ClientContext ctx;
  auto reader = stub_->SubmitFeedback(&ctx, req);
  std::vector<std::string> seen;
  cli::Feedback_Progress p;
  while (reader->Read(&p)) {
    EXPECT_EQ(p.feedback_id(), "");
    seen.push_back(fmt::format("{} {} {}/{}", static_cast<int>(p.stage()), p.message(), p.current(), p.total()));
  }
  const grpc::Status st = reader->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_THAT(seen, ElementsAre("1 collecting local logs 0/0", "2 uploading zezed_runtime.log 1/2",
                                "3 uploaded zezed_runtime.log 1/2", "2 uploading note.txt 2/2",
                                "3 uploaded note.txt 2/2", "4 creating feedback 0/0", "5 feedback submitted 0/0"));

  cli::Feedback_List list;
  Ok(Call(&cli::CLI::Stub::ListFeedbacks, cli::Empty(), &list), "list feedbacks");
  ASSERT_EQ(list.feedbacks_size(), 1);
  EXPECT_EQ(list.feedbacks(0).content(), "the tunnel dropped");
  EXPECT_EQ(list.feedbacks(0).type(), 1);
  cli::Feedback_Id id;
  id.set_id(list.feedbacks(0).id());
  cli::Feedback fb;
  Ok(Call(&cli::CLI::Stub::GetFeedbackById, id, &fb), "get feedback");
  EXPECT_EQ(fb.id(), id.id());
  // The attachment among the record's files, with the content the caller's file had.
  std::string noteID;
  for (const auto& f : fb.files()) {
    if (f.name() == "note.txt") noteID = f.id();
  }
  ASSERT_FALSE(noteID.empty()) << fb.DebugString();
  EXPECT_EQ(m_.FileContent(noteID).value_or(""), "what happened\n");
  EXPECT_TRUE(fb.has_log_info());

  // The attachment back into a folder: saved under its own name, and only
  // the path comes back.
  const std::string back = dir_ / "back";
  std::filesystem::create_directory(back);
  cli::File_DownloadReq down;
  down.set_module(cli::File::DownloadReq::MODULE_FEEDBACK);
  down.set_module_id(fb.id());
  down.set_file_id(noteID);
  down.set_save_path(back);
  cli::File_DownloadRes saved;
  Ok(Call(&cli::CLI::Stub::DownloadFile, down, &saved), "download");
  EXPECT_EQ(saved.path(), back + "/note.txt");
  EXPECT_EQ(testlib::ReadFile(back + "/note.txt"), "what happened\n");
  // A second download does not replace the file.
  cli::File_DownloadRes again;
  EXPECT_FALSE(Call(&cli::CLI::Stub::DownloadFile, down, &again).ok());
  EXPECT_EQ(again.path(), "");

  cli::File_Config cfg;
  Ok(Call(&cli::CLI::Stub::GetFileConfig, cli::Empty(), &cfg), "file config");
  EXPECT_EQ(cfg.max_file_size(), 1048576);
  EXPECT_THAT(cfg.supported_extensions(), ElementsAre(".txt", ".log"));
}

TEST_F(DaemonOverSocket, FailuresCrossWithTheirStatus) {
  cli::Empty empty;
  struct Case {
    std::string name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;  // empty: any
  };
  const std::vector<Case> before = {
      {"empty manager address", [&] { return Call(&cli::CLI::Stub::SetManagerAddr, Addr(""), &empty); },
       grpc::StatusCode::UNKNOWN, "the input manager address is empty"},
      {"stats without manager", [&] {
         cli::Stats s;
         return Call(&cli::CLI::Stub::GetStats, cli::Empty(), &s);
       }, grpc::StatusCode::OK, ""},
  };
  for (const auto& c : before) {
    const grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_message(), c.message) << c.name;
    }
  }
  Ok(Call(&cli::CLI::Stub::SetManagerAddr, Addr(managerAddr_), &empty), "set manager");

  const std::vector<Case> cases = {
      {"wrong password", [&] {
         cli::Login_PasswordReq req;
         req.set_username("alice");
         req.set_password("not-the-password");
         cli::Login_Res res;
         return Call(&cli::CLI::Stub::LoginWithPassword, req, &res);
       }, grpc::StatusCode::UNAUTHENTICATED, ""},
      {"second factor method 0", [&] {
         cli::Login_MfaReq req;
         req.set_code("123456");
         cli::Login_Res res;
         return Call(&cli::CLI::Stub::LoginMfaVerify, req, &res);
       }, grpc::StatusCode::UNKNOWN, "unknown MFA method"},
      {"user record signed out", [&] {
         cli::User_Info u;
         return Call(&cli::CLI::Stub::GetUserInfo, cli::Empty(), &u);
       }, grpc::StatusCode::UNKNOWN, "not logged in yet"},
      {"connect signed out", [&] { return Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty); },
       grpc::StatusCode::UNKNOWN, ""},
  };
  for (const auto& c : cases) {
    const grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_message(), c.message) << c.name;
    }
    EXPECT_THAT(st.error_message(), Not(HasSubstr("not-the-password"))) << c.name;
  }

  // A feedback stream signed out ends before any progress message.
  grpc::ClientContext ctx;
  auto reader = stub_->SubmitFeedback(&ctx, cli::Feedback_SubmitReq());
  cli::Feedback_Progress p;
  EXPECT_FALSE(reader->Read(&p));
  const grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "not logged in yet");

  // The manager unreachable: its status and text as the daemon's link gives them.
  ASSERT_NO_FATAL_FAILURE(SignIn());
  m_.Stop();
  cli::User_Info u;
  const grpc::Status gone = Call(&cli::CLI::Stub::GetUserInfo, cli::Empty(), &u);
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::INTERNAL) << gone.error_message();
  EXPECT_EQ(gone.error_message(), "network unreachable");
}

// What one local user may hold of the socket: connections and monitor
// streams are bounded per user, all monitors share one status read per
// tick, and root is served throughout.
TEST_F(DaemonOverSocket, OneUserCannotHoldTheSocketFromOthers) {
  ASSERT_NO_FATAL_FAILURE(SignIn());

  // Connections that never make a call: 64 are kept, the next is closed.
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    const int fd = testlib::ConnectUnixAs(kSocket, 65534, 65534);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testlib::SendPreface(fd));
    idle.push_back(fd);
  }
  const int over = testlib::ConnectUnixAs(kSocket, 65534, 65534);
  ASSERT_GE(over, 0);
  testlib::SendPreface(over);
  EXPECT_TRUE(testlib::ClosedByPeer(over, 5s)) << "a 65th connection of one user was kept";
  ::close(over);
  EXPECT_EQ(Info().status(), cli::InfoRes::STATUS_DISCONNECTED);
  for (int fd : idle) ::close(fd);

  // Monitor streams: 16 per user, on one connection or many. The daemon
  // notices the closed connections as gRPC drops them.
  std::unique_ptr<cli::CLI::Stub> nobody;
  for (int i = 0; i < 100 && nobody == nullptr; ++i) {
    auto stub = cli::CLI::NewStub(testlib::ChannelAs(kSocket, 65534, 65534));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 2s);
    cli::InfoRes info;
    if (stub->Info(&ctx, cli::Empty(), &info).ok()) {
      nobody = std::move(stub);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_NE(nobody, nullptr) << "the closed connections still count";
  struct Monitor {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<cli::InfoRes>> reader;
  };
  std::vector<std::unique_ptr<Monitor>> monitors;
  auto open = [&](cli::CLI::Stub& stub) {
    auto m = std::make_unique<Monitor>();
    m->reader = stub.MonitorTunnel(&m->ctx, cli::Empty());
    cli::InfoRes first;
    const bool ok = m->reader->Read(&first);
    if (ok) {
      EXPECT_EQ(first.status(), cli::InfoRes::STATUS_DISCONNECTED);
    }
    monitors.push_back(std::move(m));
    return ok;
  };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(open(*nobody)) << i;
  const bool seventeenth = open(*nobody);
  EXPECT_FALSE(seventeenth) << "a 17th monitor of one user was let in";
  if (seventeenth) monitors.back()->ctx.TryCancel();
  const grpc::Status refused = monitors.back()->reader->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "too many open tunnel monitors of this user (at most 16)");
  monitors.pop_back();
  ASSERT_TRUE(open(*stub_)) << "root's monitor was refused";

  // 17 streams tick once a second each; the core's status (and with it the
  // manager's network list) is read about once a second for all of them.
  m_.ClearRequests();
  std::this_thread::sleep_for(3s);
  EXPECT_LE(m_.Requests("ClientListNetworks").size(), 7u);
  EXPECT_EQ(Info().status(), cli::InfoRes::STATUS_DISCONNECTED);

  for (auto& m : monitors) m->ctx.TryCancel();
  for (auto& m : monitors) {
    cli::InfoRes tick;
    while (m->reader->Read(&tick)) {
    }
    m->reader->Finish();
  }
  monitors.clear();
  // The slots go back as the handlers end (on their next tick).
  bool reopened = false;
  for (int i = 0; i < 50 && !reopened; ++i) {
    reopened = open(*nobody);
    Monitor& m = *monitors.back();
    if (reopened) {
      m.ctx.TryCancel();
      cli::InfoRes tick;
      while (m.reader->Read(&tick)) {
      }
    }
    m.reader->Finish();
    monitors.clear();
    if (!reopened) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reopened);
}

// Files of the kernel's interface file systems are refused, also through a
// magic link, whatever the caller may read; a caller's text is bounded before
// it reaches the core, and written to the log on one escaped line.
TEST_F(DaemonOverSocket, KernelFilesAreNotUploadedAndCallersTextsAreBounded) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string mine = dir_ / "mine.txt";
  std::ofstream(mine) << "a note\n";
  ASSERT_EQ(::chmod(mine.c_str(), 0644), 0);
  auto nobody = cli::CLI::NewStub(testlib::ChannelAs(kSocket, 65534, 65534));
  auto upload = [&](const std::string& path) {
    cli::File_UploadReq req;
    req.set_path(path);
    cli::File_Id id;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    return nobody->UploadFile(&ctx, req, &id);
  };
  Ok(upload(mine), "upload of the caller's own file");
  m_.ClearRequests();

  struct Case {
    std::string path, reason;
  };
  const std::vector<Case> refused = {
      {"/proc/self/maps", "a file of the kernel's proc file system is not uploaded"},
      {"/proc/thread-self/maps", "a file of the kernel's proc file system is not uploaded"},
      {"/proc/self/fdinfo/0", "a file of the kernel's proc file system is not uploaded"},
      {"/sys/kernel/uevent_seqnum", "a file of the kernel's sysfs file system is not uploaded"},
      {"/proc/self/root/etc/passwd", "a file of the kernel's proc file system is not uploaded"},
      {"/proc/self/cwd/etc/passwd", "a file of the kernel's proc file system is not uploaded"},
  };
  for (const Case& c : refused) {
    const grpc::Status st = upload(c.path);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.path;
    EXPECT_EQ(st.error_message(), "failed to open file " + c.path + ": open " + c.path + ": " + c.reason);
  }
  EXPECT_TRUE(m_.Requests("UploadFile").empty()) << "a kernel file reached the manager";

  // Texts over their bounds, refused before the core.
  cli::Empty empty;
  struct TooLong {
    std::string name;
    std::function<grpc::Status()> call;
    std::string message;
  };
  const std::vector<TooLong> texts = {
      {"network name", [&] {
         cli::Network_Name n;
         n.set_name(std::string(1025, 'n'));
         return Call(&cli::CLI::Stub::SelectNetwork, n, &empty);
       }, "network name is too long: 1025 bytes, at most 1024"},
      {"upload path", [&] { return upload("/" + std::string(4095, 'p')); },
       "file path is too long: 4096 bytes, at most 4095"},
      {"password", [&] {
         cli::Login_PasswordReq req;
         req.set_username("alice");
         req.set_password(std::string(4097, 'w'));
         cli::Login_Res res;
         return Call(&cli::CLI::Stub::LoginWithPassword, req, &res);
       }, "password is too long: 4097 bytes, at most 4096"},
      {"feedback id", [&] {
         cli::Feedback_Id id;
         id.set_id(std::string(1025, 'i'));
         cli::Feedback f;
         return Call(&cli::CLI::Stub::GetFeedbackById, id, &f);
       }, "feedback id is too long: 1025 bytes, at most 1024"},
  };
  for (const TooLong& t : texts) {
    const grpc::Status st = t.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << t.name;
    EXPECT_EQ(st.error_message(), t.message) << t.name;
  }
  auto feedback = [&](const cli::Feedback_SubmitReq& req) {
    grpc::ClientContext ctx;
    auto reader = stub_->SubmitFeedback(&ctx, req);
    cli::Feedback_Progress p;
    EXPECT_FALSE(reader->Read(&p)) << "a progress message before the refusal";
    return reader->Finish();
  };
  {
    cli::Feedback_SubmitReq req;
    req.set_content(std::string((1 << 20) + 1, 'c'));
    EXPECT_EQ(feedback(req).error_message(), "feedback content is too long: 1048577 bytes, at most 1048576");
    req.set_content("ok");
    for (int i = 0; i < 65; ++i) req.add_attach_paths(mine);
    EXPECT_EQ(feedback(req).error_message(), "too many attachments: 65, at most 64");
  }
  EXPECT_TRUE(m_.Requests("UploadFile").empty());
  EXPECT_TRUE(m_.Requests("CreateFeedback").empty());
  EXPECT_TRUE(m_.Requests("GetFeedbackById").empty());

  // A forged line and a long text in an error: one escaped line, cut.
  const std::string forged = "/nonexistent\n[zezed][ERROR][2026-12-16T00:00:00Z]: FORGED\ny:1";
  EXPECT_FALSE(upload(forged).ok());
  const std::string longPath = "/" + std::string(3000, 'q');
  EXPECT_FALSE(upload(longPath).ok());
  const std::string api = testlib::ReadFile(kLogDir + "/zezed_api.log");
  EXPECT_THAT(api, Not(HasSubstr("\n[zezed][ERROR][2026-12-16T00:00:00Z]")));
  EXPECT_THAT(api, HasSubstr("/nonexistent\\n[zezed][ERROR][2026-12-16T00:00:00Z]: FORGED\\ny:1"));
  std::istringstream lines(api);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 1200u) << line.substr(0, 200);
    if (line.find("qqqq") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr(" more bytes)"));
    }
  }
}

// One user cannot rotate the API log's history away: a caller's text takes
// at most 1 KiB of a line as written, escapes counted, and the lines of one
// user's calls are bounded per second, with a line that says how many were
// left out. Root's calls are all written meanwhile.
TEST_F(DaemonOverSocket, OneUsersCallsAreBoundedInTheApiLog) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const std::string apiLog = kLogDir + "/zezed_api.log";
  const size_t before = testlib::ReadFile(apiLog).size();
  auto nobody = cli::CLI::NewStub(testlib::ChannelAs(kSocket, 65534, 65534));
  ASSERT_NE(nobody, nullptr);

  // Every byte of this path is escaped as four; the error names it twice.
  // (More would pass the metadata bound of the client for the status text.)
  cli::File_UploadReq up;
  up.set_path("/" + std::string(600, '\x01'));
  cli::File_Id id;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    const grpc::Status st = nobody->UploadFile(&ctx, up, &id);
    EXPECT_THAT(st.error_message(), HasSubstr("failed to open file /\x01\x01"));
  }
  std::string api = testlib::ReadFile(apiLog).substr(before);
  const size_t errAt = api.find("/client.cli.CLI/UploadFile returns error: ");
  ASSERT_NE(errAt, std::string::npos) << api.substr(0, 2000);
  const std::string line = api.substr(errAt, api.find('\n', errAt) - errAt);
  EXPECT_LE(line.size(), 1200u) << line.substr(0, 200);
  EXPECT_THAT(line, HasSubstr(" more bytes)"));

  // A flood of refused calls, with a call of root's now and then.
  const int kCalls = 300;
  int rootCalls = 0;
  cli::Network_Name name;
  name.set_name(std::string(1025, 'n'));
  cli::Empty empty;
  for (int i = 0; i < kCalls; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    const grpc::Status st = nobody->SelectNetwork(&ctx, name, &empty);
    EXPECT_EQ(st.error_message(), "network name is too long: 1025 bytes, at most 1024");
    if (i % 50 == 0) {
      Info();
      ++rootCalls;
    }
  }
  // What was left out is counted within a second, with no further call.
  size_t written = 0, leftOut = 0, reports = 0, rootLines = 0;
  auto count = [&] {
    api = testlib::ReadFile(apiLog).substr(before);
    std::istringstream lines(api);
    written = leftOut = reports = rootLines = 0;
    const std::string mark = "left out ";
    for (std::string l; std::getline(lines, l);) {
      written += testlib::Has(l, "/client.cli.CLI/SelectNetwork ");
      rootLines += testlib::Has(l, "/client.cli.CLI/Info ");
      const size_t at = l.find(mark);
      if (at != std::string::npos &&
          testlib::Has(l, "of the calls of uid 65534 (at most 400 at once and 20 a second for one user)")) {
        ++reports;
        leftOut += std::stoul(l.substr(at + mark.size()));
      }
    }
    return written + leftOut + 2 == 2u * kCalls + 2;
  };
  EXPECT_TRUE(testlib::WaitUntil(count, 5s)) << "every line is written or counted: " << written << " + " << leftOut;
  EXPECT_GE(reports, 1u) << api.substr(0, 4000);
  EXPECT_EQ(rootLines, 2u * rootCalls) << "a call of root's was left out";
}

// Log slices of one user's feedback are bounded in number while they wait
// for their uploads; another user's still collect, and the slots come back
// when the streams end.
TEST_F(DaemonOverSocket, FeedbackLogCollectionsOfOneUserAreBounded) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const char* tmp = std::getenv("TMPDIR");
  const std::string tmpDir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  auto slices = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmpDir)) {
      if (e.path().filename().string().starts_with("kelm-feedback-log-")) ++n;
    }
    return n;
  };
  const int slicesBefore = slices();
  m_.Script("UploadFile", dm::Answer::Stall());
  m_.Script("UploadFile", dm::Answer::Stall());

  cli::Feedback_SubmitReq req;
  req.set_type(1);
  req.set_content("slow uploads");
  req.set_with_log(true);
  const auto now = std::chrono::system_clock::now();
  req.set_log_start(testlib::Rfc3339(now - 1h));
  req.set_log_end(testlib::Rfc3339(now + 1min));
  req.set_log_expire_days(7);

  auto nobody = cli::CLI::NewStub(testlib::ChannelAs(kSocket, 65534, 65534));
  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<cli::Feedback_Progress>> reader;
    std::vector<std::string> seen;
    // Reads up to `n` messages.
    void Read(size_t n) {
      cli::Feedback_Progress p;
      while (seen.size() < n && reader->Read(&p)) {
        seen.push_back(fmt::format("{} {}", static_cast<int>(p.stage()), p.message()));
      }
    }
  };
  std::vector<std::unique_ptr<Stream>> stalled;
  for (int i = 0; i < 2; ++i) {
    auto s = std::make_unique<Stream>();
    s->reader = nobody->SubmitFeedback(&s->ctx, req);
    s->Read(2);
    EXPECT_THAT(s->seen, ElementsAre("1 collecting local logs", "2 uploading zezed_runtime.log"));
    stalled.push_back(std::move(s));
  }
  ASSERT_TRUE(m_.WaitRequests("UploadFile", 2, 10s));
  EXPECT_EQ(slices(), slicesBefore + 2);
  {
    Stream third;
    third.reader = nobody->SubmitFeedback(&third.ctx, req);
    third.Read(10);
    EXPECT_THAT(third.seen, ::testing::IsEmpty()) << "refused before any step";
    const grpc::Status st = third.reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(),
              "too many feedback log collections of this user at once (at most 2); wait for one to end");
  }
  EXPECT_EQ(slices(), slicesBefore + 2);
  {
    // Root is another user.
    Stream root;
    root.reader = stub_->SubmitFeedback(&root.ctx, req);
    root.Read(10);
    EXPECT_EQ(root.seen.size(), 5u) << ::testing::PrintToString(root.seen);
    EXPECT_TRUE(root.reader->Finish().ok());
  }

  for (auto& s : stalled) s->ctx.TryCancel();
  for (auto& s : stalled) {
    s->Read(10);
    s->reader->Finish();
  }
  stalled.clear();
  for (int i = 0; i < 100 && slices() != slicesBefore; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slices(), slicesBefore) << "a stalled feedback's slice was left";
  Stream again;
  again.reader = nobody->SubmitFeedback(&again.ctx, req);
  again.Read(10);
  EXPECT_EQ(again.seen.size(), 5u) << ::testing::PrintToString(again.seen);
  EXPECT_TRUE(again.reader->Finish().ok());
}

// A log window holding more than a user's share of the log bytes: another
// user's feedback is refused with the bound, root's collects it whole (the
// runtime log may hold far more than any user's share).
TEST_F(DaemonOverSocket, RootsLogCollectionIsNotBoundedOtherUsersAre) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  {
    // One stamped line, then 129 MiB of lines without a stamp, which follow it.
    std::ofstream log(kLogDir + "/zezed_runtime.log", std::ios::app);
    log << "[zezed][INFO ][" << testlib::Rfc3339(std::chrono::system_clock::now()) << "]: filler\n";
    const std::string chunk = std::string(1023, 'f') + "\n";
    std::string block;
    for (int i = 0; i < 1024; ++i) block += chunk;
    for (int i = 0; i < 129; ++i) log << block;
  }
  m_.Script("UploadFile", dm::Answer::Stall());
  cli::Feedback_SubmitReq req;
  req.set_type(1);
  req.set_content("a long log");
  req.set_with_log(true);
  const auto now = std::chrono::system_clock::now();
  req.set_log_start(testlib::Rfc3339(now - 1h));
  req.set_log_end(testlib::Rfc3339(now + 1h));
  req.set_log_expire_days(7);
  auto steps = [&](cli::CLI::Stub& stub, grpc::ClientContext& ctx, grpc::Status* end) {
    auto reader = stub.SubmitFeedback(&ctx, req);
    std::vector<std::string> seen;
    cli::Feedback_Progress p;
    while (seen.size() < 2 && reader->Read(&p)) seen.push_back(fmt::format("{} {}", int(p.stage()), p.message()));
    if (seen.size() == 2) ctx.TryCancel();
    *end = reader->Finish();
    return seen;
  };
  {
    auto nobody = cli::CLI::NewStub(testlib::ChannelAs(kSocket, 65534, 65534));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    grpc::Status end;
    EXPECT_THAT(steps(*nobody, ctx, &end), ElementsAre("1 collecting local logs"));
    EXPECT_THAT(end.error_message(), HasSubstr("holds more than 128 MiB; choose a shorter window"));
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  grpc::Status end;
  EXPECT_THAT(steps(*stub_, ctx, &end), ElementsAre("1 collecting local logs", "2 uploading zezed_runtime.log"))
      << end.error_message();
}

// An upload of a file on a mount whose server never answers (a FUSE server
// that never takes its first request; a hung network mount does the same)
// is stuck in the kernel: it holds neither the daemon's stop nor the
// tear-down of the tunnel. The daemon stops within its grace and leaves the
// call behind.
TEST_F(DaemonOverSocket, ACallStuckInACallersFileDoesNotHoldTheStop) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  cli::Network_Name office;
  office.set_name("office");
  cli::Empty empty;
  Ok(Call(&cli::CLI::Stub::SelectNetwork, office, &empty), "select");
  Ok(Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty), "connect");
  ASSERT_EQ(Info().status(), cli::InfoRes::STATUS_CONNECTED);
  ASSERT_THAT(testlib::MustExec({"ip", "rule", "show"}), HasSubstr("fwmark"));

  const std::string mnt = dir_ / "hung";
  ASSERT_TRUE(std::filesystem::create_directory(mnt));
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fuse, 0) << std::strerror(errno);
  const std::string opts = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", fuse);
  ASSERT_EQ(::mount("kelmtest", mnt.c_str(), "fuse.kelmtest", MS_NOSUID | MS_NODEV, opts.c_str()), 0)
      << std::strerror(errno);
  auto upload = std::async(std::launch::async, [&] {
    cli::File_UploadReq req;
    req.set_path(mnt + "/never");
    cli::File_Id id;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 90s);
    return stub_->UploadFile(&ctx, req, &id);
  });
  // The daemon's thread waits on the mount.
  ASSERT_TRUE(testlib::WaitUntil(
      [&] {
        for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_) + "/task")) {
          if (testlib::ReadFile(t.path() / "wchan").find("fuse") != std::string::npos) return true;
        }
        return false;
      },
      10s))
      << testlib::DescribeProcess(daemon_);

  const auto start = std::chrono::steady_clock::now();
  const int status = testlib::StopDaemon(daemon_, 20s);
  daemon_ = -1;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0) << "the daemon did not stop on its own";
  EXPECT_LT(took, 15s);
  EXPECT_NE(upload.get().error_code(), grpc::StatusCode::OK);
  const std::string log = testlib::ReadFile(kLogDir + "/zezed_runtime.log");
  EXPECT_THAT(log, HasSubstr("left 1 control call(s) behind, still running after the stop"));
  EXPECT_THAT(log, HasSubstr("KELM Client Daemon stopped gracefully."));
  // The tear-down ran: the daemon's DNS bypass rule, added at its start and
  // removed last, is gone.
  EXPECT_THAT(testlib::MustExec({"ip", "rule", "show"}), Not(HasSubstr("fwmark")));
  ::umount2(mnt.c_str(), MNT_DETACH);
  ::close(fuse);
}

// A call that its caller gives up ends the manager call under it at once,
// not when the daemon's own call time-out runs out.
TEST_F(DaemonOverSocket, AnAbandonedCallEndsItsManagerCall) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  m_.Script("ListFeedbacksUnderAccount", dm::Answer::Stall());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 1s);
  cli::Feedback_List list;
  EXPECT_EQ(stub_->ListFeedbacks(&ctx, cli::Empty(), &list).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  const std::string done = "Unary RPC: /client.cli.CLI/ListFeedbacks returns error";
  const auto end = std::chrono::steady_clock::now() + 10s;  // the daemon's call time-out is 20 s
  std::string api;
  while (std::chrono::steady_clock::now() < end) {
    api = testlib::ReadFile(kLogDir + "/zezed_api.log");
    if (api.find(done) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(api.find(done), std::string::npos) << "the daemon's ListFeedbacks still runs";
  EXPECT_EQ(Info().status(), cli::InfoRes::STATUS_DISCONNECTED);
}

// The pid of the process whose command line is `args`, or 0.
pid_t PidWithArgs(const std::vector<std::string>& args) {
  std::string run;
  for (const auto& a : args) run += a + '\0';
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testlib::ReadFile(entry.path().string() + "/cmdline") == run) return std::stoi(name);
  }
  return 0;
}

// A stop that reaches the daemon's helpers too: Ctrl-C in the terminal the
// daemon runs in (SIGINT to its process group), and a service manager that
// signals every process of the service at once. The daemon tears down what it
// set up without an error and nothing of the tunnel is left.
TEST_F(DaemonOverSocket, AStopThatReachesTheHelpersTearsDownCleanly) {
  // The fixture's daemon shares this test's process group.
  ASSERT_EQ(StopDaemon(), 0);
  const std::string runtimeLog = kLogDir + "/zezed_runtime.log";
  struct Case {
    const char* name;
    bool group;  // SIGINT to the group, else SIGTERM to the daemon and wireguard-go
  };
  for (const Case& c :
       {Case{"SIGINT to the process group", true}, Case{"SIGTERM to the daemon and wireguard-go", false}}) {
    SCOPED_TRACE(c.name);
    const size_t from = testlib::ReadFile(runtimeLog).size();
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out", true);
    ASSERT_GT(daemon_, 0);
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    stub_ = testlib::FreshDaemonStub();
    ASSERT_NO_FATAL_FAILURE(SignIn());
    cli::Empty empty;
    cli::Network_Name net;
    net.set_name("office");
    Ok(Call(&cli::CLI::Stub::SelectNetwork, net, &empty), "select network");
    cli::ServiceNode_Name node;
    node.set_name("wg-node");
    Ok(Call(&cli::CLI::Stub::SelectServiceNode, node, &empty), "select node");
    Ok(Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty), "connect");
    ASSERT_EQ(Info().status(), cli::InfoRes::STATUS_CONNECTED);
    const pid_t wg = PidWithArgs({"wireguard-go", "kelm_client"});
    ASSERT_GT(wg, 0) << "no wireguard-go runs the tunnel";

    if (c.group) {
      ASSERT_EQ(::kill(-daemon_, SIGINT), 0) << std::strerror(errno);
    } else {
      ::kill(daemon_, SIGTERM);
      ::kill(wg, SIGTERM);
    }
    int st = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(daemon_, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    const bool exited = ::waitpid(daemon_, &st, WNOHANG) != 0;
    if (!exited) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, &st, 0);
    }
    daemon_ = -1;
    EXPECT_TRUE(exited) << "the daemon did not stop";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

    const std::string log = testlib::ReadFile(runtimeLog).substr(from);
    EXPECT_THAT(log, HasSubstr("KELM Client Daemon stopped gracefully.")) << log;
    for (const char* level : {"[ERROR]", "[FATAL]", "[PANIC]"}) EXPECT_THAT(log, Not(HasSubstr(level)));
    // Nothing of the tunnel is left: its helper, device, socket and rules.
    EXPECT_TRUE(testlib::WaitUntil([&] { return PidWithArgs({"wireguard-go", "kelm_client"}) == 0; }, 30s));
    EXPECT_THAT(testlib::MustExec({"ip", "-o", "link", "show"}), Not(HasSubstr("kelm_client")));
    EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/kelm_client.sock"));
    EXPECT_THAT(testlib::MustExec({"ip", "rule", "show"}), Not(HasSubstr("fwmark")));
  }
}

}  // namespace
