// The real daemon against a development manager that misbehaves or whose
// session runs out: an access token that expires while the tunnel is up, a
// control message that does not parse (mid-stream and as the first one), a
// file frame that does not parse, and manager messages far larger than a log
// line. Driven through /run/kelmarc.sock, with a WireGuard node in a peer
// namespace, inside the sandbox.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Stream = dm::pb::Connection::Stream;

const std::string kConfigFile = "/etc/kelm/client/client.conf";

using testlib::Has;
using testlib::WaitUntil;

class ManagerFaults : public ::testing::Test, protected testlib::DaemonClient {
 protected:
  ManagerFaults() : DaemonClient(60s) {}

  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    wgNs_ = testlib::PeerNetns::Create();
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, testlib::AliceStateYAML(wgNs_->peer_addr()), &managerAddr_));
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");
    auto node = hosts_->StartNode("net-wg", "wg-1", wgNs_->name());
    ASSERT_TRUE(node.has_value()) << node.error().Message();
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    stub_ = cli::CLI::NewStub(
        grpc::CreateChannel("unix:" + testlib::kDaemonSocket, grpc::InsecureChannelCredentials()));
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
    cli::Empty empty;
    cli::Network_Name net;
    net.set_name("office");
    ASSERT_TRUE(Call(&cli::CLI::Stub::SelectNetwork, net, &empty).ok());
  }

  void TearDown() override {
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0) << testlib::ReadFile(dir_ / "daemon.out");
    }
    hosts_.reset();
    m_.Stop();
  }

  // Connects; the manager's stream id.
  int Connect() {
    cli::Empty empty;
    const grpc::Status st = Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty);
    EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
    auto s = m_.WaitStream(5s);
    EXPECT_TRUE(s.has_value());
    return s ? s->id : 0;
  }
  std::string Log() { return testlib::ReadFile(testlib::kDaemonRuntimeLog); }
  // The runtime log written since the last call.
  std::string LogSince() {
    std::string all = Log();
    std::string out = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return out;
  }
  // A message of the manager's stream with invalid UTF-8 in a text field:
  // the manager's side sends it, the daemon's side cannot parse it.
  Stream Unparseable() {
    Stream msg;
    msg.set_action(Stream::ACTION_CONNECT);
    auto cfg = m_.OnlineConfigFor("net-wg", "wg-1");
    EXPECT_TRUE(cfg.has_value());
    if (cfg) *msg.mutable_online_config() = *cfg;
    msg.mutable_online_config()->set_encryption("chacha20\xff\xfe");
    return msg;
  }
  bool Ping(const std::string& addr) { return testlib::Exec({"ping", "-c", "1", "-W", "2", addr}).status == 0; }

  testlib::TempDir dir_;
  std::unique_ptr<testlib::PeerNetns> wgNs_;
  dm::Manager m_;
  std::string managerAddr_;
  std::unique_ptr<dm::NodeHost> hosts_;
  pid_t daemon_ = -1;
  size_t seen_ = 0;
};

// Every access token expires at the manager and the control stream drops:
// the gRPC-only reconnect refreshes the token and opens the new stream with
// the new token in the metadata and in the request itself, so the user
// stays signed in and the tunnel stays up.
TEST_F(ManagerFaults, ExpiredTokenAtTheReconnectKeepsTheSessionAndTheTunnel) {
  const int first = Connect();
  ASSERT_GT(first, 0);
  const int64_t connectedAt = Stats().tunnel_connected();
  const auto opened = m_.Requests("ClientConnectTunnel");
  ASSERT_EQ(opened.size(), 1u);
  const std::string oldToken = opened[0].authorization;
  m_.ClearRequests();

  m_.ExpireAllAccessTokens();
  ASSERT_TRUE(m_.CloseStream(first));
  auto next = m_.WaitStream(15s, first);
  ASSERT_TRUE(next.has_value()) << "no new control stream\n" << Log();

  const auto reqs = m_.Requests("ClientConnectTunnel");
  ASSERT_EQ(reqs.size(), 2u) << Log();
  EXPECT_EQ(m_.Requests("AuthRefreshToken").size(), 1u);
  const auto& retry = reqs[1];
  const std::string newToken = retry.authorization;
  EXPECT_NE(newToken, oldToken);
  EXPECT_FALSE(newToken.empty());
  const auto& body = dynamic_cast<const dm::pb::Connection::CreateReq&>(*retry.message);
  EXPECT_EQ(body.access_token(), newToken) << "the retry's request still carries the old token";

  const cli::InfoRes info = Info();
  EXPECT_EQ(info.status(), cli::InfoRes::STATUS_CONNECTED) << info.DebugString() << Log();
  EXPECT_EQ(info.username(), "alice");
  EXPECT_EQ(Stats().tunnel_connected(), connectedAt) << "the tunnel was rebuilt";
  EXPECT_TRUE(Ping("100.64.0.1"));
  EXPECT_TRUE(Has(testlib::ReadFile(kConfigFile), newToken)) << "the refreshed session is not stored";
  EXPECT_THAT(Log(), Not(HasSubstr("server rejected gRPC-only reconnect")));
}

