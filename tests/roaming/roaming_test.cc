// A laptop that moves while connected, through the real daemon: the machine
// reaches the manager and the WireGuard node through a router namespace
// over uplink A (10.50.1.0/24); a move takes A away and gives uplink B
// (10.50.2.0/24) the default route. The manager's address 100.64.0.200 lies
// inside the overlay segment 100.64.0.0/24, so the daemon keeps it outside
// the tunnel by a pin of its own; the node sits behind the router in a
// namespace that forwards nothing, so what leaks into the tunnel is lost.
//
// The development manager listens on a unix socket; a small forwarder in
// the router namespace serves it at 100.64.0.200:50051.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace dm = ::tools::devmanager;
using namespace std::chrono_literals;
using testlib::Exec;
using testlib::Has;
using testlib::MustExec;

const std::string kManager = "100.64.0.200";
const std::string kNode = "198.51.100.20";
const std::string kPrefix = "failed to execute root command: ";
const std::string& kLog = testlib::kDaemonRuntimeLog;

// Short timers, so that a lost stream shows within seconds: keepalive after
// 1 s, dropped 1 s later; a reconnect attempt every second; manager calls
// and the first control message within 3 s.
constexpr char kConfig[] = R"(
grpc:
  timeout: 3
  keep_alive:
    time: 1
    timeout: 1
    permit_without_stream: true
monitor:
  peer_check_interval: 60
  reconnect_interval: 1
history:
)";

// TCP on 100.64.0.200:50051 to the manager's unix socket, one pair of
// threads per connection.
constexpr char kForwarder[] = R"(
import socket, sys, threading
path = sys.argv[1]
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("100.64.0.200", 50051))
ls.listen(16)
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
while True:
    c, _ = ls.accept()
    u = socket.socket(socket.AF_UNIX)
    try:
        u.connect(path)
    except OSError:
        c.close()
        continue
    threading.Thread(target=pipe, args=(c, u), daemon=True).start()
    threading.Thread(target=pipe, args=(u, c), daemon=True).start()
)";

testlib::CommandResult kelmarc(const std::string& args) {
  return Exec({"sh", "-c", std::string("TZ=UTC exec ") + KELMARC_BIN + " " + args + " </dev/null"});
}

// The manager's state: alice, and the network "office" routing `proxy`.
std::string State(const std::string& proxy, int accessTtl = 3600, int refreshTtl = 86400) {
  return "global:\n  login_methods: [1]\n  access_ttl_seconds: " + std::to_string(accessTtl) +
         "\n  refresh_ttl_seconds: " + std::to_string(refreshTtl) +
         "\naccounts:\n  - username: alice\n    password: alice-pw\n    device_limit: 5\nnetworks:\n" +
         testlib::OfficeNetworkYAML(kNode, {.proxyCidrs = proxy, .dns = "", .typed = true});
}

// Where the kernel sends a packet to `ip` now ("" when it has no route).
std::string RouteTo(const std::string& ip) {
  testlib::CommandResult r = Exec({"ip", "-o", "route", "get", ip});
  return r.status == 0 ? r.output : "";
}

// What the daemon installs: rules, table 51820, the tunnel's main routes.
std::string Installed() {
  std::string out = MustExec({"ip", "rule"});
  testlib::CommandResult t = Exec({"ip", "route", "show", "table", "51820"});
  if (t.status == 0) out += t.output;
  out += Exec({"ip", "route", "show", "dev", "kelm_client"}).output;
  out += Exec({"ip", "link", "show", "kelm_client"}).output;
  return out;
}

