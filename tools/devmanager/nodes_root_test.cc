// The nodes the development manager brings up match what it hands out: a
// client configured only from the first order reaches the node, the network
// behind it and its echo port; the SSH node knows the client once granted.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "proto/manager/client/kelm_client.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"
#include "utils/probe.h"
#include "utils/wgctrl/key.h"

namespace tools::devmanager {
namespace {

// Builds the YAML state with the endpoints filled in. Both WireGuard nodes share their virtual
// addresses, so a client can move between them without changing its own. No node names a netns, so
// the tests pass one to StartNode, and ssh-1 has no probe port and thus no echo.
std::string StateFor(const std::string& wg_endpoint, const std::string& wg2_endpoint, const std::string& ssh_endpoint) {
  return R"(
accounts:
  - username: alice
    password: pw
networks:
  - id: net-wg
    segment: 100.64.0.0/24
    proxy_cidrs: [10.77.0.0/24]
    nodes:
      - id: wg-1
        kind: wireguard
        endpoint: )" + wg_endpoint + R"(
        probe_port: 7007
        service_virtual_ip: 100.64.0.1
        client_virtual_ip: 100.64.0.2
      - id: wg-2
        kind: wireguard
        endpoint: )" + wg2_endpoint + R"(
        probe_port: 7007
        service_virtual_ip: 100.64.0.1
        client_virtual_ip: 100.64.0.2
  - id: net-ssh
    segment: 100.65.0.0/24
    nodes:
      - id: ssh-1
        kind: ssh
        endpoint: )" + ssh_endpoint + R"(
        service_virtual_ip: 100.65.0.1
        client_virtual_ip: 100.65.0.2
)";
}

// Each test gets its own manager, signed-in token and NodeHost, plus three peer namespaces. Nodes
// are not started here; each test starts the ones it needs.
class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wg_ns_ = testlib::PeerNetns::Create();
    wg2_ns_ = testlib::PeerNetns::Create();
    ssh_ns_ = testlib::PeerNetns::Create();
    // The namespaces come first because their addresses become the endpoints in the state.
    ASSERT_TRUE(m_.LoadStateYAML(StateFor(wg_ns_->peer_addr() + ":51820", wg2_ns_->peer_addr() + ":51821",
                                          ssh_ns_->peer_addr() + ":2222"))
                    .has_value());
    Options o;
    o.log = [](const std::string&) {};
    auto addr = m_.Start(o);
    ASSERT_TRUE(addr.has_value());
    stub_ = pb::NewKelmClientClient(grpc::CreateChannel(*addr, grpc::InsecureChannelCredentials()));
    // create_netns stays off, so StartNode accepts only the namespaces made above.
    hosts_ = std::make_unique<NodeHost>(m_, NodeHostOptions{.work_dir = dir_.path() + "/nodes"});
    token_ = m_.SignIn("alice")->access_token;
  }

  // The first order of a tunnel stream opened with these keys.
  pb::Connection::Stream::OnlineConfig Connect(const std::string& network, const std::string& wg_key,
                                               const std::string& ssh_key) {
    pb::Connection::CreateReq req;
    req.set_access_token(token_);
    req.set_network_id(network);
    req.set_wg_public_key(wg_key);
    req.set_ssh_public_key(ssh_key);
    // An earlier stream is cancelled and finished before its context is replaced, since the reader
    // still depends on that context.
    if (ctx_) {
      ctx_->TryCancel();
      reader_->Finish();
    }
    ctx_ = std::make_unique<grpc::ClientContext>();
    ctx_->AddMetadata("authorization", token_);
    reader_ = stub_->ClientConnectTunnel(ctx_.get(), req);
    pb::Connection::Stream msg;
    // EXPECT is used because ASSERT returns without a value, which a function with a result cannot
    // do.
    EXPECT_TRUE(reader_->Read(&msg));
    EXPECT_EQ(msg.action(), pb::Connection::Stream::ACTION_CONNECT);
    return msg.online_config();
  }

  void TearDown() override {
    if (ctx_) {
      // The tunnel stream stays open by itself, so Finish could block without the cancel before
      // it.
      ctx_->TryCancel();
      reader_->Finish();
    }
    reader_.reset();
    // The nodes stop while the manager and the namespaces still exist: NodeHost refers to the
    // manager and runs its last commands inside the namespaces.
    hosts_.reset();
    m_.Stop();
  }

  testlib::TempDir dir_;
  std::unique_ptr<testlib::PeerNetns> wg_ns_, wg2_ns_, ssh_ns_;
  Manager m_;
  std::unique_ptr<pb::KelmClientClient> stub_;
  std::unique_ptr<NodeHost> hosts_;
  std::string token_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderInterface<pb::Connection::Stream>> reader_;
};