// A mid-stream message that does not parse ends the stream like a stream
// error: the failure is logged, the gRPC-only reconnect opens a new stream,
// and the manager's next order is obeyed. As the first message it fails the
// connect at once with the reason, not after the first-message time-out.
TEST_F(ManagerFaults, UnparseableControlMessageEndsTheStreamAndIsReported) {
  const int first = Connect();
  ASSERT_GT(first, 0);
  LogSince();
  ASSERT_TRUE(m_.SendOrder(first, Unparseable()));
  auto next = m_.WaitStream(15s, first);
  ASSERT_TRUE(next.has_value()) << "no reconnect after the unreadable message\n" << LogSince();
  std::string log = LogSince();
  EXPECT_TRUE(Has(log, "gRPC stream error: the manager sent a control message that could not be read")) << log;
  EXPECT_TRUE(Has(log, "gRPC stream lost, starting gRPC-only reconnect (tunnel preserved)")) << log;
  EXPECT_TRUE(WaitUntil([&] { return Info().status() == cli::InfoRes::STATUS_CONNECTED; }, 5s));

  ASSERT_TRUE(m_.SendDisconnect(next->id, 4));
  EXPECT_TRUE(WaitUntil([&] { return Info().status() == cli::InfoRes::STATUS_DISCONNECTED; }, 10s)) << LogSince();
  EXPECT_EQ(Stats().disconnect_reason(), "The current user has exhausted the traffic quota.");

  // The first message.
  dm::Answer bad;
  bad.messages.push_back(std::make_shared<Stream>(Unparseable()));
  m_.Script("ClientConnectTunnel", bad);
  cli::Empty empty;
  const auto start = std::chrono::steady_clock::now();
  const grpc::Status st = Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.error_message(), HasSubstr("could not be read")) << st.error_message();
  EXPECT_LT(took, 10s) << "the connect waited for the first-message time-out";
  EXPECT_EQ(Info().status(), cli::InfoRes::STATUS_DISCONNECTED);
  EXPECT_TRUE(Has(LogSince(), "receive first message from stream failed: the manager sent a control message"));
}

