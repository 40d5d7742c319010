// The tunnel of Server end to end: the development manager hands out
// WireGuard (wireguard-go) and SSH service nodes running in peer
// namespaces; the checks read the machine with ip, getent and the
// configuration file. Runs as root in the sandbox.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/daemon/config/config.h"
#include "client/daemon/server/server.h"
#include "client/daemon/server/testing.h"
#include "client/daemon/structs/structs.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"
#include "utils/dns/dns.h"

namespace client::daemon::server {

namespace {

namespace dm = tools::devmanager;
using namespace std::chrono_literals;
using Stream = mgr::Connection_Stream;

// Used twice: FirstMessageOutcomes writes it into the configuration file and derives its upper
// time limit from it. The text "within 3s" in the silence case is a literal, so a new value here
// needs that text changed too.
constexpr int kGrpcTimeoutSeconds = 3;
const std::string kConfigFile = "/etc/kelm/client/client.conf";

// The helper's YAML is spliced in between two raw strings, so the indentation of the second one
// must keep `net-ssh` a sibling of the office network under `networks:`. That makes it the second
// entry, which the tests index as `networks[1]`. `ssh-0` comes first among its nodes and no test
// starts it, so a test that wants a working SSH node has to select `ssh-node` by name.
std::string StateFor(const std::string& wgHost, const std::string& sshHost) {
  return R"(
accounts:
  - username: alice
    password: alice-pw
spaces:
  - id: sp-1
    name: home
networks:
)" + testlib::OfficeNetworkYAML(wgHost, {.dns = "10.77.0.1", .typed = false}) +
         R"(  - id: net-ssh
    name: lab
    segment: 100.65.0.0/24
    proxy_cidrs: [10.78.0.0/24, 0.0.0.0/0]
    nodes:
      - id: ssh-0
        name: spare
        kind: ssh
        endpoint: )" + sshHost + R"(:2223
        service_virtual_ip: 100.65.0.9
        client_virtual_ip: 100.65.0.10
      - id: ssh-1
        name: ssh-node
        kind: ssh
        endpoint: )" + sshHost + R"(:2222
        service_virtual_ip: 100.65.0.1
        client_virtual_ip: 100.65.0.2
)";
}

// Closing only the sending half gives the peer an end of input to count up to, while the reply can
// still be read. The payload is 1 << 20 = 1048576 bytes and print adds a newline, hence the
// expected output "1048576\n".
constexpr char kSend[] = R"(
import socket, sys
c = socket.create_connection((sys.argv[1], 9000), timeout=10)
c.sendall(b"x" * (1 << 20))
c.shutdown(socket.SHUT_WR)
print(c.recv(100).decode())
)";

// Sends one packet per try and stops at the first reply, so a tunnel that is still settling gets
// several chances. There is no sleep between tries: an address that stays silent costs about ten
// seconds, one that ping rejects at once fails quickly.
bool Ping(const std::string& addr) {
  for (int i = 0; i < 10; ++i) {
    if (testlib::Exec({"ping", "-c", "1", "-W", "1", addr}).status == 0) return true;
  }
  return false;
}

