// The real daemon against network configurations that a misbehaving manager
// sends, in the first control message or in a later order: overlay segments
// that hold the manager's or the node's own address, overlay addresses that
// are those addresses, and a list of name spaces far longer than any network
// has. The development manager listens inside a peer namespace of its own
// (so that its address is routed like a remote one), the WireGuard nodes in
// another; everything is driven through /run/kelmarc.sock inside the
// sandbox.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using namespace std::chrono_literals;
using Stream = dm::pb::Connection::Stream;
using OnlineConfig = dm::pb::Connection::Stream::OnlineConfig;

using testlib::Has;
using testlib::WaitUntil;

// "10.201.3.2" -> "10.201.3."
std::string Net24(const std::string& addr) { return addr.substr(0, addr.rfind('.') + 1); }

// Where the kernel sends a packet to ip.
std::string RouteTo(const std::string& ip) { return testlib::Exec({"ip", "-o", "route", "get", ip}).output; }

bool TunnelExists() { return testlib::Exec({"ip", "link", "show", "kelm_client"}).status == 0; }

// Asks the kernel where a packet to ip goes, again and again on a thread of
// its own until stopped (at most kMaxLooks times), and keeps the first
// answer that names the tunnel's device: a moment of a build or a tear-down
// in which the address went into the tunnel, which a look after each step
// only sees when it happens to land in it.
class RouteWatch {
 public:
  static constexpr int kMaxLooks = 20000;
  explicit RouteWatch(std::string ip) : ip_(std::move(ip)), t_([this] { run(); }) {}
  ~RouteWatch() { Stop(); }
  // The first answer through the tunnel, empty when none came; and how
  // many answers were read.
  std::string Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return seen_;
  }
  int Looks() const { return looks_; }

 private:
  void run() {
    while (!stop_ && looks_ < kMaxLooks) {
      const std::string out = RouteTo(ip_);
      ++looks_;
      if (seen_.empty() && Has(out, "dev kelm_client")) seen_ = out;
    }
  }
  const std::string ip_;
  std::atomic<bool> stop_{false};
  std::atomic<int> looks_{0};
  std::string seen_;
  std::thread t_;
};

// Starts the manager with its listening socket made inside the network
// namespace `ns`, by a thread that joined it.
corelib::Result<std::string> StartInNamespace(dm::Manager& m, const std::string& ns, const dm::Options& o) {
  corelib::Result<std::string> out = corelib::Fail(corelib::Err("the manager did not start"));
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      out = corelib::Fail(corelib::Err("could not join the manager's namespace"));
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    out = m.Start(o);
  });
  t.join();
  return out;
}

class ManagerConfig : public ::testing::Test, protected testlib::DaemonClient {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    // A first channel from this thread, so that gRPC's own threads are made
    // here and not in the manager's namespace.
    stub_ = cli::CLI::NewStub(grpc::CreateChannel("unix:" + testlib::kDaemonSocket, grpc::InsecureChannelCredentials()));
    mgrNs_ = testlib::PeerNetns::Create();
    nodeNs_ = testlib::PeerNetns::Create();
    manager_ = mgrNs_->peer_addr();
    mnet_ = Net24(manager_);
    node_ = nodeNs_->peer_addr();
    nnet_ = Net24(node_);
    // A second address of the node's namespace, in the upper half of its
    // /24: a segment there holds the node's endpoint but not this host's
    // side of the link, which the node must still reach outside its tunnel.
    node2_ = nnet_ + "130";
    nodeNs_->MustExec({"ip", "addr", "add", node2_ + "/24", "dev", nodeNs_->peer_if()});

