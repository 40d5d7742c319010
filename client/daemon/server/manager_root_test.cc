// In the sandbox, against the development manager in this process: the
// manager connection (TLS, plaintext, refused certificates, unreachable
// managers), the call wrapper's mapping and refresh, the resume of a stored
// session, and the ping task's rebuilds.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "client/daemon/config/config.h"
#include "client/daemon/config/log_settings.h"
#include "client/daemon/server/control_stream.h"
#include "client/daemon/server/testing.h"
#include "client/utils/errors.h"
#include "corelib/log/log.h"
#include "tests/lib/testlib.h"
#include "tests/lib/tls_peer.h"
#include "tools/devmanager/crypto.h"
#include "tools/devmanager/devmanager.h"
#include "utils/address.h"

namespace client::daemon::server {
namespace {

using namespace std::chrono_literals;
namespace dm = tools::devmanager;

constexpr char kState[] = R"(
accounts:
  - username: alice
    password: alice-pw
networks:
  - id: net-a
    name: Office
    segment: 100.64.0.0/24
    nodes:
      - id: node-1
        name: First
        kind: wireguard
        endpoint: 10.9.0.2:51820
        service_virtual_ip: 100.64.0.1
        client_virtual_ip: 100.64.0.2
      - id: node-2
        name: Second
        kind: wireguard
        endpoint: 10.9.0.3:51820
        service_virtual_ip: 100.64.0.1
        client_virtual_ip: 100.64.0.3
  - id: net-b
    name: Lab
    segment: 100.65.0.0/24
    nodes:
      - id: node-3
        name: Third
        kind: wireguard
        endpoint: 10.9.1.2:51820
        service_virtual_ip: 100.65.0.1
        client_virtual_ip: 100.65.0.2
)";

const std::string kRuntimeLog = std::string(config::kDaemonLogDir) + "/zezed_runtime.log";

std::string ReadLogFrom(size_t& seen) {
  std::string all = testlib::ReadFile(kRuntimeLog);
  std::string out = all.substr(std::min(seen, all.size()));
  seen = all.size();
  return out;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void WriteHosts(const std::string& ip) {
  std::ofstream f("/etc/hosts", std::ios::trunc);
  f << "127.0.0.1 localhost\n" << ip << " manager.test\n";
}

std::unique_ptr<dm::Manager> StartManager(dm::Options o) {
  auto m = std::make_unique<dm::Manager>();
  EXPECT_TRUE(m->LoadStateYAML(kState).has_value());
  o.log = [](const std::string&) {};
  auto addr = m->Start(o);
  EXPECT_TRUE(addr.has_value()) << (addr.has_value() ? "" : addr.error().Message());
  return m;
}

std::optional<config::History> HistoryOf(const std::string& addr) {
  for (const auto& h : config::GetManagerHistory()) {
    if (h.KELMManager == addr) return h;
  }
  return std::nullopt;
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class ManagerLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(corelib::log::Init(config::DaemonLoggerConfig()).has_value());
    ASSERT_TRUE(config::GetLinuxClientConfig().has_value());
    WriteHosts("127.0.0.1");
  }
  // The trust store as each test found it: certificates of other tests with
  // the same name would be tried first.
  void SetUp() override { roots_ = testlib::ReadFile(kRoots); }
  void TearDown() override {
    if (!roots_.empty()) std::ofstream(kRoots, std::ios::trunc) << roots_;
  }
  static constexpr const char* kRoots = "/etc/ssl/certs/ca-certificates.crt";
  std::string roots_;
  size_t seen_ = 0;
};

TEST_F(ManagerLinkTest, PlaintextManagerAfterTheTlsAttemptAndTlsManagerByName) {
  ReadLogFrom(seen_);
  auto plain = StartManager({});
  auto s = ServerTestAccess::Bare();
  ASSERT_TRUE(s->SetManagerAddr(plain->Address()).has_value());
  std::string log = ReadLogFrom(seen_);
  EXPECT_TRUE(Has(log, "⚠ Non-TLS Connection - Insecure connection established")) << log;
  // The TLS attempt's line comes first, then the plaintext attempt's.
  const std::string host = plain->Address().substr(0, plain->Address().rfind(':'));
  const size_t tlsLine = log.find("Using TLS connection for domain: " + host);
  const size_t plainLine = log.find("Using insecure connection for IP address/localhost: " + host);
  EXPECT_NE(tlsLine, std::string::npos) << log;
  EXPECT_NE(plainLine, std::string::npos) << log;
  EXPECT_LT(tlsLine, plainLine) << log;
  EXPECT_FALSE(ServerTestAccess::managerTls(*s));
  EXPECT_EQ(s->Info().managerAddr, plain->Address());
  EXPECT_FALSE(s->Info().managerTls);
  EXPECT_EQ(s->GetFileConfig().maxFileSize, 10 * 1024 * 1024);

  // A certificate for manager.test that the system trusts: the connection
  // goes to the resolved address with the name as server name and authority.
  testlib::TempDir dir;
  dm::Options o;
  o.tls = dm::TlsMode::kCA;
  o.host = "manager.test";
  o.ca_file = dir / "ca.pem";
  auto tls = StartManager(o);
  {
    std::ofstream roots("/etc/ssl/certs/ca-certificates.crt", std::ios::app);
    roots << "\n" << tls->CACertPEM();
  }
  std::string addr = "manager.test:" + std::to_string(tls->Port());
  ASSERT_TRUE(s->SetManagerAddr(addr).has_value());
  log = ReadLogFrom(seen_);
  EXPECT_TRUE(Has(log, "✓ TLS Connection - Secure connection established")) << log;
  EXPECT_FALSE(Has(log, "Non-TLS"));
  EXPECT_TRUE(ServerTestAccess::managerTls(*s));
  EXPECT_EQ(ServerTestAccess::managerIP(*s)->String(), "127.0.0.1");
  s->Destroy();
}

// A plaintext answer to the TLS attempt is taken only from a manager given
// by address or as localhost: for a host name it is what anyone on the path
// could send, and the TLS failure stands.
TEST_F(ManagerLinkTest, PlaintextOnlyForAManagerByAddressOrLocalhost) {
  auto plain = StartManager({});
  const std::string port = std::to_string(plain->Port());
  struct Case {
    std::string host;
    bool plaintext;
  };
  for (const Case& c : {Case{"manager.test", false}, Case{"MANAGER.test", false}, Case{"localhost", true},
                        Case{"LocalHost", true}, Case{"127.0.0.1", true}}) {
    SCOPED_TRACE(c.host);
    auto s = ServerTestAccess::Bare();
    ReadLogFrom(seen_);
    plain->ClearRequests();
    auto r = s->SetManagerAddr(c.host + ":" + port);
    const std::string log = ReadLogFrom(seen_);
    if (c.plaintext) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(Has(log, "Using insecure connection for IP address/localhost: " + c.host)) << log;
      EXPECT_TRUE(Has(log, "⚠ Non-TLS Connection - Insecure connection established")) << log;
      EXPECT_FALSE(ServerTestAccess::managerTls(*s));
      EXPECT_FALSE(plain->Requests("GetGlobalConfiguration").empty());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Has(r.error().Message(), "first record does not look like a TLS handshake")) << r.error().Message();
      EXPECT_FALSE(Has(log, "Using insecure connection")) << "a plaintext attempt followed: " << log;
      EXPECT_FALSE(Has(log, "Connection - ")) << log;
      EXPECT_EQ(ServerTestAccess::managerConn(*s), nullptr);
      EXPECT_EQ(s->Info().managerAddr, "");
      EXPECT_TRUE(plain->Requests().empty()) << "a call reached the manager";
    }
    s->Destroy();
  }
}

