// The SSH tunnel device end to end: our TUN device and SSH connection in the
// sandbox, a paramiko service node with its own TUN device in a peer
// namespace, real packets between them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "client/daemon/provider/vdev/ssh_tunnel.h"
#include "tests/lib/testlib.h"

namespace client::daemon::provider::vdev {
namespace {

using namespace std::chrono_literals;

constexpr char kNodeOverlay[] = "100.64.0.1";
constexpr char kClientOverlay[] = "100.64.0.2";

using testlib::ReadFile;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// Keys made once per test binary: the daemon's key and two host keys.
struct Keys {
  std::string dir;
  std::string client_pem, client_pub;
  std::string host_a, host_a_pub, host_b, host_b_pub;
};

const Keys& TestKeys() {
  static Keys k = [] {
    static testlib::TempDir tmp;  // removed at exit
    Keys k;
    k.dir = tmp.path();
    for (const char* n : {"client", "host_a", "host_b"}) {
      testlib::MustExec({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", n, "-f",
                         k.dir + "/" + n});
    }
    k.client_pem = ReadFile(k.dir + "/client");
    k.client_pub = k.dir + "/client.pub";
    k.host_a = k.dir + "/host_a";
    k.host_a_pub = Trim(ReadFile(k.dir + "/host_a.pub"));
    k.host_b = k.dir + "/host_b";
    k.host_b_pub = Trim(ReadFile(k.dir + "/host_b.pub"));
    return k;
  }();
  return k;
}

// One service node in its own namespace.
class Node {
 public:
  explicit Node(const std::string& host_key, const std::string& mode = "normal") {
    ns_ = testlib::PeerNetns::Create();
    // The links' own IPv6 traffic (router solicitations) would pass through
    // the tunnel and change its counters; the tests count IPv4 packets only.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
    ns_->MustExec({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
    static int seq = 0;
    base_ = TestKeys().dir + "/node" + std::to_string(seq++);
    testlib::MustExec({"mkdir", "-p", base_ + "/ctl"});
    ns_->Spawn({"/usr/bin/python3", KELM_SSH_NODE, "--listen", ns_->peer_addr(), "--host-key",
                host_key, "--authorized-key", TestKeys().client_pub, "--events",
                base_ + "/events", "--ctl", base_ + "/ctl", "--mode", mode, "--tun-addr",
                kNodeOverlay, "--peer-addr", kClientOverlay});
    EXPECT_TRUE(WaitEvent("\"listening\"", 10s)) << "service node did not start";
  }
  const std::string& ip() const { return ns_->peer_addr(); }
  std::string Events() const { return ReadFile(base_ + "/events"); }
  int Count(const std::string& needle) const {
    std::string ev = Events();
    int n = 0;
    for (size_t p = ev.find(needle); p != std::string::npos; p = ev.find(needle, p + 1)) n++;
    return n;
  }
  bool WaitEvent(const std::string& needle, std::chrono::milliseconds d, int times = 1) const {
    return testlib::WaitUntil([&] { return Count(needle) >= times; }, d);
  }
  void Trigger(const std::string& what) const {
    std::ofstream(base_ + "/ctl/" + what) << "";
  }

 private:
  std::unique_ptr<testlib::PeerNetns> ns_;
  std::string base_;
};

structs::ProviderSSHConfig Config(const Node& node, const std::string& host_key_line) {
  structs::ProviderSSHConfig c;
  c.ServiceNodePublicIP = corelib::IPAddr::Parse(node.ip());
  c.ServiceNodePort = 22;
  c.ClientVirtualIP = corelib::IPAddr::Parse(kClientOverlay);
  c.ClientPrivateKey = TestKeys().client_pem;
  c.ServiceNodePublicKey = host_key_line;
  return c;
}

std::unique_ptr<SSHTunnel> MakeTunnel(const structs::ProviderSSHConfig& c) {
  auto t = InitSSHTunnel(c);
  EXPECT_TRUE(t.has_value()) << t.error().Message();
  if (!t.has_value()) return nullptr;
  SSHTunnelTimings timings;
  timings.handshake = 2s;
  timings.keepalive = 2s;
  (*t)->SetTimings(timings);
  return std::move(*t);
}

bool Ping(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"ping", "-n", "-q", "-W", "2"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(kNodeOverlay);
  return testlib::Exec(argv).status == 0;
}

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool LinkExists() { return testlib::Exec({"ip", "link", "show", "kelm_client"}).status == 0; }

void RouteToNode() {
  testlib::MustExec({"ip", "route", "replace", std::string(kNodeOverlay) + "/32", "dev",
                     "kelm_client"});
}

TEST(SSHTunnel, PacketsCountersAndRequests) {
  Node node(TestKeys().host_a);
  auto t = MakeTunnel(Config(node, TestKeys().host_a_pub));
  ASSERT_TRUE(t);
  auto before = t->GetPeerHandShake();
  EXPECT_EQ(before.time, std::chrono::system_clock::time_point{});
  ASSERT_TRUE(before.err.has_value());
  EXPECT_EQ(before.err->Message(), "no handshake established yet");

  auto start = std::chrono::system_clock::now();
  ASSERT_TRUE(t->CreateVDev().has_value());
  auto hs = t->GetPeerHandShake();
  EXPECT_FALSE(hs.err.has_value());
  EXPECT_LE(std::chrono::abs(hs.time - start), 2s);
  EXPECT_GE(node.Count("\"user\": \"kelm-client\", \"ok\": true"), 1);
  EXPECT_EQ(node.Count("\"ok\": false"), 0);
  EXPECT_EQ(node.Count("\"type\": \"tun-l3-v2\""), 1);

  std::string link = testlib::MustExec({"ip", "-o", "addr", "show", "dev", "kelm_client"});
  EXPECT_NE(link.find(std::string(kClientOverlay) + "/32"), std::string::npos) << link;
  EXPECT_NE(testlib::MustExec({"ip", "link", "show", "kelm_client"}).find("mtu 1420"),
            std::string::npos);
  RouteToNode();

  EXPECT_TRUE(Ping({"-c", "3", "-i", "0.2"}));
  // The largest packet the device takes, with fragmentation forbidden.
  EXPECT_TRUE(Ping({"-c", "2", "-i", "0.2", "-M", "do", "-s", "1392"}));
  EXPECT_TRUE(node.Count("\"length\": 1420") >= 2);
  EXPECT_FALSE(Ping({"-c", "1", "-M", "do", "-s", "1393"}));

  // Ten packets of 100 bytes: 1000 bytes each way, headers not counted.
  auto t0 = t->GetTraffic();
  int frames100 = node.Count("\"length\": 100,");
  EXPECT_TRUE(Ping({"-c", "10", "-i", "0.05", "-s", "72"}));
  // A reply is counted just after it is written to the device, so ping may
  // have seen it a moment before the counter moves.
  auto settled = [&](const client::daemon::provider::Traffic& from, int64_t bytes) {
    auto now = t->GetTraffic();
    for (int i = 0; i < 100 && (now.transmit - from.transmit < bytes ||
                                now.receive - from.receive < bytes); ++i) {
      std::this_thread::sleep_for(20ms);
      now = t->GetTraffic();
    }
    return now;
  };
  auto t1 = settled(t0, 1000);
  EXPECT_FALSE(t1.err.has_value());
  EXPECT_EQ(t1.transmit - t0.transmit, 1000);
  EXPECT_EQ(t1.receive - t0.receive, 1000);
  EXPECT_EQ(node.Count("\"length\": 100,") - frames100, 10);

  // Full-size packets twenty at a time, so that several travel in one
  // batch each way: every one arrives, whole.
  int frames1420 = node.Count("\"length\": 1420,");
  auto t2 = t->GetTraffic();
  Ping({"-c", "100", "-l", "20", "-i", "0.01", "-M", "do", "-s", "1392"});
  auto t3 = settled(t2, 100 * 1420);
  EXPECT_EQ(node.Count("\"length\": 1420,") - frames1420, 100);
  EXPECT_EQ(t3.transmit - t2.transmit, 100 * 1420);
  EXPECT_EQ(t3.receive - t2.receive, 100 * 1420);

  // A request of the node on the channel gets a failure without payload.
  node.Trigger("request");
  ASSERT_TRUE(node.WaitEvent("\"request-answer\"", 5s));
  EXPECT_EQ(node.Count("\"answer\": \"failure\", \"chanid\": 0, \"payload\": 0"), 1)
      << node.Events();

  // The keepalive request reaches the node, wanting a reply, and the tunnel
  // still works.
  ASSERT_TRUE(node.WaitEvent("\"name\": \"keepalive@", 6s)) << node.Events();
  EXPECT_GE(node.Count("\"want_reply\": true"), 1) << node.Events();
  EXPECT_EQ(node.Count("\"want_reply\": false"), 0) << node.Events();
  EXPECT_TRUE(Ping({"-c", "1"}));
  // With the node's reply queued the idle tunnel waits rather than spins:
  // a spinning task would take most of a second of processor time here.
  std::this_thread::sleep_for(300ms);
  const double cpu0 = ProcessCPUSeconds();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(ProcessCPUSeconds() - cpu0, 0.4);

  std::vector<corelib::IPNet> nets = {*corelib::IPNet::ParseCIDR("100.64.0.1/32"),
                                      *corelib::IPNet::ParseCIDR("10.8.0.0/16")};
  EXPECT_TRUE(t->AddAllowedIPs(nets, "ignored").has_value());
  EXPECT_EQ(t->AllowedIPs(), nets);
  EXPECT_TRUE(t->DestroyVDev().has_value());
  EXPECT_FALSE(LinkExists());
}

TEST(SSHTunnel, RefusedNodes) {
  Node node(TestKeys().host_a);
  struct Case {
    std::string name;
    std::string pinned;
    std::string want_prefix;
    bool dialled;
  };
  const std::vector<Case> cases = {
      {"another host key", TestKeys().host_b_pub,
       "SSH dial failed: ssh: handshake failed: ssh: host key mismatch", true},
      {"no host key", "", "the manager reported no SSH host key for the service node", false},
      {"blank host key", " \n\t", "the manager reported no SSH host key for the service node",
       false},
      {"unparsable host key", "ssh-ed25519 AAAA",
       "parse service node SSH host key failed: ssh: no key found", false},
  };
  for (const auto& c : cases) {
    int accepted = node.Count("\"accepted\"");
    auto t = MakeTunnel(Config(node, c.pinned));
    ASSERT_TRUE(t);
    auto r = t->CreateVDev();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message().rfind(c.want_prefix, 0), 0u) << c.name << ": "
                                                               << r.error().Message();
    EXPECT_EQ(node.Count("\"accepted\"") - accepted, c.dialled ? 1 : 0) << c.name;
    // The CreateVDev failure closed the device; the caller's DestroyVDev
    // removes whatever is left.
    EXPECT_TRUE(t->DestroyVDev().has_value());
    EXPECT_FALSE(LinkExists()) << c.name;
  }
  // Nothing reached authentication.
  EXPECT_EQ(node.Count("\"auth"), 0) << node.Events();
}

TEST(SSHTunnel, StalledNodeIsBounded) {
  Node node(TestKeys().host_a, "stall");
  auto t = MakeTunnel(Config(node, TestKeys().host_a_pub));
  ASSERT_TRUE(t);
  auto start = std::chrono::steady_clock::now();
  auto r = t->CreateVDev();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("SSH dial failed: ssh: handshake timed out"),
            std::string::npos)
      << r.error().Message();
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(t->DestroyVDev().has_value());
  EXPECT_FALSE(LinkExists());
}

TEST(SSHTunnel, BadFrameStopsReceivingOnly) {
  for (int len : {0, 2049}) {
    Node node(TestKeys().host_a);
    auto t = MakeTunnel(Config(node, TestKeys().host_a_pub));
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->CreateVDev().has_value());
    RouteToNode();
    ASSERT_TRUE(Ping({"-c", "1"}));

    node.Trigger("badlen-" + std::to_string(len));
    ASSERT_TRUE(node.WaitEvent("\"sent-bad-length\"", 5s));
    std::this_thread::sleep_for(200ms);
    auto t0 = t->GetTraffic();
    int frames = node.Count("\"kind\": \"frame\"");
    EXPECT_FALSE(Ping({"-c", "3", "-i", "0.2", "-W", "1"})) << len;
    auto t1 = t->GetTraffic();
    EXPECT_EQ(t1.transmit - t0.transmit, 3 * 84) << len;
    EXPECT_EQ(t1.receive, t0.receive) << len;
    EXPECT_TRUE(node.WaitEvent("\"kind\": \"frame\"", 2s, frames + 3)) << len;
    EXPECT_TRUE(t->DestroyVDev().has_value());
  }
}

TEST(SSHTunnel, ChangePortToAnotherNode) {
  // Both nodes share one host key, so an empty key keeps the one stored.
  Node first(TestKeys().host_a);
  Node second(TestKeys().host_a);
  auto t = MakeTunnel(Config(first, TestKeys().host_a_pub));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->CreateVDev().has_value());
  RouteToNode();
  ASSERT_TRUE(Ping({"-c", "1"}));