    const std::string state = R"(
global:
  login_methods: [1]
accounts:
  - username: alice
    password: alice-pw
    device_limit: 3
networks:
  - id: seg-mgr
    name: around the manager
    tunnel_type: wireguard
    segment: )" + mnet_ + R"(0/25
    proxy_cidrs: [10.77.0.0/24]
    nodes:
      - id: wg-m
        name: node-m
        kind: wireguard
        endpoint: )" + node_ + R"(:51820
        probe_port: 7007
        service_virtual_ip: )" + mnet_ + R"(100
        client_virtual_ip: )" + mnet_ + R"(101
  - id: seg-node
    name: around the node
    tunnel_type: wireguard
    segment: )" + nnet_ + R"(128/25
    proxy_cidrs: [10.78.0.0/24]
    nodes:
      - id: wg-n
        name: node-n
        kind: wireguard
        endpoint: )" + node2_ + R"(:51821
        probe_port: 7007
        service_virtual_ip: )" + nnet_ + R"(200
        client_virtual_ip: )" + nnet_ + R"(201
)";
    auto loaded = m_.LoadStateYAML(state);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    dm::Options o;
    o.listen = manager_ + ":0";
    o.log = [](const std::string&) {};
    auto addr = StartInNamespace(m_, mgrNs_->name(), o);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    managerAddr_ = *addr;
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");
    for (const auto& [net, node] : {std::pair{"seg-mgr", "wg-m"}, std::pair{"seg-node", "wg-n"}}) {
      auto started = hosts_->StartNode(net, node, nodeNs_->name());
      ASSERT_TRUE(started.has_value()) << started.error().Message();
    }

    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
  }

  void TearDown() override {
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0) << Log();
    }
    hosts_.reset();
    m_.Stop();
  }

  static std::string Log() {
    std::string log = testlib::ReadFile(testlib::kDaemonRuntimeLog);
    return log.size() > 8000 ? log.substr(log.size() - 8000) : log;
  }

  void Select(const std::string& network, const std::string& node) {
    cli::Empty empty;
    cli::Network_Name net;
    net.set_name(network);
    grpc::Status st = Call(&cli::CLI::Stub::SelectNetwork, net, &empty);
    ASSERT_TRUE(st.ok()) << st.error_message();
    cli::ServiceNode_Name n;
    n.set_name(node);
    st = Call(&cli::CLI::Stub::SelectServiceNode, n, &empty);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  grpc::Status Connect(std::chrono::seconds deadline = 30s) {
    cli::Empty empty;
    return Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty, deadline);
  }
  grpc::Status Disconnect(std::chrono::seconds deadline = 30s) {
    cli::Empty empty;
    return Call(&cli::CLI::Stub::DisconnectTunnel, cli::Empty(), &empty, deadline);
  }
  cli::InfoRes::Status Status() { return Info().status(); }

  // The manager can still be reached through the daemon's own connection:
  // the stream it ends is opened again at once by the gRPC-only reconnect.
  void ExpectManagerReachable(const std::string& what) {
    auto s = m_.WaitStream(5s);
    ASSERT_TRUE(s.has_value()) << what;
    ASSERT_TRUE(m_.CloseStream(s->id));
    EXPECT_TRUE(m_.WaitStream(15s, s->id).has_value())
        << what << ": no new control stream after the manager ended the old one\n"
        << Log();
  }

  // The first control message of the next connect: the configuration of the
  // node wg-m, changed by edit.
  void ScriptFirstConfig(const std::function<void(OnlineConfig&)>& edit) {
    auto msg = std::make_shared<Stream>();
    msg->set_action(Stream::ACTION_CONNECT);
    *msg->mutable_online_config() = *m_.OnlineConfigFor("seg-mgr", "wg-m");
    edit(*msg->mutable_online_config());
    dm::Answer a;
    a.messages.push_back(msg);
    m_.Script("ClientConnectTunnel", a);
  }

  testlib::TempDir dir_;
  std::unique_ptr<testlib::PeerNetns> mgrNs_, nodeNs_;
  std::string manager_, mnet_, node_, nnet_, node2_;
  dm::Manager m_;
  std::string managerAddr_;
  std::unique_ptr<dm::NodeHost> hosts_;
  pid_t daemon_ = -1;
};

// A segment that holds the manager's address or the node's endpoint: the
// tunnel comes up, the rest of the segment goes through it, and those two
// addresses keep their own routes, so the control stream reconnects and the
// node is reached by its handshake.
TEST_F(ManagerConfig, SegmentAroundTheManagerOrTheNodeKeepsThemOutsideTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(Select("around the manager", "node-m"));
  grpc::Status st = Connect();
  ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
  EXPECT_FALSE(Has(RouteTo(manager_), "dev kelm_client")) << RouteTo(manager_);
  EXPECT_TRUE(Has(RouteTo(mnet_ + "50"), "dev kelm_client")) << RouteTo(mnet_ + "50");
  ASSERT_NO_FATAL_FAILURE(ExpectManagerReachable("segment around the manager"));
  EXPECT_EQ(Status(), cli::InfoRes::STATUS_CONNECTED);
  ASSERT_TRUE(Disconnect().ok());
  EXPECT_FALSE(TunnelExists());

  ASSERT_NO_FATAL_FAILURE(Select("around the node", "node-n"));
  st = Connect();
  ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
  EXPECT_FALSE(Has(RouteTo(node2_), "dev kelm_client")) << RouteTo(node2_);
  const std::string nodeOverlay = nnet_ + "200";
  EXPECT_TRUE(Has(RouteTo(nodeOverlay), "dev kelm_client")) << RouteTo(nodeOverlay);
  EXPECT_TRUE(WaitUntil([&] { return testlib::Exec({"ping", "-c", "1", "-W", "1", nodeOverlay}).status == 0; }, 10s))
      << "the node's overlay address does not answer through the tunnel\n"
      << Log();
  ASSERT_TRUE(Disconnect().ok());
  EXPECT_FALSE(Has(RouteTo(manager_), "dev kelm_client"));
}

