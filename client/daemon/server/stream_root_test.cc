// The control stream and the reconnect loops with real tunnels: the
// development manager in this process hands out WireGuard nodes
// (wireguard-go) in peer namespaces and sends orders on the stream. Runs as
// root in the sandbox.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/daemon/config/config.h"
#include "client/daemon/config/log_settings.h"
#include "client/daemon/server/server.h"
#include "client/daemon/server/testing.h"
#include "client/daemon/structs/structs.h"
#include "corelib/log/log.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace client::daemon::server {

namespace {

namespace dm = tools::devmanager;
using namespace std::chrono_literals;
using Stream = mgr::Connection_Stream;
using Clk = std::chrono::steady_clock;

const std::string kConfigFile = "/etc/kelm/client/client.conf";
const std::string kRuntimeLog = std::string(config::kDaemonLogDir) + "/zezed_runtime.log";

// wg-1 and wg-2 share the overlay addresses (a move between them is an
// endpoint change); wg-3 gives the client another address (a new node).
std::string StateFor(const std::string& h1, const std::string& h2, const std::string& h3) {
  return R"(
accounts:
  - username: alice
    password: alice-pw
networks:
  - id: net-wg
    name: office
    segment: 100.64.0.0/24
    proxy_cidrs: [10.77.0.0/24]
    nodes:
      - id: wg-1
        name: first
        kind: wireguard
        endpoint: )" + h1 + R"(:51820
        probe_port: 7007
        service_virtual_ip: 100.64.0.1
        client_virtual_ip: 100.64.0.2
      - id: wg-2
        name: second
        kind: wireguard
        endpoint: )" + h2 + R"(:51820
        probe_port: 7007
        service_virtual_ip: 100.64.0.1
        client_virtual_ip: 100.64.0.2
      - id: wg-3
        name: third
        kind: wireguard
        endpoint: )" + h3 + R"(:51820
        probe_port: 7007
        service_virtual_ip: 100.64.0.1
        client_virtual_ip: 100.64.0.4
)";
}

constexpr char kSend[] = R"(
import socket, sys
c = socket.create_connection((sys.argv[1], 9000), timeout=5)
c.sendall(b"x" * 65536)
c.shutdown(socket.SHUT_WR)
print(c.recv(100).decode())
)";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A fast clock whose next sleep of the first-message bound (the call
// time-out of 3 s) reports the full time even when it was ended early: the
// watchdog running out just as the opening of the stream came back.
class LateWatchdogClock : public FastClock {
 public:
  using FastClock::FastClock;
  bool Sleep(duration d, std::stop_token st) const override {
    if (d == std::chrono::seconds(3) && armed.exchange(false)) {
      (void)FastClock::Sleep(d, st);
      return true;
    }
    return FastClock::Sleep(d, st);
  }
  mutable std::atomic<bool> armed{false};
};