// Drops the exit status. Where success or failure of the command is itself the answer, as for the
// link in Leftovers, testlib::Exec is called directly.
std::string Out(const std::vector<std::string>& argv) { return testlib::Exec(argv).output; }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets a fresh configuration file, two peer namespaces, a running development manager
// and a Server already signed in as alice. No node runs yet: a test starts the ones it needs,
// selects a network, connects, and compares Leftovers() with the empty string once the tunnel is
// down. Outcomes that a real node would not produce are scripted on the manager, which then plays
// the scripted answer to the next connect.
class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    std::filesystem::create_directories("/etc/kelm/client");
    // The set-up runs with the default call time-out: on a loaded machine
    // the TLS connection and two calls of the sign-in can take
    // more than the short one the outcome checks use.
    std::ofstream(kConfigFile, std::ios::trunc) << config::FileContent;
    // The temporary ofstream above is destroyed at the end of its statement, which flushes and
    // closes the file, so the load sees the complete text.
    auto loaded = config::GetLinuxClientConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    // The baseline for Leftovers(), so it has to be read before any test connects and the resolver
    // file can change.
    resolvBefore_ = testlib::ReadFile("/etc/resolv.conf");

    wgNs_ = testlib::PeerNetns::Create();
    sshNs_ = testlib::PeerNetns::Create();
    std::string addr;
    // The namespaces come first because their addresses are written into the manager's state as
    // node endpoints. The macro is needed because a fatal assertion inside a helper only returns
    // from that helper; without it the set-up would carry on with no manager address.
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, StateFor(wgNs_->peer_addr(), sshNs_->peer_addr()), &addr));
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");

    auto s = Server::Init("test");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv_ = std::move(*s);
    auto set = srv_->SetManagerAddr(addr);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    auto login = srv_->LoginWithPassword("alice", "", "", "", "alice-pw");
    ASSERT_TRUE(login.has_value()) << login.error().Message();
  }

  void TearDown() override {
    // gtest runs the tear-down even when the set-up stopped at a failed assertion, so srv_ may
    // still be null here. The order reverses the set-up: the client goes while the nodes and the
    // manager are still up, then the nodes, and the manager last.
    if (srv_) srv_->Destroy();
    srv_.reset();
    hosts_.reset();
    m_.Stop();
  }

  // What a tunnel leaves on the machine; empty when nothing.
  std::string Leftovers() {
    // Findings are collected instead of stopping at the first, so a failed comparison with ""
    // prints everything that was left behind.
    std::string out;
    // The exit status is the test here: ip fails when the device does not exist.
    if (testlib::Exec({"ip", "link", "show", "kelm_client"}).status == 0) out += "link kelm_client; ";
    if (Has(Out({"ip", "rule"}), "51820")) out += "rule of table 51820; ";
    // Both success and some output are required, so neither a table that ip cannot show nor an
    // empty one counts as a leftover.
    if (auto t = testlib::Exec({"ip", "route", "show", "table", "51820"}); t.status == 0 && !t.output.empty()) {
      out += "routes in table 51820: " + t.output + "; ";
    }
    // Looks through every table, which also catches routes that went into the main table and not
    // into 51820.
    if (Has(Out({"ip", "route", "show", "table", "all"}), "kelm_client")) out += "route via kelm_client; ";
    if (testlib::ReadFile("/etc/resolv.conf") != resolvBefore_) out += "resolv.conf changed; ";
    const std::string conf = testlib::ReadFile(kConfigFile);
    if (Has(conf, "kelm_client")) out += "device record; ";
    if (Has(conf, "10.77.0.1")) out += "dns record; ";
    return out;
  }

  void StartNode(const std::string& net, const std::string& node, const testlib::PeerNetns& ns) {
    // On failure the node's own log is added to the message; it lies in the work folder that SetUp
    // gave to the node host.
    auto r = hosts_->StartNode(net, node, ns.name());
    ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << testlib::ReadFile(dir_ / "nodes/" + node + ".log");
  }

  // Switches the file in force to a call time-out of `seconds`, keeping
  // what the set-up saved in it.
  void UseGrpcTimeout(int seconds) {
    std::string conf = testlib::ReadFile(kConfigFile);
    // Searches for the default value, so this works once per test: after a switch to 3 the text
    // "timeout: 20" is gone and the assertion below fails. The 11 in the replace call is the
    // length of that text and must follow it.
    const size_t at = conf.find("timeout: 20");
    ASSERT_NE(at, std::string::npos) << conf;
    conf.replace(at, 11, "timeout: " + std::to_string(seconds));
    std::ofstream(kConfigFile, std::ios::trunc) << conf;
    auto loaded = config::GetLinuxClientConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    // Confirms that the new value is the one in force in this process, not just the one in the
    // file.
    ASSERT_EQ(config::GetGrpcTimeout(), std::chrono::seconds(seconds));
  }

  // The scripted first message of the next tunnel stream.
  void ScriptFirst(const Stream& msg) {
    // The message is copied into the answer, so the caller may change or drop its own afterwards.
    // It takes effect at the next connect, so call this once before each one.
    dm::Answer a;
    a.messages.push_back(std::make_shared<Stream>(msg));
    m_.Script("ClientConnectTunnel", a);
  }

  // Members are destroyed in reverse order of declaration, so the folder and the namespaces
  // outlive the node host and the server, and the manager outlives the node host that was built on
  // it.
  testlib::TempDir dir_;
  std::string resolvBefore_;
  std::unique_ptr<testlib::PeerNetns> wgNs_, sshNs_;
  dm::Manager m_;
  std::unique_ptr<dm::NodeHost> hosts_;
  std::unique_ptr<Server> srv_;
};