// Up to ten tries of one second each, because the first packets can be lost while the WireGuard
// handshake is under way.
bool Ping(const std::string& addr) {
  for (int i = 0; i < 10; ++i) {
    if (testlib::Exec({"ping", "-c", "1", "-W", "1", addr}).status == 0) return true;
  }
  return false;
}

TEST_F(NodesTest, WireGuardClientBuiltFromTheFirstOrderReachesTheNode) {
  // The node starts before Connect, as the grant would otherwise find no entry and the node would
  // not learn the key.
  ASSERT_TRUE(hosts_->StartNode("net-wg", "wg-1", wg_ns_->name()).has_value());
  const auto priv = *utils::wgctrl::GeneratePrivateKey();
  const std::string pub = priv.PublicKey()->String();
  const auto cfg = Connect("net-wg", pub, "");
  // Checked without waiting: the node must know the client by the time the first order can be
  // read.
  EXPECT_EQ(hosts_->ClientKeys("wg-1"), std::vector<std::string>{pub});

  // A plain wireguard-go client set up from nothing but the order.
  const std::string key = dir_ / "client.key";
  std::ofstream(key) << priv.String() << "\n";
  chmod(key.c_str(), 0600);
  auto proc = testlib::Spawn({"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", "dmcl0"});
  // Waits for the device to answer wg, with 200 pauses of 20 ms, about 4 seconds in all.
  for (int i = 0; i < 200 && testlib::Exec({"wg", "show", "dmcl0"}).status != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  testlib::MustExec({"wg", "set", "dmcl0", "private-key", key, "peer", cfg.wireguard().service_public_key(),
                     "endpoint", cfg.service_endpoint(), "allowed-ips", cfg.segment() + "," + cfg.proxy_cidrs(0)});
  testlib::MustExec({"ip", "addr", "add", cfg.wireguard().client_virtual_ip() + "/24", "dev", "dmcl0"});
  testlib::MustExec({"ip", "link", "set", "dmcl0", "up"});
  // The route comes last because the kernel refuses one through a device that is down.
  testlib::MustExec({"ip", "route", "add", cfg.proxy_cidrs(0), "dev", "dmcl0"});

  EXPECT_TRUE(Ping(cfg.wireguard().service_virtual_ip()));
  EXPECT_TRUE(Ping("10.77.0.1")) << "the routed network behind the node";
  bool echoed = false;
  // Repeated because starting the echo does not wait until its socket is bound.
  for (int i = 0; i < 10 && !echoed; ++i) {
    echoed = utils::ProbeUDPEcho(cfg.wireguard().service_virtual_ip(), static_cast<int>(cfg.probe_port()),
                                 std::chrono::seconds(1))
                 .ok;
  }
  EXPECT_TRUE(echoed) << "the port-health echo answers";
  ASSERT_TRUE(hosts_->SetEcho("wg-1", false).has_value());
  // One probe is enough here, as SetEcho returns only after the echo process has been reaped.
  EXPECT_FALSE(utils::ProbeUDPEcho(cfg.wireguard().service_virtual_ip(), static_cast<int>(cfg.probe_port()),
                                   std::chrono::milliseconds(500))
                   .ok)
      << "a stopped echo fails the probe";

  // An order to move to the second node: it learns the client first, and
  // the client re-pointed from that order reaches the network through it.
  ASSERT_TRUE(hosts_->StartNode("net-wg", "wg-2", wg2_ns_->name()).has_value());
  auto s = m_.WaitStream(std::chrono::seconds(5));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(m_.SendNodeChange(s->id, "wg-2"));
  pb::Connection::Stream order;
  ASSERT_TRUE(reader_->Read(&order));
  const auto& next = order.online_config();
  EXPECT_EQ(next.service_endpoint(), wg2_ns_->peer_addr() + ":51821");
  EXPECT_EQ(hosts_->ClientKeys("wg-2"), std::vector<std::string>{pub});
  // One command drops the first peer and adds the second. An allowed address belongs to one peer
  // at a time, and with the old peer gone the ping below can only pass through wg-2.
  testlib::MustExec({"wg", "set", "dmcl0", "peer", cfg.wireguard().service_public_key(), "remove", "peer",
                     next.wireguard().service_public_key(), "endpoint", next.service_endpoint(), "allowed-ips",
                     next.segment() + "," + next.proxy_cidrs(0)});
  EXPECT_TRUE(Ping("10.77.0.1"));
  const std::string hs = wg2_ns_->MustExec({"wg", "show", hosts_->DeviceOf("wg-2"), "latest-handshakes"});
  // wg prints the key, a tab and the time of the last handshake in seconds, where 0 means none.
  // The first check finds the client's line, the second rules out the zero.
  EXPECT_NE(hs.find(pub + "\t"), std::string::npos) << hs;
  EXPECT_EQ(hs.find(pub + "\t0\n"), std::string::npos) << "a handshake took place: " << hs;
  testlib::Exec({"ip", "link", "del", "dmcl0"});
}

// Runs the same login before and after the grant, so the grant is the only thing that can turn the
// refusal into success.
TEST_F(NodesTest, SshNodeAcceptsTheGrantedClientWithTheHostKeyHandedOut) {
  ASSERT_TRUE(hosts_->StartNode("net-ssh", "ssh-1", ssh_ns_->name()).has_value());
  const std::string key = dir_ / "id";
  testlib::MustExec({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "client", "-f", key});
  std::string pub = testlib::ReadFile(key + ".pub");
  // Drops the trailing newline, since Grant adds its own when it appends the key to the authorized
  // file.
  pub.erase(pub.find_last_not_of("\n") + 1);

  const std::string host = ssh_ns_->peer_addr();
  const std::string events = dir_.path() + "/nodes/ssh-1.events";
  // OpenSSH as the client: the host key is pinned to what the order says.
  const auto attempt = [&](const std::string& host_key_line) {
    const std::string known = dir_ / "known_hosts";
    // OpenSSH looks up a host on a port other than 22 as "[host]:port", so the pinned line needs
    // that form.
    std::ofstream(known, std::ios::trunc) << "[" << host << "]:2222 " << host_key_line << "\n";
    // With -N a successful login runs no command and just stays open until timeout ends it. The
    // exit status therefore says little, and the node's event file is what gets judged.
    testlib::Exec({"timeout", "5", "ssh", "-N", "-p", "2222", "-i", key, "-o", "BatchMode=yes", "-o",
                   "UserKnownHostsFile=" + known, "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=3",
                   "kelm-client@" + host});
    return testlib::ReadFile(events);
  };

  // Before any grant the node knows no client.
  const std::string host_key_line = *m_.OnlineConfigFor("net-ssh", "ssh-1")->mutable_ssh()->mutable_service_public_key();
  std::string ev = attempt(host_key_line);
  // The failure has to be present as well as the success absent; otherwise a client that never
  // reached the node would pass.
  EXPECT_NE(ev.find(R"("ok": false)"), std::string::npos) << ev;
  EXPECT_EQ(ev.find(R"("ok": true)"), std::string::npos) << ev;

  const auto cfg = Connect("net-ssh", "", pub);
  EXPECT_EQ(cfg.ssh().service_public_key(), host_key_line);
  ev = attempt(cfg.ssh().service_public_key());
  // Only the success is looked for, because attempt returns the whole event file, which can still
  // hold the earlier refusal.
  EXPECT_NE(ev.find(R"("ok": true)"), std::string::npos) << ev;
}

}  // namespace
}  // namespace tools::devmanager