class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(corelib::log::Init(config::DaemonLoggerConfig()).has_value()); }

  // reconnectSeconds: the loops' interval; factor: the Server's clock.
  void Up(int reconnectSeconds, double factor) {
    Up(reconnectSeconds, factor != 1 ? std::make_shared<FastClock>(factor) : nullptr);
  }
  void Up(int reconnectSeconds, std::shared_ptr<Clock> clock) {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    std::filesystem::create_directories("/etc/kelm/client");
    std::string conf(config::FileContent);
    conf.replace(conf.find("reconnect_interval: 10"), 22, "reconnect_interval: " + std::to_string(reconnectSeconds));
    std::ofstream(kConfigFile, std::ios::trunc) << conf;
    auto loaded = config::GetLinuxClientConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();

    for (auto& ns : ns_) ns = testlib::PeerNetns::Create();
    std::string addr;
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, StateFor(ns_[0]->peer_addr(), ns_[1]->peer_addr(), ns_[2]->peer_addr()), &addr));
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");
    const char* ids[] = {"wg-1", "wg-2", "wg-3"};
    for (int i = 0; i < 3; ++i) {
      auto r = hosts_->StartNode("net-wg", ids[i], ns_[i]->name());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }

    InitOptions io;
    io.clock = std::move(clock);
    auto s = Server::Init("test", io);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->SetManagerAddr(addr).has_value());
    ASSERT_TRUE(srv_->LoginWithPassword("alice", "", "", "", "alice-pw").has_value());
    ASSERT_TRUE(srv_->SelectNetwork("office").has_value());
    ASSERT_TRUE(srv_->SelectServiceNode("first").has_value());

    // The sign-in above ran with the default call time-out (on a loaded
    // machine the TLS connection and two calls took more than 3 s);
    // the loops under test run with a short one, keeping what was saved.
    conf = testlib::ReadFile(kConfigFile);
    ASSERT_NE(conf.find("timeout: 20"), std::string::npos) << conf;
    conf.replace(conf.find("timeout: 20"), 11, "timeout: 3");
    std::ofstream(kConfigFile, std::ios::trunc) << conf;
    loaded = config::GetLinuxClientConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    ASSERT_EQ(config::GetGrpcTimeout(), 3s);
  }

  void TearDown() override {
    if (srv_) srv_->Destroy();
    srv_.reset();
    hosts_.reset();
    m_.Stop();
  }

  // A fresh tunnel to wg-1; the manager's stream id.
  int Connect() {
    (void)srv_->DisconnectTunnel();
    m_.ClearScripts();
    auto r = srv_->ConnectTunnel();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    auto st = m_.WaitStream(5s, lastStream_);
    EXPECT_TRUE(st.has_value());
    lastStream_ = st ? st->id : lastStream_;
    return lastStream_;
  }
  // The newest open stream after the last one seen, within `limit`.
  std::optional<int> NewStream(std::chrono::milliseconds limit) {
    auto st = m_.WaitStream(limit, lastStream_);
    if (!st) return std::nullopt;
    lastStream_ = st->id;
    return st->id;
  }
  bool StreamOpen(int id) {
    for (const auto& s : m_.Streams()) {
      if (s.id == id) return s.open;
    }
    return false;
  }
  StatsResult Stats() {
    auto st = srv_->GetStats();
    EXPECT_TRUE(st.has_value());
    return st.value_or(StatsResult{});
  }
  bool TunnelUp() { return Stats().TunnelConnected != std::chrono::system_clock::time_point{}; }
  std::string LogSince() {
    std::string all = testlib::ReadFile(kRuntimeLog);
    std::string out = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return out;
  }
  bool Ping(const std::string& addr) { return testlib::Exec({"ping", "-c", "1", "-W", "1", addr}).status == 0; }

  testlib::TempDir dir_;
  std::unique_ptr<testlib::PeerNetns> ns_[3];
  dm::Manager m_;
  std::unique_ptr<dm::NodeHost> hosts_;
  std::unique_ptr<Server> srv_;
  int lastStream_ = 0;
  size_t seen_ = 0;
};