TEST_F(Tunnel, WireGuardCarriesTrafficWithRoutesAndDnsAndLeavesNothing) {
  // The node has to be running before the connect, because this test sends real traffic through
  // it. The byte counter and the DNS responder are put in the same namespace, behind the node.
  ASSERT_NO_FATAL_FAILURE(StartNode("net-wg", "wg-1", *wgNs_));
  wgNs_->Spawn({"/usr/bin/python3", "-c", testlib::kByteCountSink});
  // The second address is the answer expected for svc.office.test further down; the first is the
  // resolver address the office network announces.
  wgNs_->Spawn({"/usr/bin/python3", KELM_SOURCE_DIR "/tests/peers/dns/responder.py", "10.77.0.1", "10.77.0.9"});
  // No service node is selected, which is why the request below must carry an empty
  // `service_node_id`.
  ASSERT_TRUE(srv_->SelectNetwork("office").has_value());
  auto up = srv_->ConnectTunnel();
  ASSERT_TRUE(up.has_value()) << up.error().Message();

  // The request carried this device's keys; the node was told them.
  const auto reqs = m_.Requests("ClientConnectTunnel");
  ASSERT_EQ(reqs.size(), 1u);
  // The cast is to a reference, so a message of another type throws and fails the test instead of
  // being read wrongly.
  const auto& req = dynamic_cast<const mgr::Connection_CreateReq&>(*reqs[0].message);
  EXPECT_EQ(req.network_id(), "net-wg");
  EXPECT_EQ(req.service_node_id(), "");
  // A WireGuard public key is 32 bytes; base64 turns each started group of 3 bytes into 4
  // characters, so 11 groups give 44.
  EXPECT_EQ(req.wg_public_key().size(), 44u);
  EXPECT_TRUE(req.ssh_public_key().starts_with("ssh-ed25519 "));

  EXPECT_TRUE(Has(Out({"ip", "-4", "addr", "show", "dev", "kelm_client"}), "100.64.0.2/24"));
  const std::string routes = Out({"ip", "route", "show", "dev", "kelm_client"});
  EXPECT_TRUE(Has(routes, "10.77.0.0/24")) << routes;
  EXPECT_TRUE(Has(routes, "100.64.0.1")) << routes;
  EXPECT_TRUE(Has(Out({"ip", "route", "get", "10.77.0.1"}), "dev kelm_client"));
  EXPECT_FALSE(Has(Out({"ip", "rule"}), "51820")) << "no routed network holds the manager or the node";

  EXPECT_TRUE(Ping("100.64.0.1")) << "the node's overlay address";
  EXPECT_TRUE(Ping("10.77.0.1")) << "the routed network behind the node";
  EXPECT_EQ(testlib::Exec({"/usr/bin/python3", "-c", kSend, "10.77.0.1"}).output, "1048576\n");

  // The network's resolver answers through the tunnel, and it is recorded
  // for crash recovery together with the device.
  EXPECT_TRUE(Has(testlib::ReadFile("/etc/resolv.conf"), "nameserver 10.77.0.1"));
  // The responder was spawned just before the connect; on a busy machine it
  // may still be starting.
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(Out({"getent", "ahostsv4", "svc.office.test"}), "10.77.0.9"); },
                                 std::chrono::seconds(15)));
  const std::string conf = testlib::ReadFile(kConfigFile);
  EXPECT_TRUE(Has(conf, "kelm_client")) << conf;
  EXPECT_TRUE(Has(conf, "10.77.0.1")) << conf;

  auto st = srv_->GetStats();
  ASSERT_TRUE(st.has_value());
  // A default-constructed time point stands for "not connected"; the same value is expected again
  // after the disconnect.
  EXPECT_NE(st->TunnelConnected, std::chrono::system_clock::time_point{});
  ASSERT_TRUE(st->NetworkConf);
  EXPECT_EQ(st->NetworkConf->ServiceEndpoint, wgNs_->peer_addr() + ":51820");
  // The payload alone is 1048576 bytes, and packet headers and the pings come on top, so the
  // counter must be strictly greater.
  EXPECT_GT(st->Transmit, 1 << 20);
  EXPECT_GT(st->Receive, 0);

  ASSERT_TRUE(srv_->DisconnectTunnel().has_value());
  EXPECT_EQ(Leftovers(), "");
  st = srv_->GetStats();
  EXPECT_EQ(st->TunnelConnected, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(st->NetworkConf);
  EXPECT_EQ(st->Transmit, 0);
  // The manager saw the stream end.
  for (int i = 0; i < 100 && !m_.Streams().empty() && m_.Streams().back().open; ++i) std::this_thread::sleep_for(20ms);
  // The manager notices the end of the stream in its own time, so the loop above gives it up to
  // 100 × 20 ms = 2 seconds before this check.
  EXPECT_FALSE(m_.Streams().back().open);
}