class Roaming : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tag = std::to_string(::getpid() % 100000);
    rt_ = "rt" + tag;
    nd_ = "nd" + tag;
    rn_ = "rn" + tag;
    MustExec({"ip", "netns", "add", rt_});
    MustExec({"ip", "netns", "add", nd_});
    inRt({"ip", "link", "set", "lo", "up"});
    inRt({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    inRt({"ip", "addr", "add", kManager + "/32", "dev", "lo"});
    MustExec({"ip", "netns", "exec", nd_, "ip", "link", "set", "lo", "up"});
    MustExec({"ip", "link", "add", rn_, "type", "veth", "peer", "name", "nn" + tag});
    MustExec({"ip", "link", "set", rn_, "netns", rt_});
    MustExec({"ip", "link", "set", "nn" + tag, "netns", nd_});
    inRt({"ip", "addr", "add", "198.51.100.1/24", "dev", rn_});
    inRt({"ip", "link", "set", rn_, "up"});
    for (const std::vector<std::string>& c :
         {std::vector<std::string>{"ip", "addr", "add", kNode + "/24", "dev", "nn" + tag},
          {"ip", "link", "set", "nn" + tag, "up"},
          {"ip", "route", "add", "default", "via", "198.51.100.1"}}) {
      std::vector<std::string> full = {"ip", "netns", "exec", nd_};
      full.insert(full.end(), c.begin(), c.end());
      MustExec(full);
    }
    uplink("upA", "rA");
    uplink("upB", "rB");
    inRt({"ip", "addr", "add", "10.50.2.1/24", "dev", "rB"});
    homeOnA();

    std::filesystem::create_directories("/etc/kelm/client");
    std::ofstream("/etc/kelm/client/client.conf", std::ios::trunc) << kConfig;

    ASSERT_TRUE(m_.LoadStateYAML(State("10.77.0.0/24")).has_value());
    dm::Options o;
    o.listen = "unix:" + (dir_ / "dm.sock");
    o.min_ping_interval_ms = 100;  // the daemon pings every second
    o.log = [](const std::string&) {};
    ASSERT_TRUE(m_.Start(o).has_value());
    std::ofstream(dir_ / "forward.py") << kForwarder;
    ASSERT_NO_FATAL_FAILURE(startForwarder());
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");
    auto node = hosts_->StartNode("net-wg", "wg-1", nd_);
    ASSERT_TRUE(node.has_value()) << node.error().Message();

    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    bare_ = Installed();
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(kManager + ":50051"));
  }

  void TearDown() override {
    if (daemon_ > 0) testlib::StopDaemon(daemon_);
    hosts_.reset();
    forwarder_.reset();
    m_.Stop();
    Exec({"ip", "link", "del", "upA"});
    Exec({"ip", "link", "del", "upB"});
    Exec({"ip", "netns", "del", nd_});
    Exec({"ip", "netns", "del", rt_});
  }

  void startForwarder() {
    forwarder_ = testlib::Spawn({"sh", "-c", "exec ip netns exec " + rt_ + " /usr/bin/python3 " + (dir_ / "forward.py") + " " + (dir_ / "dm.sock") + " 2>" + (dir_ / "fw.log")});
    ASSERT_TRUE(forwarder_);
    std::string out;
    ASSERT_TRUE(testlib::WaitUntil(
        [&] {
          testlib::CommandResult r = Exec({"ip", "netns", "exec", rt_, "/usr/bin/python3", "-c",
                       "import socket; socket.create_connection(('" + kManager + "', 50051), 1).close()"});
          out = r.output;
          return r.status == 0;
        },
        20s)) << out << testlib::ReadFile(dir_ / "fw.log");
  }

  void inRt(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", rt_};
    full.insert(full.end(), argv.begin(), argv.end());
    MustExec(full);
  }

  // A veth uplink `mine` whose other end `theirs` is in the router.
  void uplink(const std::string& mine, const std::string& theirs) {
    MustExec({"ip", "link", "add", mine, "type", "veth", "peer", "name", theirs});
    MustExec({"ip", "link", "set", theirs, "netns", rt_});
    inRt({"ip", "link", "set", theirs, "up"});
    MustExec({"ip", "link", "set", mine, "up"});
  }

  // The machine as it was before a move: A with its address, its gateway
  // and the default route; B up without an address. The forwarder starts
  // anew first: the daemon's manager connection, made over B by the last
  // move, is closed while B can still take the close, so the next connect
  // makes a new one over A instead of waiting out a dead one's keepalive.
  void homeOnA() {
    if (forwarder_) {
      forwarder_.reset();
      ASSERT_NO_FATAL_FAILURE(startForwarder());
      std::this_thread::sleep_for(200ms);  // the close reaches the daemon
    }
    Exec({"ip", "route", "flush", "dev", "upB"});
    Exec({"ip", "addr", "flush", "dev", "upB"});
    if (Exec({"ip", "link", "show", "upA"}).status != 0) uplink("upA", "rA");
    Exec({"ip", "netns", "exec", rt_, "ip", "addr", "add", "10.50.1.1/24", "dev", "rA"});
    MustExec({"ip", "link", "set", "upA", "up"});
    Exec({"ip", "addr", "add", "10.50.1.2/24", "dev", "upA"});
    Exec({"ip", "route", "del", "default"});
    Exec({"ip", "route", "del", "default"});
    MustExec({"ip", "route", "add", "default", "via", "10.50.1.1", "metric", "100"});
  }

  // B's address and default route, as its network's DHCP would give them.
  void joinB() {
    MustExec({"ip", "addr", "add", "10.50.2.2/24", "dev", "upB"});
    MustExec({"ip", "route", "add", "default", "via", "10.50.2.1", "dev", "upB", "metric", "50"});
  }

  // After a move back the daemon's manager link may still sit on a
  // connection that died with the uplink: its keepalive drops it within
  // 2 s, so a connect is tried a few times.
  void connect() {
    testlib::CommandResult r;
    for (int i = 0; i < 5; ++i) {
      r = kelmarc("connect -n office -s AUTO");
      if (r.output == "Connected.\n") break;
      std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(r.output, "Connected.\n") << testlib::ReadFile(kLog);
    stream_ = m_.WaitStream(10s, stream_ ? stream_->id : 0);
    ASSERT_TRUE(stream_.has_value());
  }

  static int Count(const std::string& line) {
    const std::string log = testlib::ReadFile(kLog);
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  // Waits for a new control stream with its first order, checking on the
  // way that the manager never goes into the tunnel.
  void expectReconnectedOutsideTheTunnel() {
    const int reconnected = Count("gRPC stream reconnected (tunnel preserved)");
    std::optional<dm::StreamInfo> next;
    bool leaked = false;
    std::string where;
    // The bound only ends a test that went wrong: keepalive (2 s), then an
    // attempt each second.
    testlib::WaitUntil(
        [&] {
          where = RouteTo(kManager);
          if (Has(where, "kelm_client")) leaked = true;
          next = m_.WaitStream(0ms, stream_->id);
          return leaked || next.has_value();
        },
        40s);
    EXPECT_FALSE(leaked) << "the manager went into the tunnel: " << where;
    ASSERT_TRUE(next.has_value()) << "no new control stream\n" << testlib::ReadFile(kLog);
    stream_ = next;
    EXPECT_TRUE(testlib::WaitUntil([&] { return Count("gRPC stream reconnected (tunnel preserved)") > reconnected; }, 10s));
    where = RouteTo(kManager);
    EXPECT_TRUE(Has(where, "dev upB")) << where;
  }

  void disconnectLeavesNothing() {
    auto r = kelmarc("disconnect");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Installed(), bare_);
  }

  std::string rt_, nd_, rn_;
  testlib::TempDir dir_;
  dm::Manager m_;
  std::unique_ptr<testlib::Background> forwarder_;
  std::unique_ptr<dm::NodeHost> hosts_;
  pid_t daemon_ = -1;
  std::string bare_;
  std::optional<dm::StreamInfo> stream_;
};