// The manager goes away for longer than the reconnect interval: the tunnel
// keeps carrying traffic, and the stream is back soon after the manager.
TEST_F(StreamTest, ManagerOutageKeepsTrafficAndTheStreamComesBack) {
  constexpr int kInterval = 2;
  ASSERT_NO_FATAL_FAILURE(Up(kInterval, 1));
  const int first = Connect();
  ASSERT_TRUE(Ping("100.64.0.1"));
  const auto connectedAt = Stats().TunnelConnected;

  std::atomic<int> sent{0}, lost{0};
  std::jthread pinger([&](std::stop_token st) {
    while (!st.stop_requested()) {
      ++sent;
      if (!Ping("100.64.0.1")) ++lost;
      std::this_thread::sleep_for(200ms);
    }
  });

  m_.Stop();
  EXPECT_TRUE(testlib::WaitUntil([&] { return Stats().GrpcOnlyReconnecting; }, 3s));
  std::this_thread::sleep_for(std::chrono::seconds(2 * kInterval + 1));
  EXPECT_TRUE(Stats().GrpcOnlyReconnecting) << "still trying while the manager is away";
  EXPECT_TRUE(TunnelUp());
  ASSERT_TRUE(m_.Restart().has_value());
  const auto back = Clk::now();
  auto again = NewStream(std::chrono::seconds(kInterval + 1));
  const auto took = Clk::now() - back;
  ASSERT_TRUE(again.has_value()) << "no new stream within the interval and a second";
  EXPECT_GT(*again, first);
  EXPECT_LE(took, std::chrono::seconds(kInterval + 1));
  std::this_thread::sleep_for(600ms);
  pinger.request_stop();
  pinger.join();

  EXPECT_GE(sent.load(), 20);
  EXPECT_EQ(lost.load(), 0) << "pings lost during the outage";
  const StatsResult st = Stats();
  EXPECT_FALSE(st.GrpcOnlyReconnecting);
  EXPECT_FALSE(st.Reconnecting);
  EXPECT_EQ(st.TunnelConnected, connectedAt) << "the tunnel was never rebuilt";
  EXPECT_EQ(st.DisconnectReason, "");
  EXPECT_TRUE(Has(LogSince(), "gRPC stream reconnected (tunnel preserved)"));
}

// An order that moves the client to another node's endpoint re-points the
// device, and traffic reaches what only that node's network serves.
TEST_F(StreamTest, EndpointChangeOrderMovesTrafficToTheSecondNode) {
  ASSERT_NO_FATAL_FAILURE(Up(10, 1));
  ns_[1]->Spawn({"/usr/bin/python3", "-c", testlib::kByteCountSink});
  const int id = Connect();
  const auto connectedAt = Stats().TunnelConnected;
  EXPECT_NE(testlib::Exec({"/usr/bin/python3", "-c", kSend, "10.77.0.1"}).output, "65536\n")
      << "the sink is behind the second node only";

  LogSince();
  ASSERT_TRUE(m_.SendNodeChange(id, "wg-2"));
  const std::string endpoint = ns_[1]->peer_addr() + ":51820";
  EXPECT_TRUE(testlib::WaitUntil([&] { return Stats().NetworkConf && Stats().NetworkConf->ServiceEndpoint == endpoint; }, 5s));
  std::string out;
  EXPECT_TRUE(testlib::WaitUntil(
      [&] { return (out = testlib::Exec({"/usr/bin/python3", "-c", kSend, "10.77.0.1"}).output) == "65536\n"; }, 10s))
      << out;
  EXPECT_TRUE(Has(testlib::Exec({"wg", "show", "kelm_client", "endpoints"}).output, endpoint));
  const StatsResult st = Stats();
  EXPECT_EQ(st.TunnelConnected, connectedAt) << "a port change keeps the tunnel";
  EXPECT_TRUE(StreamOpen(id));
  EXPECT_FALSE(Has(LogSince(), "rebuilding tunnel in place"));
}