TEST_F(Tunnel, SshCarriesTrafficThroughPolicyRulesAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartNode("net-ssh", "ssh-1", *sshNs_));
  sshNs_->Spawn({"/usr/bin/python3", "-c", testlib::kByteCountSink});
  ASSERT_TRUE(srv_->SelectNetwork("lab").has_value());
  // Selection is by name while the request carries the id: "ssh-node" here has to arrive as
  // "ssh-1" below.
  ASSERT_TRUE(srv_->SelectServiceNode("ssh-node").has_value());
  auto up = srv_->ConnectTunnel();
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  const auto reqs = m_.Requests("ClientConnectTunnel");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(dynamic_cast<const mgr::Connection_CreateReq&>(*reqs[0].message).service_node_id(), "ssh-1");

  // 0.0.0.0/0 among the routed networks is the only one, and it holds the
  // node's address: the router works with its own table and rules.
  EXPECT_TRUE(Has(Out({"ip", "-4", "addr", "show", "dev", "kelm_client"}), "inet 100.65.0.2/"));
  EXPECT_TRUE(Has(Out({"ip", "rule"}), "lookup 51820"));
  const std::string table = Out({"ip", "route", "show", "table", "51820"});
  EXPECT_TRUE(Has(table, "default dev kelm_client")) << table;
  EXPECT_FALSE(Has(table, "10.78.0.0/24")) << table;

  EXPECT_TRUE(Ping("100.65.0.1"));
  EXPECT_TRUE(Ping("10.78.0.1"));
  EXPECT_EQ(testlib::Exec({"/usr/bin/python3", "-c", kSend, "10.78.0.1"}).output, "1048576\n");
  auto st = srv_->GetStats();
  EXPECT_GT(st->Transmit, 1 << 20);

  ASSERT_TRUE(srv_->DisconnectTunnel().has_value());
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Tunnel, FirstMessageOutcomes) {
  Stream noConfig;
  noConfig.set_action(Stream::ACTION_CONNECT);
  Stream noAction;
  noAction.set_action(Stream::ACTION_NO_ACTION);
  // An OK status with no messages: the stream closes cleanly before the client has been told
  // anything.
  dm::Answer ended;
  ended.error = grpc::Status::OK;

  struct Case {
    std::string name;
    // A function and not a ready answer, because each script must be set just before its own
    // connect. The lambdas capture the locals above by reference, so those must outlive the table.
    std::function<void()> script;
    std::string error;   // the text returned
    std::string reason;  // the disconnect reason afterwards
    // When unset, the status code of the error is not compared.
    std::optional<int> code = std::nullopt;
  };
  const std::string devices = "Too many devices are connected. Disconnect another device, or contact your administrator.";
  // Code 9 has a text of its own, while 0 and 12 both end in the general one. A reason is kept
  // only where the manager disconnects or refuses with a status; unreachable, ended, malformed and
  // silent streams return an error but leave the reason empty.
  const std::vector<Case> cases = {
      {"disconnect 9", [&] { m_.Script("ClientConnectTunnel", dm::Answer::Disconnect(9)); },
       "connection refused by server: " + devices, devices},
      {"disconnect 0", [&] { m_.Script("ClientConnectTunnel", dm::Answer::Disconnect(0)); },
       "connection refused by server: Disconnected by server.", "Disconnected by server."},
      {"disconnect 12", [&] { m_.Script("ClientConnectTunnel", dm::Answer::Disconnect(12)); },
       "connection refused by server: Disconnected by server.", "Disconnected by server."},
      {"refused with a status",
       [&] { m_.Script("ClientConnectTunnel", dm::Answer::Status(grpc::StatusCode::PERMISSION_DENIED, "no way in")); },
       "server rejected connection: no way in", "no way in"},
      {"unreachable",
       [&] { m_.Script("ClientConnectTunnel", dm::Answer::Status(grpc::StatusCode::UNAVAILABLE, "gone")); },
       "network unreachable", "", 13},
      {"stream ended", [&] { m_.Script("ClientConnectTunnel", ended); },
       "the manager ended the control stream before its first message", ""},
      {"connect without configuration", [&] { ScriptFirst(noConfig); }, "wrong manager info: missing online config",
       ""},
      {"unexpected action", [&] { ScriptFirst(noAction); },
       "connection refused by server: Internal error happened, please retry or contact admin.", ""},
      {"silence", [&] { m_.Script("ClientConnectTunnel", dm::Answer::Stall()); },
       "no control message from the manager within 3s", ""},
  };
  // Called only now, after the sign-in of the set-up, which needs the longer time-out. The silence
  // case depends on it: the limit below is 3 + 10 = 13 seconds, which the default of 20 would
  // exceed.
  ASSERT_NO_FATAL_FAILURE(UseGrpcTimeout(kGrpcTimeoutSeconds));
  ASSERT_TRUE(srv_->SelectNetwork("office").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    const auto start = std::chrono::steady_clock::now();
    auto r = srv_->ConnectTunnel();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    if (c.code.has_value()) {
      EXPECT_EQ(corelib::StatusCode(r.error()), c.code);
    }
    // A silent manager holds the lock one call time-out, not for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kGrpcTimeoutSeconds + 10));
    auto st = srv_->GetStats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->DisconnectReason, c.reason);
    EXPECT_EQ(Leftovers(), "");
    // The reason stays until a user's disconnect.
    ASSERT_TRUE(srv_->DisconnectTunnel().has_value());
    // Clearing the reason also lets the next case start from an empty one, so the cases that
    // expect "" are not misled by an earlier refusal.
    EXPECT_EQ(srv_->GetStats()->DisconnectReason, "");
  }
  // Every stream the manager saw was ended by the client.
  for (int i = 0; i < 100; ++i) {
    // Recomputed on each round over all streams of the test, since every case opened one. The wait
    // ends early once none is open and lasts at most about 2 seconds.
    bool open = false;
    for (const auto& s : m_.Streams()) open = open || s.open;
    if (!open) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& s : m_.Streams()) EXPECT_FALSE(s.open) << s.id;
}