// The three ways to lose A, in route mode and in rule mode: the manager's
// pin follows the main table to B, the stream comes back over B, and the
// disconnect leaves the machine as it was.
TEST_F(Roaming, TheManagersPinFollowsTheUplink) {
  struct Move {
    const char* name;
    std::function<void()> loseA;
  };
  const std::vector<Move> moves = {
      {"address flushed", [] { MustExec({"ip", "addr", "flush", "dev", "upA"}); }},
      {"link deleted", [] { MustExec({"ip", "link", "del", "upA"}); }},
      // The link stays up and keeps its address; A's router is gone, and B
      // brings a better default route.
      {"gateway gone", [this] { inRt({"ip", "addr", "del", "10.50.1.1/24", "dev", "rA"}); }},
  };
  for (const char* proxy : {"10.77.0.0/24", "0.0.0.0/0"}) {
    ASSERT_TRUE(m_.LoadStateYAML(State(proxy)).has_value());
    for (const Move& move : moves) {
      SCOPED_TRACE(std::string(proxy) + ", " + move.name);
      ASSERT_NO_FATAL_FAILURE(homeOnA());
      ASSERT_EQ(Installed(), bare_);
      ASSERT_NO_FATAL_FAILURE(connect());
      std::string t = Exec({"ip", "route", "show", "table", "51820"}).output;
      ASSERT_TRUE(Has(t, kManager + " via 10.50.1.1 dev upA")) << t;
      move.loseA();
      joinB();
      ASSERT_NO_FATAL_FAILURE(expectReconnectedOutsideTheTunnel());
      disconnectLeavesNothing();
    }
  }
}