// Each row starts from a fresh tunnel to wg-1, makes one event, and checks
// the state the tunnel settles in. The Server's clock runs 10 times fast:
// the reconnect interval of 10 s is 1 s.
TEST_F(StreamTest, StateTable) {
  ASSERT_NO_FATAL_FAILURE(Up(10, 10));
  const std::string devices =
      "Too many devices are connected. Disconnect another device, or contact your administrator.";

  enum class Settle { Connected, Idle };
  struct Row {
    std::string name;
    // Makes the event on the stream `id`.
    std::function<void(int id)> event;
    Settle settle;
    bool sameTunnel = false;  // Connected: tunnelConnected unchanged
    bool sameStream = false;  // Connected: the stream of the connect is still the open one
    std::string reason;       // the disconnect reason in the end
    std::string log;          // a line the event leaves
    std::function<void()> extra = nullptr;  // further checks
  };
  auto edit = [&](int id, std::function<void(Stream::OnlineConfig&)> fn) { ASSERT_TRUE(m_.SendNewConfig(id, fn)); };
  auto scriptFirst = [&](dm::Answer a) { m_.Script("ClientConnectTunnel", std::move(a)); };

  const std::vector<Row> rows = {
      {"same configuration, healthy", [&](int id) { edit(id, {}); }, Settle::Connected, true, true, "",
       "config unchanged and tunnel healthy, skipping re-dial"},
      {"routed networks changed: port change",
       [&](int id) { edit(id, [](Stream::OnlineConfig& c) { c.add_proxy_cidrs("10.79.0.0/24"); }); },
       Settle::Connected, true, true, "", "",
       [&] {
         EXPECT_TRUE(testlib::WaitUntil(
             [] { return Has(testlib::Exec({"ip", "route", "show", "dev", "kelm_client"}).output, "10.79.0.0/24"); },
             3s));
       }},
      {"only the name spaces changed: kept",
       [&](int id) { edit(id, [](Stream::OnlineConfig& c) { c.add_proxy_domains("office.test"); }); },
       Settle::Connected, true, true, "", "skipping re-dial"},
      {"new node: rebuilt in place", [&](int id) { ASSERT_TRUE(m_.SendNodeChange(id, "wg-3")); }, Settle::Connected,
       false, true, "", "rebuilding tunnel in place",
       [&] { EXPECT_TRUE(testlib::WaitUntil([] { return testlib::Exec({"ping", "-c", "1", "-W", "1", "100.64.0.1"}).status == 0; }, 5s)); }},
      {"new node, rebuild fails: full reconnect",
       [&](int id) {
         edit(id, [](Stream::OnlineConfig& c) {
           c.mutable_wireguard()->set_client_virtual_ip("100.64.0.9");
           c.set_segment("not a segment");
         });
       },
       Settle::Connected, false, false, "", "falling back to full reconnect"},
      {"port change fails: full reconnect",
       [&](int id) { edit(id, [](Stream::OnlineConfig& c) { c.set_service_endpoint("no-port"); }); },
       Settle::Connected, false, false, "", "hot change port failed"},
      {"disconnect order", [&](int id) { ASSERT_TRUE(m_.SendDisconnect(id, 9)); }, Settle::Idle, false, false, devices,
       "received disconnect from server (message_code=9)"},
      // The manager's record cannot be read: the order's figure still
      // counts, and GetStats (refused too) shows the cached session.
      {"statistics update without the user record",
       [&](int id) {
         for (int i = 0; i < 10; ++i) m_.Script("UserGet", dm::Answer::Status(grpc::StatusCode::INTERNAL, "busy"));
         ASSERT_TRUE(m_.SendStats(id, 4321));
       },
       Settle::Connected, true, true, "", "",
       [&] {
         std::string log;
         EXPECT_TRUE(testlib::WaitUntil([&] { return Has(log += LogSince(), "get user info error during auto-update"); }, 3s));
         auto st = Stats();
         ASSERT_TRUE(st.AccessControl);
         EXPECT_EQ(st.AccessControl->TrafficUsed, 4321);
         ASSERT_TRUE(m_.SendStats(lastStream_, 0));
         log.clear();
         EXPECT_TRUE(testlib::WaitUntil([&] { return Has(log += LogSince(), "get user info error during auto-update"); }, 3s));
         st = Stats();
         ASSERT_TRUE(st.AccessControl);
         EXPECT_EQ(st.AccessControl->TrafficUsed, 4321) << "a zero figure changes nothing";
         m_.ClearScripts();
       }},
      {"no action: ignored",
       [&](int id) {
         Stream msg;
         msg.set_action(Stream::ACTION_NO_ACTION);
         ASSERT_TRUE(m_.SendOrder(id, msg));
       },
       Settle::Connected, true, true, "", "received unexpected action: 0"},
      {"stream error: gRPC-only reconnect keeps the tunnel",
       [&](int id) { ASSERT_TRUE(m_.EndStream(id, grpc::StatusCode::UNAVAILABLE, "shared.unavailable")); },
       Settle::Connected, true, false, "", "gRPC stream lost, starting gRPC-only reconnect (tunnel preserved)"},
      {"stream error, the manager refuses the new stream",
       [&](int id) {
         scriptFirst(dm::Answer::Disconnect(3));
         ASSERT_TRUE(m_.EndStream(id, grpc::StatusCode::UNAVAILABLE, "shared.unavailable"));
       },
       Settle::Idle, false, false, "", "gRPC-only reconnect: server requested disconnect"},
      // Its end was collected while opening; it must not be collected again.
      {"stream error, the new stream ends before its first message: tried again",
       [&](int id) {
         dm::Answer ended;
         ended.error = grpc::Status::OK;
         scriptFirst(ended);
         ASSERT_TRUE(m_.EndStream(id, grpc::StatusCode::UNAVAILABLE, "shared.unavailable"));
       },
       Settle::Connected, true, false, "",
       "gRPC-only reconnect attempt failed: recv first message: the manager ended the stream"},
      // Slower than the wait for the first message (3 s, a tenth of it on
      // this clock) several times over, as on a loaded machine: each attempt
      // gives up and the next one, an interval later, tries again until a
      // stream answers in time.
      {"stream error, the new streams answer late: tried until one is in time",
       [&](int id) {
         dm::Answer late;
         late.delay = 1500ms;
         for (int i = 0; i < 8; ++i) scriptFirst(late);
         ASSERT_TRUE(m_.EndStream(id, grpc::StatusCode::UNAVAILABLE, "shared.unavailable"));
       },
       Settle::Connected, true, false, "", "gRPC stream reconnected (tunnel preserved)"},
      {"stream error, the new stream names another node: full reconnect",
       [&](int id) {
         auto cfg = m_.OnlineConfigFor("net-wg", "wg-3");
         ASSERT_TRUE(cfg.has_value());
         dm::Answer a;
         auto msg = std::make_shared<Stream>();
         msg->set_action(Stream::ACTION_CONNECT);
         *msg->mutable_online_config() = *cfg;
         a.messages.push_back(msg);
         scriptFirst(a);
         ASSERT_TRUE(m_.EndStream(id, grpc::StatusCode::UNAVAILABLE, "shared.unavailable"));
       },
       Settle::Connected, false, false, "", "escalating to full reconnect"},
      // What the manager changed while the stream was down is applied as an
      // order on the live stream would be, not only stored.
      {"stream error, the new stream replaces the routed networks: applied",
       [&](int id) {
         auto cfg = m_.OnlineConfigFor("net-wg", "wg-1");
         ASSERT_TRUE(cfg.has_value());
         cfg->clear_proxy_cidrs();
         cfg->add_proxy_cidrs("10.78.0.0/24");
         dm::Answer a;
         auto msg = std::make_shared<Stream>();
         msg->set_action(Stream::ACTION_CONNECT);
         *msg->mutable_online_config() = *cfg;
         a.messages.push_back(msg);
         scriptFirst(a);
         ASSERT_TRUE(m_.EndStream(id, grpc::StatusCode::UNAVAILABLE, "shared.unavailable"));
       },
       Settle::Connected, true, false, "", "the routed configuration changed or the tunnel is unhealthy, applying it",
       [&] {
         const std::string routes = testlib::Exec({"ip", "route", "show", "dev", "kelm_client"}).output;
         EXPECT_TRUE(Has(routes, "10.78.0.0/24")) << routes;
         EXPECT_FALSE(Has(routes, "10.77.0.0/24")) << routes;
         const StatsResult st = Stats();
         ASSERT_TRUE(st.NetworkConf);
         EXPECT_EQ(st.NetworkConf->ProxyCidrs, std::vector<std::string>{"10.78.0.0/24"});
       }},
      {"full reconnect refused by the manager",
       [&](int id) {
         scriptFirst(dm::Answer::Disconnect(4));
         edit(id, [](Stream::OnlineConfig& c) { c.set_service_endpoint("no-port"); });
       },
       Settle::Idle, false, false, "", "full reconnect: server requested disconnect, stopping reconnect loop"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int id = Connect();
    ASSERT_TRUE(TunnelUp());
    const auto connectedAt = Stats().TunnelConnected;
    LogSince();
    row.event(id);
    // The bounds only end a test that went wrong: each wait ends with its
    // event.
    if (row.settle == Settle::Idle) {
      EXPECT_TRUE(testlib::WaitUntil([&] { return !TunnelUp(); }, 60s));
    } else if (!row.sameTunnel) {
      EXPECT_TRUE(testlib::WaitUntil([&] { return TunnelUp() && Stats().TunnelConnected != connectedAt; }, 60s));
    }
    if (!row.sameStream && row.settle == Settle::Connected) {
      // The loops try until a stream stands. On a loaded machine an attempt
      // can give up (its wait for the first control message is 3 s) on a
      // stream the manager answers late and open another an interval
      // later: the stream that counts is the newest once no loop runs.
      bool newStream = false;
      EXPECT_TRUE(testlib::WaitUntil([&] {
        while (NewStream(0ms).has_value()) newStream = true;
        const StatsResult s = Stats();
        return newStream && !s.Reconnecting && !s.GrpcOnlyReconnecting;
      }, 120s)) << (newStream ? "the loops still run" : "no new stream");
      while (NewStream(0ms).has_value()) {
      }
    }
    // Long enough for a loop's next attempt (1 s) to show.
    std::this_thread::sleep_for(1500ms);
    const StatsResult st = Stats();
    EXPECT_FALSE(st.Reconnecting);
    EXPECT_FALSE(st.GrpcOnlyReconnecting);
    if (row.settle == Settle::Connected) {
      EXPECT_NE(st.TunnelConnected, std::chrono::system_clock::time_point{});
      if (row.sameTunnel) {
        EXPECT_EQ(st.TunnelConnected, connectedAt);
      }
      if (row.sameStream) {
        EXPECT_TRUE(StreamOpen(id));
      }
      EXPECT_FALSE(NewStream(0ms).has_value()) << "one stream at a time";
    } else {
      EXPECT_EQ(st.TunnelConnected, std::chrono::system_clock::time_point{});
      EXPECT_FALSE(NewStream(0ms).has_value()) << "no reconnect after the tunnel went";
      if (!row.reason.empty()) {
        EXPECT_EQ(st.DisconnectReason, row.reason);
      }
      EXPECT_NE(st.DisconnectReason, "");
    }
    if (!row.reason.empty() || row.settle == Settle::Connected) {
      EXPECT_EQ(st.DisconnectReason, row.reason);
    }
    if (!row.log.empty()) {
      EXPECT_TRUE(Has(LogSince(), row.log)) << row.log;
    }
    if (row.extra) row.extra();
  }
}

// A gRPC-only attempt whose new stream ends before its first message while
// the first-message watchdog runs out: the opening collected the stream's
// end, which may be done only once (a second time aborts the daemon), and
// the next attempt brings the stream back with the tunnel kept.
TEST_F(StreamTest, GrpcOnlyWatchdogRunningOutAsTheNewStreamEndsCollectsItsEndOnce) {
  auto clock = std::make_shared<LateWatchdogClock>(10);
  ASSERT_NO_FATAL_FAILURE(Up(10, clock));
  const int id = Connect();
  const auto connectedAt = Stats().TunnelConnected;
  LogSince();
  dm::Answer ended;
  ended.error = grpc::Status::OK;
  m_.Script("ClientConnectTunnel", ended);
  clock->armed = true;
  ASSERT_TRUE(m_.EndStream(id, grpc::StatusCode::UNAVAILABLE, "shared.unavailable"));

  std::string log;
  EXPECT_TRUE(testlib::WaitUntil(
      [&] { return Has(log += LogSince(), "gRPC-only reconnect attempt failed: recv first message: no control"); },
      10s))
      << log;
  EXPECT_FALSE(clock->armed.load()) << "the watchdog never ran";
  EXPECT_TRUE(NewStream(10s).has_value());
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(log += LogSince(), "=== gRPC-only reconnect succeeded ==="); }, 10s)) << log;
  const StatsResult st = Stats();
  EXPECT_FALSE(st.GrpcOnlyReconnecting);
  EXPECT_EQ(st.TunnelConnected, connectedAt) << "the tunnel was kept";
}