TEST_F(Tunnel, ConfigurationsThatCannotBuildATunnelLeaveNothing) {
  // These are the configurations the manager itself would hand out. Each case below breaks one
  // thing in a working one, so the error can be traced to that single change.
  const auto wgCfg = *m_.OnlineConfigFor("net-wg", "wg-1");
  const auto sshCfg = *m_.OnlineConfigFor("net-ssh", "ssh-1");
  struct Case {
    std::string name;
    mgr::Connection_Stream_OnlineConfig cfg;
    std::string error;
  };
  std::vector<Case> cases;
  // The configuration is taken by value, so an edit works on a copy and the base stays intact for
  // the next case.
  auto edit = [](mgr::Connection_Stream_OnlineConfig c, const std::function<void(mgr::Connection_Stream_OnlineConfig&)>& f) {
    f(c);
    return c;
  };
  // WireGuard needs the segment before its device exists; SSH only after.
  cases.push_back({"wireguard without segment", edit(wgCfg, [](auto& c) { c.clear_segment(); }),
                   "network segment: the Manager sent no segment for this network, so the overlay address has no "
                   "prefix length to bind with"});
  cases.push_back({"ssh without segment", edit(sshCfg, [](auto& c) { c.clear_segment(); }),
                   "derive overlay addresses: the Manager sent no segment for this network, so the tunnel has no "
                   "overlay term and would reach only the node itself (100.65.0.1)"});
  cases.push_back({"unknown kind", edit(wgCfg, [](auto& c) { c.set_tunnel_provider("gre"); }),
                   "create provider failed, err: create vDev failed, not support tunnel proto: gre"});
  // The WireGuard part wins, so an "ssh" kind has no part of its own.
  cases.push_back({"ssh kind with a wireguard part", edit(wgCfg, [](auto& c) { c.set_tunnel_provider("ssh"); }),
                   "create provider failed, err: create vDev failed, the provider has no ssh config"});
  cases.push_back({"routed network that is no network", edit(wgCfg, [](auto& c) { c.add_proxy_cidrs("10.9.9.9"); }),
                   ""});
  // The SSH device dials the node, which learns this client's key from one
  // ordinary connect.
  ASSERT_NO_FATAL_FAILURE(StartNode("net-ssh", "ssh-1", *sshNs_));
  ASSERT_TRUE(srv_->SelectNetwork("lab").has_value());
  ASSERT_TRUE(srv_->SelectServiceNode("ssh-node").has_value());
  ASSERT_TRUE(srv_->ConnectTunnel().has_value());
  ASSERT_TRUE(srv_->DisconnectTunnel().has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream first;
    first.set_action(Stream::ACTION_CONNECT);
    *first.mutable_online_config() = c.cfg;
    // The lab network and its SSH node stay selected for the WireGuard cases too. That does no
    // harm, because the scripted first message decides which tunnel the client tries to build.
    ScriptFirst(first);
    auto r = srv_->ConnectTunnel();
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("format proxy networks: ")) << r.error().Message();
    }
    EXPECT_EQ(srv_->GetStats()->TunnelConnected, std::chrono::system_clock::time_point{});
    EXPECT_EQ(Leftovers(), "");
  }
}