  auto tr0 = t->GetTraffic();
  ASSERT_TRUE(t->ChangePort(*corelib::IPAddr::Parse(second.ip()), 22, "").has_value());
  EXPECT_TRUE(first.WaitEvent("\"disconnected\"", 5s));
  int frames = second.Count("\"kind\": \"frame\"");
  EXPECT_TRUE(Ping({"-c", "2", "-i", "0.2"}));
  EXPECT_EQ(second.Count("\"kind\": \"frame\"") - frames, 2);
  // Counters carry on across the reconnect.
  EXPECT_GE(t->GetTraffic().transmit, tr0.transmit + 2 * 84);

  // A failed change leaves the device up without a channel.
  auto r = t->ChangePort(*corelib::IPAddr::Parse(first.ip()), 22, TestKeys().host_b_pub);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("SSH dial failed: ", 0), 0u) << r.error().Message();
  EXPECT_TRUE(LinkExists());
  EXPECT_FALSE(Ping({"-c", "1", "-W", "1"}));
  // Back to a node whose key matches what is stored now.
  ASSERT_TRUE(t->ChangePort(*corelib::IPAddr::Parse(second.ip()), 22, TestKeys().host_a_pub)
                  .has_value());
  EXPECT_TRUE(Ping({"-c", "1"}));
  EXPECT_TRUE(t->DestroyVDev().has_value());
}

TEST(SSHTunnel, DestroyTwiceLeavesNothing) {
  Node node(TestKeys().host_a);
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");
  {
    auto t = MakeTunnel(Config(node, TestKeys().host_a_pub));
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->CreateVDev().has_value());
    EXPECT_GT(CountEntries("/proc/self/task"), threads);
    EXPECT_TRUE(t->DestroyVDev().has_value());
    EXPECT_TRUE(t->DestroyVDev().has_value());
    EXPECT_FALSE(LinkExists());
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_TRUE(node.WaitEvent("\"disconnected\"", 5s));
  }
  // A device deleted from outside ends the TUN reader, and the object goes
  // without waiting on anything.
  auto t = MakeTunnel(Config(node, TestKeys().host_a_pub));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->CreateVDev().has_value());
  testlib::MustExec({"ip", "link", "del", "kelm_client"});
  std::this_thread::sleep_for(200ms);
  t.reset();
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

TEST(SSHTunnel, BadClientKey) {
  structs::ProviderSSHConfig c;
  c.ClientPrivateKey = "not a key";
  auto t = InitSSHTunnel(c);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "failed to parse client private key: ssh: no key found");
}

}  // namespace
}  // namespace client::daemon::provider::vdev