// The user's disconnect while either loop waits for its next attempt ends
// it; no attempt follows, and Destroy leaves no task behind.
TEST_F(StreamTest, DisconnectStopsEitherLoopMidWait) {
  ASSERT_NO_FATAL_FAILURE(Up(10, 10));
  struct Row {
    std::string name;
    std::function<void(int id)> start;
    bool full;
  };
  const std::vector<Row> rows = {
      {"gRPC-only loop while the manager is away", [&](int) { m_.Stop(); }, false},
      {"full loop while the manager stalls",
       [&](int id) {
         for (int i = 0; i < 20; ++i) m_.Script("ClientConnectTunnel", dm::Answer::Stall());
         ASSERT_TRUE(m_.SendNewConfig(id, [](Stream::OnlineConfig& c) { c.set_service_endpoint("no-port"); }));
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int id = Connect();
    LogSince();
    row.start(id);
    // The loop's first line shows it running. Its state is read under the
    // lock, which each stalled attempt holds for the call time-out and takes
    // again within milliseconds; on a loaded machine a poller could wait
    // through the whole loop for it. The race checker slows everything: give
    // the loop time to be seen.
    const std::string started =
        row.full ? "=== Start rebuilding gRPC connection ===" : "=== Starting gRPC-only reconnect ===";
    std::string log;
    EXPECT_TRUE(testlib::WaitUntil(
        [&] {
          log += LogSince();
          return Has(log, started);
        },
        20s));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(srv_->DisconnectTunnel().has_value());
    const size_t attempts = m_.Requests("ClientConnectTunnel").size();
    if (!row.full) (void)m_.Restart();
    std::this_thread::sleep_for(2500ms);
    const StatsResult st = Stats();
    EXPECT_FALSE(st.Reconnecting);
    EXPECT_FALSE(st.GrpcOnlyReconnecting);
    EXPECT_EQ(st.TunnelConnected, std::chrono::system_clock::time_point{});
    EXPECT_EQ(m_.Requests("ClientConnectTunnel").size(), attempts) << "an attempt followed the disconnect";
    m_.ClearScripts();
  }
  srv_->Destroy();
  srv_.reset();
}

// Shut-down while the gRPC-only loop waits for its next attempt and the
// monitors and the manager ping wait for their ticks: it ends them all,
// takes the tunnel down and leaves no task.
TEST_F(StreamTest, DestroyWhileEveryTaskWaits) {
  ASSERT_NO_FATAL_FAILURE(Up(10, 10));
  Connect();
  m_.Stop();
  EXPECT_TRUE(testlib::WaitUntil([&] { return Stats().GrpcOnlyReconnecting; }, 5s));
  std::this_thread::sleep_for(300ms);
  const auto begin = Clk::now();
  srv_->Destroy();
  EXPECT_LT(Clk::now() - begin, 6s);
  EXPECT_EQ(ServerTestAccess::tasks(*srv_).Size(), 0u);
  EXPECT_NE(testlib::Exec({"ip", "link", "show", "kelm_client"}).status, 0) << "the device is left";
  srv_.reset();
}

}  // namespace
}  // namespace client::daemon::server