TEST_F(Tunnel, DnsFailureKeepsTheTunnelUpWithItsConfigurator) {
  // Name spaces need split DNS, which this machine lacks.
  auto cfg = *m_.OnlineConfigFor("net-wg", "wg-1");
  cfg.add_proxy_domains("office.test");
  Stream first;
  first.set_action(Stream::ACTION_CONNECT);
  *first.mutable_online_config() = cfg;
  ScriptFirst(first);
  ASSERT_TRUE(srv_->SelectNetwork("office").has_value());
  // No node is started in this test. A WireGuard device comes up without a handshake, so the
  // connect can succeed with nobody at the other end.
  auto up = srv_->ConnectTunnel();
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  EXPECT_EQ(testlib::Exec({"ip", "link", "show", "kelm_client"}).status, 0);
  EXPECT_NE(srv_->GetStats()->TunnelConnected, std::chrono::system_clock::time_point{});
  // The configurator must exist and know its server although nothing was applied. The checks below
  // separate the two states: the server list is filled, while resolv.conf and the record in the
  // configuration file stay untouched.
  auto conf = ServerTestAccess::dnsConfigurator(*srv_);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->DNSServers, std::vector<std::string>{"10.77.0.1"});
  EXPECT_FALSE(conf->HasApplied());
  EXPECT_FALSE(ServerTestAccess::dnsEnabled(*srv_));
  EXPECT_EQ(testlib::ReadFile("/etc/resolv.conf"), resolvBefore_);
  EXPECT_FALSE(Has(testlib::ReadFile(kConfigFile), "10.77.0.1")) << "nothing applied, nothing recorded";

  ASSERT_TRUE(srv_->DisconnectTunnel().has_value());
  EXPECT_EQ(Leftovers(), "");
  EXPECT_TRUE(ServerTestAccess::dnsConfigurator(*srv_)) << "kept after the tear-down";
}

// Wraps the part that differs between cases in the fixed text, so the whole message can be
// compared exactly.
std::string SameHostRefusal(const std::string& reason) {
  return "refusing proxy tunnel to a service node on this host (" + reason +
         "); run the client and the exit service node on different hosts, or cascade through a remote node";
}