// Overlay addresses that are the manager's or the node's own, or a client
// address outside its segment, in the first message: the connect fails with
// the reason before any device is made.
TEST_F(ManagerConfig, OwnAddressesOfTheManagerOrTheNodeInTheFirstMessageAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Select("around the manager", "node-m"));
  struct Case {
    std::string name, segment, svip, cvip, want;
  };
  const std::vector<Case> cases = {
      {"the overlay gateway is the manager", mnet_ + "0/28", manager_, mnet_ + "3",
       "refusing the network configuration: its service_virtual_ip " + manager_ + " is the manager's own address"},
      {"the client address is the manager's", mnet_ + "0/28", mnet_ + "5", manager_,
       "refusing the network configuration: its client_virtual_ip " + manager_ + " is the manager's own address"},
      {"the overlay gateway is the node's endpoint", nnet_ + "0/28", node_, nnet_ + "3",
       "refusing the network configuration: its service_virtual_ip " + node_ + " is the service node's own address"},
      {"the client address is the node's endpoint", nnet_ + "0/28", nnet_ + "5", node_,
       "refusing the network configuration: its client_virtual_ip " + node_ + " is the service node's own address"},
      {"the client address is the overlay gateway's", "100.64.0.0/24", "100.64.0.1", "100.64.0.1",
       "refusing the network configuration: its client_virtual_ip 100.64.0.1 is its service_virtual_ip"},
      {"the client address outside the segment", "100.64.0.0/24", "100.64.0.1", mnet_ + "7",
       "refusing the network configuration: its client_virtual_ip " + mnet_ +
           "7 is not inside the network segment 100.64.0.0/24 it was sent with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptFirstConfig([&](OnlineConfig& cfg) {
      cfg.set_segment(c.segment);
      cfg.mutable_wireguard()->set_service_virtual_ip(c.svip);
      cfg.mutable_wireguard()->set_client_virtual_ip(c.cvip);
    });
    const grpc::Status st = Connect();
    ASSERT_FALSE(st.ok()) << Log();
    EXPECT_EQ(st.error_message(), c.want);
    EXPECT_FALSE(TunnelExists());
    EXPECT_FALSE(Has(RouteTo(manager_), "dev kelm_client")) << RouteTo(manager_);
    EXPECT_NE(Status(), cli::InfoRes::STATUS_CONNECTED);
  }
}

// The same in a later order: the rebuild it asks for is refused, and the
// full reconnect builds the tunnel again from the manager's next first
// message, with the manager outside it. The manager's address never goes
// into the tunnel, also not for a moment while a tunnel is built or torn
// down (the segment's prefix route of the device once came before the
// route that keeps the manager out).
TEST_F(ManagerConfig, OwnAddressesOfTheManagerInALaterOrderAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Select("around the manager", "node-m"));
  RouteWatch watch(manager_);
  struct Case {
    std::string name, svip, cvip, want;
  };
  const std::vector<Case> cases = {
      {"the overlay gateway is the manager", manager_, mnet_ + "3",
       "its service_virtual_ip " + manager_ + " is the manager's own address"},
      {"the client address is the manager's", mnet_ + "5", manager_,
       "its client_virtual_ip " + manager_ + " is the manager's own address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status st = Connect();
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
    auto s = m_.WaitStream(5s);
    ASSERT_TRUE(s.has_value());
    const size_t logStart = testlib::ReadFile(testlib::kDaemonRuntimeLog).size();
    ASSERT_TRUE(m_.SendNewConfig(s->id, [&](OnlineConfig& cfg) {
      cfg.set_segment(mnet_ + "0/28");
      cfg.mutable_wireguard()->set_service_virtual_ip(c.svip);
      cfg.mutable_wireguard()->set_client_virtual_ip(c.cvip);
    }));
    EXPECT_TRUE(WaitUntil(
        [&] { return Has(testlib::ReadFile(testlib::kDaemonRuntimeLog).substr(logStart), c.want); }, 10s))
        << Log();
    EXPECT_FALSE(Has(RouteTo(manager_), "dev kelm_client")) << RouteTo(manager_);
    // The full reconnect reaches the manager and gets the usual configuration.
    EXPECT_TRUE(m_.WaitStream(20s, s->id).has_value()) << Log();
    EXPECT_TRUE(WaitUntil([&] { return Status() == cli::InfoRes::STATUS_CONNECTED; }, 10s));
    EXPECT_FALSE(Has(RouteTo(manager_), "dev kelm_client")) << RouteTo(manager_);
    ASSERT_TRUE(Disconnect().ok());
  }
  const std::string seen = watch.Stop();
  EXPECT_EQ(seen, "") << "the manager's address went into the tunnel (" << watch.Looks() << " looks)\n" << Log();
  EXPECT_GT(watch.Looks(), 10);
}

// A hundred and fifty thousand name spaces on a device without split DNS:
// the connect and the disconnect stay within their deadlines, and the
// tunnel carries on without the network's DNS.
TEST_F(ManagerConfig, HugeListOfNameSpacesDoesNotHoldTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(Select("around the manager", "node-m"));
  ScriptFirstConfig([](OnlineConfig& cfg) {
    cfg.add_dns("10.77.0.53");
    for (int i = 0; i < 150000; ++i) cfg.add_proxy_domains("d" + std::to_string(i) + ".example");
  });
  grpc::Status st = Connect(20s);
  ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message() << "\n" << Log();
  EXPECT_TRUE(Has(Log(), "network claims 150000 name space(s) but this device cannot do split dns")) << Log();
  EXPECT_EQ(Status(), cli::InfoRes::STATUS_CONNECTED);
  st = Disconnect(10s);
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  EXPECT_FALSE(TunnelExists());
}

}  // namespace