// A full tunnel (rule mode) whose uplink's link goes down and up again, as a
// Wi-Fi that re-associates with the same network: the copy of the LAN's
// route in the tunnel's table comes back, and the LAN's gateway is reached
// outside the tunnel.
TEST_F(Roaming, LinkBounceInRuleModeKeepsTheLanOutsideTheTunnel) {
  ASSERT_TRUE(m_.LoadStateYAML(State("0.0.0.0/0")).has_value());
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_TRUE(Has(RouteTo("10.50.1.1"), "dev upA")) << RouteTo("10.50.1.1");
  MustExec({"ip", "link", "set", "upA", "down"});
  MustExec({"ip", "link", "set", "upA", "up"});
  // The link's DHCP gives the default route back.
  testlib::WaitUntil([] { return Exec({"ip", "route", "add", "default", "via", "10.50.1.1", "metric", "100"}).status == 0; },
                     10s);
  std::string where;
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(where = RouteTo("10.50.1.1"), "dev upA"); }, 10s)) << where;
  EXPECT_TRUE(testlib::WaitUntil([] { return Exec({"ping", "-c", "1", "-W", "1", "10.50.1.1"}).status == 0; }, 10s));
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(where = RouteTo(kManager), "via 10.50.1.1 dev upA"); }, 10s)) << where;
  disconnectLeavesNothing();

  // A stop with the tunnel up leaves nothing either (the DNS bypass rule
  // goes with the daemon).
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(Has(Installed(), "lookup 51820"));
  EXPECT_EQ(testlib::StopDaemon(daemon_), 0);
  daemon_ = -1;
  const std::string left = Installed();
  EXPECT_FALSE(Has(left, "51820")) << left;
  EXPECT_FALSE(Has(left, "fwmark")) << left;
  EXPECT_FALSE(Has(left, "kelm_client:")) << left;
}

// Both tokens run out while the stream stays open; the next manager call
// (a `show config`) finds the session refused: the tunnel goes with the
// manager's reason, and stats, connect and login agree with that.
TEST_F(Roaming, SignInLostWithTheTunnelUpEndsTheTunnel) {
  ASSERT_TRUE(m_.LoadStateYAML(State("10.77.0.0/24", 2, 3)).has_value());
  auto r = kelmarc("login username -u alice -p alice-pw");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NO_FATAL_FAILURE(connect());
  std::this_thread::sleep_for(4s);  // both lifetimes over
  ASSERT_TRUE(m_.Streams().back().open) << "the stream stays open";
  kelmarc("show config");
  r = kelmarc("stats");
  EXPECT_EQ(r.output, "Tunnel is not connected\nLast Disconnect Reason: token has expired\n");
  EXPECT_EQ(Exec({"ip", "link", "show", "kelm_client"}).status, 1) << "the tunnel device is gone";
  EXPECT_EQ(Installed(), bare_);
  EXPECT_TRUE(Has(testlib::ReadFile(kLog), "no longer accepts this device's sign-in (token has expired)"));
  r = kelmarc("connect -n office -s AUTO");
  EXPECT_EQ(r.output, kPrefix + "not logged in yet\n");
  ASSERT_TRUE(m_.LoadStateYAML(State("10.77.0.0/24")).has_value());
  r = kelmarc("login username -u alice -p alice-pw");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(Has(r.output, "tunnel already connected")) << r.output;
}

// The manager replaces the routed network while the stream is down; the
// first message of the reconnected stream brings it, and it is routed.
TEST_F(Roaming, ReplacedRoutedListOnTheReconnectedStreamIsRouted) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_TRUE(Has(RouteTo("10.77.0.1"), "dev kelm_client"));
  ASSERT_TRUE(m_.LoadStateYAML(State("10.88.0.0/24")).has_value());
  ASSERT_TRUE(m_.CloseStream(stream_->id));
  auto next = m_.WaitStream(30s, stream_->id);
  ASSERT_TRUE(next.has_value()) << testlib::ReadFile(kLog);
  std::string where;
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(where = RouteTo("10.88.0.1"), "dev kelm_client"); }, 10s)) << where;
  where = RouteTo("10.77.0.1");
  EXPECT_FALSE(Has(where, "kelm_client")) << where;
  auto stats = kelmarc("stats");
  EXPECT_TRUE(Has(stats.output, "Routed Network(s): 10.88.0.0/24\n")) << stats.output;
  disconnectLeavesNothing();
}

}  // namespace