TEST_F(Tunnel, RefusesAServiceNodeOnThisHost) {
  const auto wgCfg = *m_.OnlineConfigFor("net-wg", "wg-1");
  const auto sshCfg = *m_.OnlineConfigFor("net-ssh", "ssh-1");
  // The SSH node's host key served on this machine's loopback at the port
  // of a remote-looking endpoint.
  dm::ServiceNode sshNode;
  const dm::State state = m_.GetState();
  // Index 1 is net-ssh, because StateFor lists it after the office network. Only the host key file
  // of the node found here is used.
  for (const auto& n : state.networks[1].nodes) {
    if (n.id == "ssh-1") sshNode = n;
  }
  std::filesystem::create_directories(dir_ / "local");
  // Created empty, so no key is authorised: the listener is there to present its host key, not to
  // carry a tunnel.
  std::ofstream(dir_ / "local/authorized").close();
  // Port 2299 must equal the port in the SSH case's endpoint. That endpoint has the peer's
  // address, so it does not look local and only the host key can give the listener away.
  auto listener = testlib::Spawn({"/usr/bin/python3", KELM_SOURCE_DIR "/tests/peers/ssh/service_node.py", "--listen",
                                  "127.0.0.1", "--port", "2299", "--host-key", sshNode.ssh_host_key_file,
                                  "--authorized-keys-file", dir_ / "local/authorized", "--tun", "dmlocal0",
                                  "--events", dir_ / "local/events", "--ctl", dir_ / "local"});
  for (int i = 0; i < 300 && !Has(testlib::ReadFile(dir_ / "local/events"), "listening"); ++i) {
    std::this_thread::sleep_for(20ms);
  }

  struct Case {
    std::string name;
    mgr::Connection_Stream_OnlineConfig cfg;
    std::string reason;  // empty: not refused
  };
  std::vector<Case> cases;
  const std::string local = wgNs_->host_addr();  // this side of the veth
  // Works on a copy. `routed` set to false removes the routed networks, and DNS is cleared in
  // every case so that the one that connects does not touch the resolver.
  auto with = [](mgr::Connection_Stream_OnlineConfig c, const std::string& endpoint, bool routed) {
    c.set_service_endpoint(endpoint);
    if (!routed) c.clear_proxy_cidrs();
    c.clear_dns();
    return c;
  };
  cases.push_back({"loopback endpoint", with(wgCfg, "127.0.0.1:51820", true), "its endpoint 127.0.0.1 is a local address"});
  cases.push_back({"endpoint on a local interface", with(wgCfg, local + ":51820", true),
                   "its endpoint " + local + " is a local address"});
  cases.push_back({"SSH host key on a local listener", with(sshCfg, sshNs_->peer_addr() + ":2299", true),
                   "its SSH host key matches a local listener on port 2299"});
  // Without routed networks the guard does not run at all.
  cases.push_back({"loopback endpoint, nothing routed", with(wgCfg, "127.0.0.1:51820", false), ""});
  // Last: a node whose wireguard-go shares this machine's socket folder is
  // one of its local devices, whatever its endpoint.
  cases.push_back({"local WireGuard key, remote endpoint", with(wgCfg, wgNs_->peer_addr() + ":51820", true),
                   "its WireGuard public key matches local device \"dmwg0\""});

  ASSERT_TRUE(srv_->SelectNetwork("office").has_value());
  dm::NodeHost shared(m_, dm::NodeHostOptions{.work_dir = dir_ / "shared"});
  for (const Case& c : cases) {
    // The node is started only when its case comes up. The other WireGuard cases carry the same
    // public key, so an earlier start would let that key match in their runs as well. The start is
    // tied to the beginning of the case's name, so rename both together.
    if (c.name.starts_with("local WireGuard key")) {
      ASSERT_TRUE(shared.StartNode("net-wg", "wg-1", wgNs_->name()).has_value());
      ASSERT_EQ(shared.DeviceOf("wg-1"), "dmwg0");
    }
    SCOPED_TRACE(c.name);
    Stream first;
    first.set_action(Stream::ACTION_CONNECT);
    *first.mutable_online_config() = c.cfg;
    ScriptFirst(first);
    auto r = srv_->ConnectTunnel();
    if (!c.reason.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), SameHostRefusal(c.reason));
      EXPECT_EQ(Leftovers(), "") << "refused before anything was made";
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_TRUE(srv_->DisconnectTunnel().has_value());
    }
  }
}