TEST_F(ManagerLinkTest, RefusedCertificateNeverFallsBackAndUnreachableIsNetworkUnreachable) {
  testlib::TempDir dir;
  dm::Options o;
  o.tls = dm::TlsMode::kSelfSigned;
  o.host = "manager.test";
  o.ca_file = dir / "self.pem";
  auto m = StartManager(o);
  auto s = ServerTestAccess::Bare();
  ReadLogFrom(seen_);
  auto r = s->SetManagerAddr("manager.test:" + std::to_string(m->Port()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Has(r.error().Message(), "authentication handshake failed")) << r.error().Message();
  EXPECT_EQ(ServerTestAccess::managerConn(*s), nullptr);
  EXPECT_EQ(s->Info().managerAddr, "");
  std::string log = ReadLogFrom(seen_);
  EXPECT_FALSE(Has(log, "Using insecure connection")) << "a plaintext attempt followed: " << log;
  EXPECT_FALSE(Has(log, "Connection - "));

  // Nothing listens on the port.
  int port = m->Port();
  m->Stop();
  r = s->SetManagerAddr("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(corelib::Is(r.error(), client::utils::ErrNetworkUnreachable));
  EXPECT_EQ(corelib::StatusCode(r.error()), 13);
  EXPECT_EQ(r.error().Message(), "network unreachable");
  s->Destroy();
}

// A failed handshake reaches the caller as itself, not as an unreachable
// manager, whichever way the connect went: a certificate refused when the
// daemon's own lookup of the name failed (the channel then dials the name),
// and a TLS peer that offers no HTTP/2.
TEST_F(ManagerLinkTest, FailedHandshakesAreNotAnUnreachableManager) {
  testlib::TempDir dir;
  dm::Options o;
  o.tls = dm::TlsMode::kSelfSigned;
  o.host = "manager.test";
  o.ca_file = dir / "self.pem";
  auto m = StartManager(o);
  auto certs = dm::MakeCertificates("127.0.0.1", false);
  ASSERT_TRUE(certs.has_value());
  std::ofstream(kRoots, std::ios::app) << "\n" << certs->ca_pem;
  testlib::NoAlpnTlsPeer noAlpn(certs->server_cert_pem, certs->server_key_pem);
  struct Case {
    std::string name, addr;
  } cases[] = {
      {"name not resolved, certificate refused", "manager.test:" + std::to_string(m->Port())},
      {"no ALPN h2", "127.0.0.1:" + std::to_string(noAlpn.port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ServerTestAccess::Bare();
    // The daemon's lookup fails; the system's, which the channel uses,
    // finds the name in /etc/hosts.
    ::utils::SetResolver([](const std::string&) -> corelib::Result<std::vector<corelib::IPAddr>> {
      return corelib::Fail(corelib::Err("no such host"));
    });
    ReadLogFrom(seen_);
    auto r = s->SetManagerAddr(c.addr);
    ::utils::SetResolver({});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Has(r.error().Message(), "authentication handshake failed")) << r.error().Message();
    EXPECT_FALSE(corelib::Is(r.error(), client::utils::ErrNetworkUnreachable)) << r.error().Message();
    EXPECT_FALSE(Has(ReadLogFrom(seen_), "Using insecure connection")) << "a plaintext attempt followed";
    EXPECT_EQ(ServerTestAccess::managerConn(*s), nullptr);
    s->Destroy();
  }
}

// One manager call through the wrapper and what it leaves behind.
struct CallCase {
  std::string name;
  std::string method;                  // "UserGet", "AuthLogout" or "ClientConnectTunnel"
  std::vector<dm::Answer> script;      // answers of `method`, in order
  std::vector<dm::Answer> refresh;     // answers of AuthRefreshToken
  bool callerHoldsMu = true;           // false: prepared by prepareUnaryClientCtx
  int wantCode = 0;                    // 0: success
  std::string wantText;
  std::vector<std::string> wantAuth;   // per call: "old", "new" or "" (no session)
  size_t wantRefreshes = 0;
  std::string wantHistory;             // tokens saved: "old", "new" or ""
};

dm::Answer Err(grpc::StatusCode c, const std::string& code) { return dm::Answer::Error(c, code); }

class CallWrapperTest : public ManagerLinkTest {
 protected:
  void SetUp() override {
    m_ = StartManager({});
    s_ = ServerTestAccess::Bare();
    ASSERT_TRUE(s_->SetManagerAddr(m_->Address()).has_value());
  }
  void TearDown() override { s_->Destroy(); }

  // A fresh session saved in the history, as after a sign-in.
  dm::Tokens SignIn() {
    dm::Tokens t = *m_->SignIn("alice");
    ServerTestAccess::setSession(*s_, t.access_token, t.refresh_token);
    ServerTestAccess::locked(*s_, [&] { return s_->UpdateManagerHistory(); });
    return t;
  }

  corelib::Result<void> Call(const std::string& method, bool callerHoldsMu) {
    Server& s = *s_;
    auto run = [&](const ManagerCall& call) -> corelib::Result<void> {
      if (method == "UserGet") {
        auto r = s.callManager(call, &ManagerStub::UserGet, mgr::Empty());
        if (!r.has_value()) return corelib::Fail(r.error());
      } else if (method == "AuthLogout") {
        auto r = s.callManager(call, &ManagerStub::AuthLogout, mgr::Empty());
        if (!r.has_value()) return corelib::Fail(r.error());
      } else {
        mgr::Connection_CreateReq req;
        // The body carries the token too, as the connect's request does.
        req.set_access_token(call.accessToken.value_or(""));
        req.set_network_id("net-a");
        req.set_wg_public_key("6eA2e6DbrYjl9GfXQq0Y1k8Ue8BCtT4Xd7S8lVqq2x0=");
        auto r = s.openServerStream(call, &ManagerStub::ClientConnectTunnel, req);
        if (!r.has_value()) return corelib::Fail(r.error());
        EXPECT_TRUE((*r)->first.has_value());
        (*r)->Cancel();
      }
      return corelib::Ok();
    };
    if (!callerHoldsMu) {
      auto call = ServerTestAccess::prepareUnaryClientCtx(s);
      if (!call.has_value()) return corelib::Fail(call.error());
      return run(*call);
    }
    return ServerTestAccess::locked(s, [&]() -> corelib::Result<void> {
      auto call = method == "ClientConnectTunnel" ? ServerTestAccess::prepareStreamClient(s)
                                                  : ServerTestAccess::prepareUnaryClient(s);
      if (!call.has_value()) return corelib::Fail(call.error());
      return run(*call);
    });
  }

  std::unique_ptr<dm::Manager> m_;
  std::unique_ptr<Server> s_;
};

TEST_F(CallWrapperTest, StatusTextCallsAuthorizationAndHistoryPerScriptedFailure) {
  using C = grpc::StatusCode;
  const std::string expired = "shared.auth.access_token_expired";
  const std::string invalid = "shared.auth.access_token_invalid";
  const std::vector<CallCase> cases = {
      {"plain success", "UserGet", {}, {}, true, 0, "", {"old"}, 0, "old"},
      {"expired token refreshed once and retried", "UserGet", {Err(C::UNAUTHENTICATED, expired)}, {}, true, 0, "",
       {"old", "new"}, 1, "new"},
      {"refresh and retry from a caller without the lock", "UserGet", {Err(C::UNAUTHENTICATED, invalid)}, {},
       false, 0, "", {"old", "new"}, 1, "new"},
      {"still refused after the refresh", "UserGet",
       {Err(C::UNAUTHENTICATED, invalid), Err(C::UNAUTHENTICATED, expired)}, {}, true, 16, "token has expired",
       {"old", "new"}, 1, ""},
      {"refresh refused", "UserGet", {Err(C::UNAUTHENTICATED, expired)},
       {Err(C::UNAUTHENTICATED, "shared.auth.refresh_token_invalid")}, true, 16, "token has expired", {"old"}, 1,
       ""},
      {"manager unavailable", "UserGet", {dm::Answer::Status(C::UNAVAILABLE, "gone")}, {}, true, 13,
       "network unreachable", {"old"}, 0, "old"},
      {"unavailable on the retry", "UserGet",
       {Err(C::UNAUTHENTICATED, expired), dm::Answer::Status(C::UNAVAILABLE, "gone")}, {}, true, 13,
       "network unreachable", {"old", "new"}, 1, "new"},
      {"other failures keep the manager's status", "UserGet", {Err(C::PERMISSION_DENIED, "shared.user.denied")},
       {}, true, 7, "", {"old"}, 0, "old"},
      {"logout refused counts as success", "AuthLogout", {Err(C::INTERNAL, "shared.system.internal")}, {}, true, 0,
       "", {"old"}, 0, "old"},
      {"logout against an unreachable manager", "AuthLogout", {dm::Answer::Status(C::UNAVAILABLE, "gone")}, {},
       true, 13, "network unreachable", {"old"}, 0, "old"},
      {"control stream reopened after a refresh", "ClientConnectTunnel", {Err(C::UNAUTHENTICATED, expired)}, {},
       true, 0, "", {"old", "new"}, 1, "new"},
      {"control stream still refused", "ClientConnectTunnel",
       {Err(C::UNAUTHENTICATED, expired), Err(C::UNAUTHENTICATED, expired)}, {}, true, 16, "token has expired",
       {"old", "new"}, 1, ""},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    dm::Tokens old = SignIn();
    m_->ClearScripts();
    m_->ClearRequests();
    for (const auto& a : c.script) m_->Script(c.method, a);
    for (const auto& a : c.refresh) m_->Script("AuthRefreshToken", a);

    auto r = Call(c.method, c.callerHoldsMu);
    if (c.wantCode == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(corelib::StatusCode(r.error()), c.wantCode);
      if (!c.wantText.empty()) {
        EXPECT_EQ(r.error().Message(), c.wantText);
      }
      if (c.wantCode == 7) {
        EXPECT_TRUE(Has(r.error().Message(), "shared.user.denied"));
      }
    }
    auto session = ServerTestAccess::session(*s_);
    std::string newToken = session ? session->accessToken : "";
    auto symbolic = [&](const std::string& tok) {
      if (tok == old.access_token) return std::string("old");
      if (!tok.empty()) return std::string("new");
      return std::string("");
    };
    std::vector<std::string> auth;
    for (const auto& req : m_->Requests(c.method)) auth.push_back(symbolic(req.authorization));
    EXPECT_EQ(auth, c.wantAuth);
    if (c.method == "ClientConnectTunnel") {
      // A retry sends the new token wherever the first attempt sent the old one.
      std::vector<std::string> body;
      for (const auto& req : m_->Requests(c.method)) {
        body.push_back(symbolic(dynamic_cast<const mgr::Connection_CreateReq&>(*req.message).access_token()));
      }
      EXPECT_EQ(body, c.wantAuth) << "the request's own token";
    }
    EXPECT_EQ(m_->Requests("AuthRefreshToken").size(), c.wantRefreshes);
    if (c.wantAuth.size() == 2 && c.wantCode == 0) {
      EXPECT_EQ(m_->Requests(c.method)[1].authorization, newToken);
    }
    auto h = HistoryOf(m_->Address());
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(symbolic(h->AccessToken), c.wantHistory);
    EXPECT_EQ(session != nullptr, !c.wantHistory.empty());
  }
}

// A control call whose token expired and whose caller goes while the
// refresh waits on the manager: the refresh ends with the call, and the
// session and its stored tokens stay (a failed refresh drops them).
TEST_F(CallWrapperTest, ARefreshCutOffByTheCallsStopKeepsTheSession) {
  for (bool callerHoldsMu : {true, false}) {
    SCOPED_TRACE(callerHoldsMu ? "caller holds the lock" : "caller without the lock");
    dm::Tokens old = SignIn();
    m_->ClearScripts();
    m_->ClearRequests();
    m_->Script("UserGet", Err(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.access_token_expired"));
    m_->Script("AuthRefreshToken", dm::Answer::Stall());
    std::stop_source gone;
    auto r = std::async(std::launch::async, [&] {
      CallScope scope(CallerClass::User(1000), gone.get_token());
      return Call("UserGet", callerHoldsMu);
    });
    ASSERT_TRUE(m_->WaitRequests("AuthRefreshToken", 1, 10s));
    gone.request_stop();
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready) << "the refresh went on after the stop";
    EXPECT_FALSE(r.get().has_value());
    auto session = ServerTestAccess::session(*s_);
    ASSERT_NE(session, nullptr) << "the session was dropped";
    EXPECT_EQ(session->accessToken, old.access_token);
    auto h = HistoryOf(m_->Address());
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->AccessToken, old.access_token);
  }
}

// Stream opens that the manager refuses, each cancelled by its stop at a
// random moment, most of them close to the end of the opening, where the
// refused stream and its context are already gone: a stop there must not
// reach the freed context (the sanitizer build reports it).
TEST_F(CallWrapperTest, StreamOpensStoppedAtRandomMomentsTouchNoFreedContext) {
  SignIn();
  constexpr int kOpens = 300;
  for (int i = 0; i < kOpens; ++i) {
    m_->Script("ClientConnectTunnel", dm::Answer::Status(grpc::StatusCode::PERMISSION_DENIED, "refused"));
  }
  std::mt19937 rng(12345);
  std::chrono::nanoseconds typical = 300us;
  int refused = 0;
  for (int i = 0; i < kOpens; ++i) {
    auto call = ServerTestAccess::locked(*s_, [&] { return ServerTestAccess::prepareStreamClient(*s_); });
    ASSERT_TRUE(call.has_value());
    std::stop_source stop;
    call->stop = stop.get_token();
    call->callerHoldsMu = false;
    // Around the typical length of an opening, sometimes well before it.
    const double at = (i % 4 == 0 ? std::uniform_real_distribution<double>(0.0, 1.0)
                                  : std::uniform_real_distribution<double>(0.8, 1.2))(rng);
    const auto delay = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(typical.count()) * at));
    const auto begin = std::chrono::steady_clock::now();
    std::thread stopper([&stop, begin, delay] {
      while (std::chrono::steady_clock::now() - begin < delay) {
      }
      stop.request_stop();
    });
    mgr::Connection_CreateReq req;
    req.set_network_id("net-a");
    auto r = s_->openServerStream(*call, &ManagerStub::ClientConnectTunnel, req);
    const auto took = std::chrono::steady_clock::now() - begin;
    stopper.join();
    // Refused by the manager: the stop came late, when the context was gone.
    if (!r.has_value() && corelib::StatusCode(r.error()) == 7) ++refused;
    if (r.has_value()) AbandonStream(*r);
    typical = (typical * 7 + std::chrono::duration_cast<std::chrono::nanoseconds>(took)) / 8;
  }
  EXPECT_GT(refused, kOpens / 4) << "the stops did not reach the end of the openings";
}

TEST_F(CallWrapperTest, SecondFactorDemandedSignsOutInTheBackgroundAfterTheCaller) {
  dm::Tokens t = SignIn();
  m_->Script("UserGet", Err(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.mfa.needed"));
  auto r = ServerTestAccess::locked(*s_, [&]() -> corelib::Result<void> {
    auto call = ServerTestAccess::prepareUnaryClient(*s_);
    auto u = s_->callManager(*call, &ManagerStub::UserGet, mgr::Empty());
    if (!u.has_value()) return corelib::Fail(u.error());
    // The sign-out waits for this holder of the lock.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(m_->Requests("AuthLogout").empty());
    return corelib::Ok();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(corelib::Is(r.error(), client::utils::ErrMfaNeeded));
  EXPECT_EQ(corelib::StatusCode(r.error()), 16);
  ASSERT_TRUE(m_->WaitRequests("AuthLogout", 1, 5s));
  EXPECT_EQ(m_->Requests("AuthLogout")[0].authorization, t.access_token);
  for (int i = 0; i < 200 && ServerTestAccess::session(*s_) != nullptr; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ServerTestAccess::session(*s_), nullptr);
}

TEST_F(CallWrapperTest, WithoutSessionTheAuthorizationIsEmptyAndWithoutManagerNothingIsPrepared) {
  ServerTestAccess::locked(*s_, [&] {
    auto call = ServerTestAccess::prepareUnaryClient(*s_);
    ASSERT_TRUE(call.has_value());
    (void)s_->callManager(*call, &ManagerStub::ClientListNetworks, mgr::Empty());
  });
  auto reqs = m_->Requests("ClientListNetworks");
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].has_authorization);
  EXPECT_EQ(reqs[0].authorization, "");

  auto bare = ServerTestAccess::Bare();
  ServerTestAccess::locked(*bare, [&] {
    for (auto r : {ServerTestAccess::prepareUnaryClient(*bare), ServerTestAccess::prepareStreamClient(*bare)}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "manager is not connected");
    }
  });
  auto r = ServerTestAccess::prepareUnaryClientCtx(*bare);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "manager is not connected");
}

TEST_F(ManagerLinkTest, DestroyCancelsAPingTheManagerNeverAnswers) {
  auto m = StartManager({});
  auto s = ServerTestAccess::Bare(InitOptions{.clock = std::make_shared<FastClock>(100)});
  ASSERT_TRUE(s->SetManagerAddr(m->Address()).has_value());
  size_t before = m->Requests("Ping").size();
  for (int i = 0; i < 5; ++i) m->Script("Ping", dm::Answer::Stall());
  ASSERT_TRUE(m->WaitRequests("Ping", before + 1, 5s));
  // The ping task waits in a call with the 20 s time-out; the stop ends it.
  auto start = std::chrono::steady_clock::now();
  s->Destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The dial of SetManagerAddr holds the lock for up to its 20 s deadline: a
// control call that is cancelled meanwhile ends it at once, and a call
// cancelled while it waited for the lock returns without touching the
// manager link.
TEST_F(ManagerLinkTest, AStoppedCallEndsItsDialAndOneStoppedWhileWaitingDoesNotAct) {
  auto m = StartManager({});
  auto s = ServerTestAccess::Bare();
  ASSERT_TRUE(s->SetManagerAddr(m->Address()).has_value());
  testlib::SilentListener silent;
  ReadLogFrom(seen_);

  std::stop_source dialGone;
  auto dial = std::async(std::launch::async, [&] {
    CallScope scope(CallerClass::User(1000), dialGone.get_token());
    return s->SetManagerAddr(silent.Address());
  });
  ASSERT_TRUE(testlib::WaitUntil([&] { return silent.Accepted() > 0; }, 10s)) << "the dial never began";
  std::stop_source waitGone;
  auto waiting = std::async(std::launch::async, [&] {
    CallScope scope(CallerClass::User(1001), waitGone.get_token());
    return s->SetManagerAddr(m->Address());
  });
  Mutex& mu = ServerTestAccess::mu(*s);
  ASSERT_TRUE(testlib::WaitUntil([&] { return mu.Waiting() == 1; }, 10s));

  waitGone.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "a stopped waiter still waits for the lock";
  auto w = waiting.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(corelib::Is(w.error(), errCallCancelled)) << w.error().Message();

  dialGone.request_stop();
  ASSERT_EQ(dial.wait_for(10s), std::future_status::ready) << "the dial went on after its stop";
  auto d = dial.get();
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(corelib::Is(d.error(), client::utils::ErrNetworkUnreachable)) << d.error().Message();

  const std::string log = ReadLogFrom(seen_);
  EXPECT_TRUE(Has(log, "Setting manager address to " + silent.Address())) << log;
  EXPECT_FALSE(Has(log, "Setting manager address to " + m->Address())) << "the cancelled waiter acted: " << log;
  EXPECT_EQ(s->Info().managerAddr, "");
  // Nothing was left holding or waiting: a call whose stop never comes
  // connects.
  std::stop_source later;
  auto again = std::async(std::launch::async, [&] {
    CallScope scope(CallerClass::Root(), later.get_token());
    return s->SetManagerAddr(m->Address());
  });
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(again.get().has_value());
  EXPECT_EQ(s->Info().managerAddr, m->Address());
  s->Destroy();
}

TEST_F(CallWrapperTest, SetManagerAddrRefusedWhileATunnelIsUp) {
  ServerTestAccess::setTunnelConnected(*s_, true);
  auto r = s_->SetManagerAddr("127.0.0.1:1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tunnel already connected, please disconnect it first");
  EXPECT_EQ(s_->Info().managerAddr, m_->Address());
  ServerTestAccess::setTunnelConnected(*s_, false);
}

// A burst of update-stats orders, as a manager may send on the control
// stream: the user record is read once at once and once more after the
// pause for all the orders that came meanwhile, not once per order, and the
// latest order's figure is what the session keeps.
TEST_F(CallWrapperTest, UpdateStatsOrdersReadTheUserRecordCoalesced) {
  SignIn();
  ServerTestAccess::applyUserInfo(*s_, *s_->GetUserInfo());
  m_->ClearRequests();
  auto order = [&](int64_t used) {
    mgr::Connection_Stream msg;
    msg.set_action(mgr::Connection_Stream::ACTION_UPDATE_STATS);
    msg.mutable_traffic_stats()->set_traffic_used(used);
    ServerTestAccess::handleUpdateStats(*s_, msg);
  };
  auto trafficUsed = [&] {
    auto session = ServerTestAccess::session(*s_);
    return session && session->accessControl ? session->accessControl->TrafficUsed : -1;
  };
  order(1);
  ASSERT_TRUE(m_->WaitRequests("UserGet", 1, 5s));
  EXPECT_EQ(trafficUsed(), 1) << "the order's figure over the record's";
  for (int64_t i = 2; i <= 2000; ++i) order(i);
  EXPECT_EQ(trafficUsed(), 2000) << "each order's figure counts at once";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(m_->Requests("UserGet").size(), 1u) << "a read within the pause";
  ASSERT_TRUE(m_->WaitRequests("UserGet", 2, statsRefreshPause + 5s));
  EXPECT_TRUE(testlib::WaitUntil([&] { return trafficUsed() == 2000; }, 2s)) << trafficUsed();
  std::this_thread::sleep_for(statsRefreshPause + 1s);
  const auto gets = m_->Requests("UserGet");
  ASSERT_EQ(gets.size(), 2u) << "one read for all the orders of the pause";
  EXPECT_GE(gets[1].at - gets[0].at, statsRefreshPause - 100ms);

  // A later order after the pause is read at once again, and an order
  // without a figure leaves the record's.
  order(0);
  ASSERT_TRUE(m_->WaitRequests("UserGet", 3, 5s));
  EXPECT_TRUE(testlib::WaitUntil([&] { return trafficUsed() == 0; }, 2s)) << trafficUsed();
}

// Start-up with a stored session: the first history entry's manager, its
// tokens, and its network and service node by name.
class ResumeTest : public ManagerLinkTest {
 protected:
  void SetUp() override {
    ManagerLinkTest::SetUp();
    m_ = StartManager({});
  }
  // Puts an entry for this manager in front and starts a Server.
  std::unique_ptr<Server> Start(const std::string& network, const std::string& node, const dm::Tokens& t) {
    EXPECT_TRUE(config::UpdateManagerHistory(m_->Address(), network, node, t.access_token, t.refresh_token)
                    .has_value());
    auto s = Server::Init("test");
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  std::unique_ptr<dm::Manager> m_;
};

TEST_F(ResumeTest, SelectionsByNameWithTheNetworkOrTheNodeGone) {
  struct Case {
    std::string network, node;
    ServerTestAccess::Selection want;
  };
  const std::vector<Case> cases = {
      {"Office", "Second", {"net-a", "Office", "node-2", "Second", false}},
      {"Office", "", {"net-a", "Office", "", "", true}},
      {"Office", "Gone", {"net-a", "Office", "", "", true}},
      {"Gone", "Second", {"", "", "", "", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + "/" + c.node);
    dm::Tokens t = *m_->SignIn("alice");
    auto s = Start(c.network, c.node, t);
    auto sel = ServerTestAccess::selection(*s);
    EXPECT_EQ(sel.networkID, c.want.networkID);
    EXPECT_EQ(sel.networkName, c.want.networkName);
    EXPECT_EQ(sel.nodeID, c.want.nodeID);
    EXPECT_EQ(sel.nodeName, c.want.nodeName);
    EXPECT_EQ(sel.autoSelected, c.want.autoSelected);
    InfoResult info = s->Info();
    EXPECT_EQ(info.username, "alice");
    EXPECT_EQ(info.availableNetworks.size(), 2u);
    ASSERT_EQ(info.availableServiceNodes.size(), 2u);
    EXPECT_EQ(info.availableServiceNodes[0].size(), 2u);
    // This device's record was brought up to date on the way.
    EXPECT_FALSE(m_->Requests("DeviceUpdateInfo").empty());
    s->Destroy();
    m_->ClearRequests();
  }
}

TEST_F(ResumeTest, RefreshDuringTheResumeKeepsTheStoredSelection) {
  dm::Tokens t = *m_->SignIn("alice");
  m_->ExpireAccessToken(t.access_token);
  auto s = Start("Office", "Second", t);
  auto session = ServerTestAccess::session(*s);
  ASSERT_NE(session, nullptr);
  EXPECT_NE(session->accessToken, t.access_token);
  auto h = HistoryOf(m_->Address());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->AccessToken, session->accessToken);
  EXPECT_EQ(h->Network, "Office");
  EXPECT_EQ(h->ServiceNode, "Second");
  EXPECT_EQ(ServerTestAccess::selection(*s).nodeID, "node-2");
  s->Destroy();
}

TEST_F(ResumeTest, UnreachableFirstManagerLeavesNoSessionAndTheHistoryAsItWas) {
  dm::Tokens t = *m_->SignIn("alice");
  std::string addr = m_->Address();
  ASSERT_TRUE(config::UpdateManagerHistory(addr, "Office", "", t.access_token, t.refresh_token).has_value());
  int port = m_->Port();
  m_->Stop();
  size_t seen = 0;
  ReadLogFrom(seen);
  auto s = Server::Init("test");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(Has(ReadLogFrom(seen), "Failed to set manager address: network unreachable"));
  EXPECT_EQ((*s)->Info().managerAddr, "");
  EXPECT_EQ(ServerTestAccess::session(**s), nullptr);
  auto h = HistoryOf(addr);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->AccessToken, t.access_token);

  // The manager is back: asking for the same address restores the session.
  dm::Options o;
  o.listen = "127.0.0.1:" + std::to_string(port);
  auto back = std::make_unique<dm::Manager>();
  ASSERT_TRUE(back->LoadStateYAML(kState).has_value());
  o.log = [](const std::string&) {};
  ASSERT_TRUE(back->Start(o).has_value());
  // Tokens of the stopped manager are unknown here; sign in on the new one.
  dm::Tokens t2 = *back->SignIn("alice");
  ASSERT_TRUE(config::UpdateManagerHistory(addr, "Office", "", t2.access_token, t2.refresh_token).has_value());
  ASSERT_TRUE((*s)->SetManagerAddr(addr).has_value());
  EXPECT_EQ((*s)->Info().username, "alice");
  EXPECT_EQ(ServerTestAccess::selection(**s).networkName, "Office");
  EXPECT_EQ(config::GetManagerHistory().front().KELMManager, addr);
  (*s)->Destroy();
}

// The ping task of a connection made by name: when the manager goes away
// and the name now points elsewhere, the connection is rebuilt there.
TEST_F(ManagerLinkTest, PingTaskRebuildsOnTheNewAddressAndReleasesOldChannels) {
  // Named managers speak TLS: one certificate for the name, from a CA the
  // system trusts, on both.
  testlib::TempDir dir;
  auto certs = dm::MakeCertificates("manager.test", false);
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  std::ofstream(dir / "cert.pem") << certs->server_cert_pem;
  std::ofstream(dir / "key.pem") << certs->server_key_pem;
  std::ofstream("/etc/ssl/certs/ca-certificates.crt", std::ios::app) << "\n" << certs->ca_pem;
  dm::Options first;
  first.listen = "127.0.0.1:0";
  first.tls = dm::TlsMode::kCA;
  first.cert_file = dir / "cert.pem";
  first.key_file = dir / "key.pem";
  auto a = StartManager(first);
  int port = a->Port();
  dm::Options second = first;
  second.listen = "127.0.0.2:" + std::to_string(port);
  auto b = StartManager(second);
  WriteHosts("127.0.0.1");
  auto s = ServerTestAccess::Bare(InitOptions{.clock = std::make_shared<FastClock>(100)});
  std::string addr = "manager.test:" + std::to_string(port);
  ASSERT_TRUE(s->SetManagerAddr(addr).has_value());
  EXPECT_EQ(ServerTestAccess::managerIP(*s)->String(), "127.0.0.1");

  // Rebuilds by hand, alternating: descriptors and threads must not grow.
  auto flip = [&](int i) {
    std::string ip = i % 2 ? "127.0.0.1" : "127.0.0.2";
    WriteHosts(ip);
    auto r = ServerTestAccess::locked(*s, [&] { return ServerTestAccess::parseAndConnectManager(*s, addr); });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(ServerTestAccess::managerIP(*s)->String(), ip);
  };
  for (int i = 0; i < 4; ++i) flip(i);
  std::this_thread::sleep_for(200ms);
  size_t fds = CountEntries("/proc/self/fd"), threads = CountEntries("/proc/self/task");
  for (int i = 4; i < 24; ++i) flip(i);
  bool settled = false;
  for (int i = 0; i < 40 && !settled; ++i) {
    std::this_thread::sleep_for(50ms);
    settled = CountEntries("/proc/self/fd") <= fds + 2 && CountEntries("/proc/self/task") <= threads + 2;
  }
  EXPECT_TRUE(settled) << "fds " << fds << " -> " << CountEntries("/proc/self/fd") << ", threads " << threads
                       << " -> " << CountEntries("/proc/self/task");
  ASSERT_EQ(ServerTestAccess::managerIP(*s)->String(), "127.0.0.1");

  // The manager at .1 goes away, the name moves to .2: the ping task
  // (every 10 s of the fast clock) rebuilds there.
  a->Stop();
  WriteHosts("127.0.0.2");
  for (int i = 0; i < 100 && ServerTestAccess::managerIP(*s)->String() != "127.0.0.2"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ServerTestAccess::managerIP(*s)->String(), "127.0.0.2");
  EXPECT_EQ(s->Info().managerAddr, addr);
  ServerTestAccess::locked(*s, [&] {
    auto call = ServerTestAccess::prepareUnaryClient(*s);
    EXPECT_TRUE(s->callManager(*call, &ManagerStub::Ping, mgr::Empty()).has_value());
  });
  s->Destroy();
}

}  // namespace
}  // namespace client::daemon::server