// A file frame that does not parse, as the first one or after the
// metadata, while the manager holds the stream open: the download ends
// within a few seconds with the reason, and leaves no file behind.
TEST_F(ManagerFaults, UnparseableFileFrameEndsTheDownload) {
  dm::pb::File good, chunk, bad;
  good.mutable_metadata()->set_file_name("note.txt");
  chunk.set_chunk("what happened\n");
  bad.mutable_metadata()->set_file_name("note\xff\xfe.txt");
  const struct {
    const char* name;
    std::vector<dm::pb::File> frames;
  } cases[] = {
      {"first", {bad}},
      {"after-the-metadata", {good, chunk, bad}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dm::Answer held;
    for (const auto& f : c.frames) held.messages.push_back(std::make_shared<dm::pb::File>(f));
    held.stall = true;
    m_.Script("DownloadFile", held);
    const std::string into = dir_ / c.name;
    std::filesystem::create_directory(into);
    cli::File_DownloadReq down;
    down.set_file_id("f-1");
    down.set_save_path(into);
    cli::File_DownloadRes saved;
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status st = Call(&cli::CLI::Stub::DownloadFile, down, &saved);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(st.ok());
    EXPECT_THAT(st.error_message(), HasSubstr("file frame that could not be read")) << st.error_message();
    EXPECT_LT(took, 15s) << "the download waited for the manager's end of a stream it could not read";
    EXPECT_TRUE(std::filesystem::is_empty(into));
  }
}

// A token that is no legal header value (a line end, a byte above ASCII,
// far too long) is refused where it arrives, at the sign-in and at the
// refresh: the call fails with the reason, the daemon stays up and serves,
// and the token is never stored nor sent.
TEST_F(ManagerFaults, TokensThatCannotBeSentAreRefusedAndNeverStored) {
  // Each bad token starts with a mark that must not reach the file in any
  // form, escaped or raw.
  const struct {
    const char* name;
    std::string access, refresh, mark;
  } cases[] = {
      {"line-end", "zq1\ntoken", "refresh-ok", "zq1"},
      {"not-ascii", "zq2\xc3\xa9", "refresh-ok", "zq2"},
      {"refresh-line-end", "access-ok", "zq3\r\nx", "zq3"},
      {"too-long", "zq4" + std::string(9000, 'a'), "refresh-ok", "zq4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sign-in.
    auto flow = std::make_shared<dm::pb::Auth::FlowResult>();
    flow->set_state(dm::pb::Auth::LOGIN_FLOW_AUTHENTICATED);
    flow->mutable_token()->set_access_token(c.access);
    flow->mutable_token()->set_refresh_token(c.refresh);
    m_.Script("AuthFlowVerify", dm::Answer::Reply(flow));
    cli::Login_PasswordReq login;
    login.set_username("alice");
    login.set_password("alice-pw");
    cli::Login_Res res;
    const grpc::Status st = Call(&cli::CLI::Stub::LoginWithPassword, login, &res);
    EXPECT_FALSE(st.ok());
    EXPECT_THAT(st.error_message(), HasSubstr("is not a valid header value")) << st.error_message();
    EXPECT_EQ(Info().status(), cli::InfoRes::STATUS_LOGGED_OUT) << "the daemon is gone, or signed in\n" << Log();
    EXPECT_THAT(testlib::ReadFile(kConfigFile), Not(HasSubstr(c.mark)));

    // The refresh, from a good session.
    m_.ClearScripts();
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
    auto tokens = std::make_shared<dm::pb::Auth::Tokens>();
    tokens->set_access_token(c.access);
    tokens->set_refresh_token(c.refresh);
    m_.Script("UserGet", dm::Answer::Error(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.access_token_expired"));
    m_.Script("AuthRefreshToken", dm::Answer::Reply(tokens));
    m_.ClearRequests();
    cli::User_Info user;
    const grpc::Status refreshed = Call(&cli::CLI::Stub::GetUserInfo, cli::Empty(), &user);
    EXPECT_FALSE(refreshed.ok());
    EXPECT_THAT(refreshed.error_message(), HasSubstr("token has expired"));
    EXPECT_EQ(m_.Requests("AuthRefreshToken").size(), 1u);
    EXPECT_TRUE(Has(Log(), "token refresh refused: the ")) << Log();
    EXPECT_EQ(Info().username(), "") << "signed in with a refused token";
    EXPECT_THAT(testlib::ReadFile(kConfigFile), Not(HasSubstr(c.mark)));
    m_.ClearScripts();
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
  }
}

// A token a caller gives for an account call goes into the metadata as it
// is: one that is no legal header value is refused before any call, and the
// daemon goes on serving. Any local user may send one.
TEST_F(ManagerFaults, CallersTokenThatCannotBeSentIsRefused) {
  m_.ClearRequests();
  for (const std::string& token : {std::string("x\ny"), std::string("x y"), std::string(9000, 't')}) {
    cli::Login_TOTPGenerate req;
    req.set_access_token(token);
    cli::Login_TotpQrCode qr;
    const grpc::Status st = Call(&cli::CLI::Stub::AuthGenerateTotpQrCode, req, &qr);
    EXPECT_FALSE(st.ok());
    EXPECT_THAT(st.error_message(), HasSubstr("the access token is not a valid header value")) << st.error_message();
    cli::Login_Code bind;
    bind.set_code("123456");
    bind.set_access_token(token);
    cli::Empty empty;
    EXPECT_THAT(Call(&cli::CLI::Stub::AuthBindTotp, bind, &empty).error_message(),
                HasSubstr("the access token is not a valid header value"));
  }
  EXPECT_TRUE(m_.Requests("AuthGenerateTotpQrCode").empty());
  EXPECT_TRUE(m_.Requests("AuthBindTotp").empty());
  EXPECT_EQ(Info().username(), "alice") << "the daemon is gone\n" << Log();
}

// A stored session whose token no call could carry (a file edited by hand
// or written by an older daemon): the daemon starts, serves, and that entry
// is signed out with a line that says why.
TEST_F(ManagerFaults, StoredTokenThatCannotBeSentIsDroppedAtStart) {
  ASSERT_EQ(testlib::StopDaemon(daemon_), 0);
  daemon_ = -1;
  std::string conf = testlib::ReadFile(kConfigFile);
  const size_t at = conf.find("access_token: ");
  ASSERT_NE(at, std::string::npos) << conf;
  const size_t end = conf.find('\n', at);
  conf.replace(at, end - at, "access_token: \"bad\\ntoken\"");
  {
    std::ofstream out(kConfigFile, std::ios::trunc);
    out << conf;
  }
  daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon2.out");
  ASSERT_GT(daemon_, 0);
  ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
  stub_ = testlib::FreshDaemonStub();
  const cli::InfoRes info = Info();
  EXPECT_EQ(info.username(), "") << info.DebugString();
  EXPECT_THAT(Log(), HasSubstr("Dropped the stored session of manager " + managerAddr_ +
                               ": its access token is not a valid header value"));
  // It signs in again as ever.
  ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
  EXPECT_EQ(Info().username(), "alice");
}

// A manager's error text with a line end and a terminal escape is written
// escaped on one line in the runtime log, its copy on standard output, and
// the API log; it forges no line.
TEST_F(ManagerFaults, ManagerErrorTextForgesNoLogLine) {
  const std::string forged = "x\n[zezed][INFO ][2026-12-16T00:00:00Z]: FORGED\x1b[2J";
  const std::string escaped = R"(x\n[zezed][INFO ][2026-12-16T00:00:00Z]: FORGED\x1b[2J)";
  m_.Script("UserGet", dm::Answer::Status(grpc::StatusCode::INTERNAL, forged));
  m_.Script("UserGet", dm::Answer::Status(grpc::StatusCode::INTERNAL, forged));
  LogSince();
  cli::Stats stats;
  EXPECT_TRUE(Call(&cli::CLI::Stub::GetStats, cli::Empty(), &stats).ok());
  cli::User_Info user;
  const grpc::Status st = Call(&cli::CLI::Stub::GetUserInfo, cli::Empty(), &user);
  EXPECT_FALSE(st.ok());
  const std::string apiLog = testlib::ReadFile("/var/log/kelm/client/daemon/zezed_api.log");
  for (const auto& [name, text] : {std::pair{"runtime", LogSince()},
                                   std::pair{"stdout", testlib::ReadFile(dir_ / "daemon.out")},
                                   std::pair{"api", apiLog}}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(text, Not(HasSubstr("\n[zezed][INFO ][2026-12-16T00:00:00Z]: FORGED")));
    EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  }
  EXPECT_THAT(Log(), HasSubstr("GetStats: getUserInfo failed, using cached values: " + escaped));
  EXPECT_THAT(apiLog, HasSubstr("GetUserInfo returns error: rpc error: code = Internal desc = " + escaped));
}

// Manager messages far longer than a log line: every line that carries one
// is cut with a marker, whether the text sits in one field or in a long
// list of routed networks.
TEST_F(ManagerFaults, HugeManagerMessagesAreCutInTheLog) {
  const int first = Connect();
  ASSERT_GT(first, 0);
  LogSince();
  // One field of 4 MiB (name spaces do not count as a routed change, the
  // tunnel stays as it is) and 3000 routed networks (a port change that
  // configures all of them).
  ASSERT_TRUE(m_.SendNewConfig(first, [](dm::pb::Connection::Stream::OnlineConfig& c) {
    c.add_proxy_domains(std::string(4 << 20, 'a') + ".test");
  }));
  ASSERT_TRUE(WaitUntil([&] { return Has(Log(), "skipping re-dial"); }, 10s)) << LogSince();
  ASSERT_TRUE(m_.SendNewConfig(first, [](dm::pb::Connection::Stream::OnlineConfig& c) {
    for (int i = 0; i < 3000; ++i) {
      c.add_proxy_cidrs("10.80." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32");
    }
  }));
  ASSERT_TRUE(WaitUntil([&] { return Has(Log(), "add allowed IPs [[100.64.0.1/32 100.64.0.0/24 10.77.0.0/24 10.80."); },
                        30s))
      << LogSince();
  EXPECT_EQ(Info().status(), cli::InfoRes::STATUS_CONNECTED);

  const std::string log = LogSince();
  std::istringstream lines(log);
  size_t longest = 0;
  std::string longestLine;
  int cut = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > longest) {
      longest = line.size();
      longestLine = line.substr(0, 200);
    }
    cut += Has(line, " more bytes)");
  }
  EXPECT_LT(longest, 16u * 1024) << "a log line of " << longest << " bytes: " << longestLine;
  EXPECT_GE(cut, 3) << "the cut lines carry the marker";
  // The field's marker counts the bytes of the field, not of its copy.
  EXPECT_TRUE(Has(log, "aaaa...(" + std::to_string((4 << 20) + 5 - 1024) + " more bytes)")) << longestLine;
}

}  // namespace