TEST_F(Tunnel, SelectionListingAndSpaces) {
  // Drops the calls recorded during the sign-in, so the counts below belong to this listing alone:
  // one for the networks and one for each of the two networks' nodes.
  m_.ClearRequests();
  auto listing = srv_->ListNetworkAndServiceNodes();
  ASSERT_TRUE(listing.has_value()) << listing.error().Message();
  ASSERT_EQ(listing->networks.size(), 2u);
  // The two lists run in parallel: `serviceNodes[i]` holds the nodes of `networks[i]`.
  ASSERT_EQ(listing->serviceNodes.size(), 2u);
  EXPECT_EQ(listing->networks[1].name(), "lab");
  ASSERT_EQ(listing->serviceNodes[1].size(), 2u);
  EXPECT_EQ(listing->serviceNodes[1][1].name(), "ssh-node");
  EXPECT_EQ(m_.Requests("ClientListNetworks").size(), 1u);
  EXPECT_EQ(m_.Requests("ClientListServiceNodes").size(), 2u) << "one per network";

  auto spaces = srv_->GetMySpace();
  ASSERT_TRUE(spaces.has_value());
  ASSERT_EQ(spaces->size(), 1u);
  EXPECT_EQ((*spaces)[0].space_name(), "home");

  auto bad = srv_->SelectServiceNode("ssh-node");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "no network selected, please select a network first");
  EXPECT_TRUE(srv_->SelectServiceNode("").has_value()) << "no change, no network needed";

  ASSERT_TRUE(srv_->SelectNetwork("lab").has_value());
  ASSERT_TRUE(srv_->SelectServiceNode("ssh-node").has_value());
  // The front entry of the history is the manager in use, and it is where the selection is stored.
  EXPECT_EQ(config::GetManagerHistory().front().Network, "lab");
  EXPECT_EQ(config::GetManagerHistory().front().ServiceNode, "ssh-node");
  auto missing = srv_->SelectServiceNode("Ssh-node");
  ASSERT_FALSE(missing.has_value()) << "names are compared exactly";
  EXPECT_EQ(missing.error().Message(), "service node Ssh-node not found");
  missing = srv_->SelectNetwork("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "network nope not found");
  EXPECT_EQ(config::GetManagerHistory().front().ServiceNode, "ssh-node") << "a failed selection changes nothing";

  // A new network goes back to the manager's choice of node.
  ASSERT_TRUE(srv_->SelectNetwork("office").has_value());
  EXPECT_EQ(config::GetManagerHistory().front().ServiceNode, "");

  // Selecting the same network keeps a live tunnel; another one takes it down.
  ASSERT_NO_FATAL_FAILURE(StartNode("net-wg", "wg-1", *wgNs_));
  ASSERT_TRUE(srv_->ConnectTunnel().has_value());
  m_.ClearRequests();
  ASSERT_TRUE(srv_->SelectNetwork("office").has_value());
  EXPECT_TRUE(m_.Requests().empty()) << "no manager call";
  EXPECT_NE(srv_->GetStats()->TunnelConnected, std::chrono::system_clock::time_point{});
  // "nope" is not the selected network, so the tunnel is taken down even though the selection then
  // fails. A failed selection leaves the stored choice alone, but not a live tunnel.
  ASSERT_FALSE(srv_->SelectNetwork("nope").has_value());
  EXPECT_EQ(srv_->GetStats()->TunnelConnected, std::chrono::system_clock::time_point{});
  EXPECT_EQ(Leftovers(), "");

  // Signed out, the statistics still answer, with the reason only.
  ASSERT_TRUE(srv_->Logout().has_value());
  // After the logout GetStats still succeeds, just without the access control part, while the
  // listing below is refused with an error.
  auto st = srv_->GetStats();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->AccessControl);
  auto l = srv_->ListNetworkAndServiceNodes();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message(), "not logged in yet");
}

}  // namespace
}  // namespace client::daemon::server
