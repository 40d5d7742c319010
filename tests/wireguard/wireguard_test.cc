// A WireGuard tunnel built the way the daemon core builds it (provider,
// device, peer, router) against real service nodes: each one a network
// namespace running the userspace WireGuard implementation, configured with
// the standard tools.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/daemon/provider/provider.h"
#include "tests/lib/testlib.h"
#include "utils/wgctrl/client.h"
#include "utils/wgctrl/genl.h"
#include "utils/wgctrl/genl_decode_test_util.h"
#include "utils/wgctrl/key.h"
#include "utils/wgctrl/uapi.h"

namespace {

using client::daemon::provider::CTunnelProvider;
using client::daemon::provider::CreateProvider;
using client::daemon::structs::KelmRouter;
using client::daemon::structs::Provider;
using client::daemon::structs::ProviderWireGuardConfig;
using Clock = std::chrono::system_clock;
using utils::wgctrl::Key;

constexpr char kGateway[] = "10.66.0.1";
constexpr char kClientIP[] = "10.66.0.2";
constexpr char kBehindNode[] = "10.77.0.1";  // a network the node routes for the tunnel

corelib::IPNet Net(const char* cidr) { return *corelib::IPNet::ParseCIDR(cidr); }

bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

bool UserspaceProcessFor(const std::string& name) {
  return testlib::ProcessWithArgs({"wireguard-go", name});
}

bool Ping(const std::string& addr) {
  for (int i = 0; i < 5; ++i) {
    if (testlib::Exec({"ping", "-c", "1", "-W", "1", addr}).status == 0) return true;
  }
  return false;
}

// A service node: WireGuard device `dev` on UDP `port` in its own namespace,
// with the overlay gateway and a network behind it.
struct ServiceNode {
  std::unique_ptr<testlib::PeerNetns> ns;
  Key priv;
  std::string pub, dev;
  int port = 0;

  ServiceNode(const std::string& device, int listen_port, const std::string& client_pub) : dev(device), port(listen_port) {
    ns = testlib::PeerNetns::Create();
    priv = *utils::wgctrl::GeneratePrivateKey();
    std::string keyfile = "/run/" + dev + ".key";
    std::ofstream(keyfile) << priv.String() << "\n";
    // The standard tool derives the public key; ours must agree.
    pub = testlib::MustExec({"sh", "-c", "wg pubkey < " + keyfile});
    pub.erase(pub.find_last_not_of("\n") + 1);
    EXPECT_EQ(pub, priv.PublicKey()->String());
    ns->Spawn({"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", dev});
    for (int i = 0; i < 200 && !Exists("/var/run/wireguard/" + dev + ".sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ns->MustExec({"wg", "set", dev, "private-key", keyfile, "listen-port", std::to_string(port), "peer", client_pub,
                  "allowed-ips", std::string(kClientIP) + "/32"});
    ns->MustExec({"ip", "addr", "add", std::string(kGateway) + "/24", "dev", dev});
    ns->MustExec({"ip", "addr", "add", std::string(kBehindNode) + "/32", "dev", "lo"});
    ns->MustExec({"ip", "link", "set", dev, "up"});
  }
  corelib::IPAddr Addr() const { return *corelib::IPAddr::Parse(ns->peer_addr()); }
  std::string Endpoint() const { return ns->peer_addr() + ":" + std::to_string(port); }
};

Provider WireGuardProvider(const Key& priv, const ServiceNode& node) {
  ProviderWireGuardConfig c;
  c.ServiceNodePublicIP = node.Addr();
  c.ServiceNodePort = node.port;
  c.ClientVirtualIP = corelib::IPAddr::Parse(kClientIP);
  c.SegmentMask = 24;
  c.ClientPrivateKey = priv.Bytes();
  c.ClientPublicKey = priv.PublicKey()->Bytes();
  Provider p;
  p.TunnelProvider = "wireguard";
  p.Encryption = "chacha20poly1305";
  p.WireGuardConfig = c;
  return p;
}

TEST(WireGuardEndToEnd, TunnelThroughTwoServiceNodes) {
  const Key priv = *utils::wgctrl::GeneratePrivateKey();
  const std::string client_pub = priv.PublicKey()->String();
  ServiceNode first("wgsn1", 51820, client_pub);
  ServiceNode second("wgsn2", 51821, client_pub);

  // A device left over from a crashed run, process and socket included; the
  // provider must clear it.
  testlib::MustExec({"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "kelm_client"});
  ASSERT_TRUE(UserspaceProcessFor("kelm_client"));

  auto made = CreateProvider(WireGuardProvider(priv, first));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  CTunnelProvider tp = *made;
  EXPECT_EQ(tp.TunnelProvider, "wireguard");
  EXPECT_EQ(tp.Encryption, "chacha20poly1305");
  ASSERT_TRUE(tp.CreateVDev().has_value());
  EXPECT_EQ(tp.GetVDevName(), "kelm_client");
  EXPECT_EQ(tp.GetTunDevName(), "kelm_client");

  const std::vector<corelib::IPNet> allowed = {Net("10.66.0.1/32"), Net("10.66.0.0/24"), Net("10.77.0.0/24")};
  ASSERT_TRUE(tp.AddAllowedIPs(allowed, first.pub).has_value());
  const std::vector<KelmRouter> proxy = {{Net("10.77.0.0/24"), tp.GetTunDevName()}};
  const std::vector<KelmRouter> gateway = {{Net("10.66.0.1/32"), tp.GetVDevName()}};
  auto routed = tp.CreateRouteSystem(corelib::IPAddr::Parse("192.0.2.10"), first.Addr(), proxy, gateway, "10.66.0.0/24");
  ASSERT_TRUE(routed.has_value()) << routed.error().Message();

  EXPECT_TRUE(Ping(kGateway));
  EXPECT_TRUE(Ping(kBehindNode));

  // What the standard tool reads back is what was configured.
  std::string dump = testlib::MustExec({"wg", "show", "kelm_client", "dump"});
  EXPECT_EQ(dump.substr(0, dump.find('\t')), priv.String()) << dump;
  std::string peer_line = dump.substr(dump.find('\n') + 1);
  EXPECT_EQ(peer_line.substr(0, peer_line.find('\t')), first.pub);
  EXPECT_NE(peer_line.find("\t" + first.Endpoint() + "\t10.66.0.1/32,10.66.0.0/24,10.77.0.0/24\t"), std::string::npos)
      << dump;
  EXPECT_EQ(peer_line.substr(peer_line.rfind('\t') + 1), "15\n");
  EXPECT_NE(testlib::MustExec({"ip", "link", "show", "kelm_client"}).find("mtu 1342"), std::string::npos);

  // The handshake is recent and traffic has moved both ways.
  auto hs = tp.GetPeerHandShake();
  ASSERT_FALSE(hs.err.has_value()) << hs.err->Message();
  EXPECT_LT(Clock::now() - hs.time, std::chrono::seconds(30));
  EXPECT_GT(hs.time, Clock::now() - std::chrono::seconds(30));
  auto t1 = tp.GetTraffic();
  ASSERT_FALSE(t1.err.has_value());
  EXPECT_GT(t1.transmit, 0);
  EXPECT_GT(t1.receive, 0);
  EXPECT_TRUE(Ping(kBehindNode));
  auto t2 = tp.GetTraffic();
  EXPECT_GT(t2.transmit, t1.transmit);
  EXPECT_GT(t2.receive, t1.receive);

  // The node changes: the tunnel is re-pointed as the daemon core does it.
  ASSERT_TRUE(tp.ChangePort(second.Addr(), second.port, second.pub).has_value());
  ASSERT_TRUE(tp.AddAllowedIPs(allowed, second.pub).has_value());
  EXPECT_TRUE(Ping(kGateway));
  dump = testlib::MustExec({"wg", "show", "kelm_client", "dump"});
  EXPECT_EQ(dump.find(first.pub), std::string::npos) << dump;
  EXPECT_NE(dump.find(second.pub + "\t(none)\t" + second.Endpoint() + "\t10.66.0.1/32,10.66.0.0/24,10.77.0.0/24\t"),
            std::string::npos)
      << dump;
  EXPECT_NE(second.ns->MustExec({"wg", "show", "wgsn2", "latest-handshakes"}).find(client_pub + "\t"),
            std::string::npos);
  std::string second_hs = second.ns->MustExec({"wg", "show", "wgsn2", "latest-handshakes"});
  EXPECT_EQ(second_hs.find("\t0\n"), std::string::npos) << second_hs;  // it did shake hands

  ASSERT_TRUE(tp.DeleteRouteSystem().has_value());
  ASSERT_TRUE(tp.DestroyVDev().has_value());
  EXPECT_NE(testlib::Exec({"ip", "link", "show", "kelm_client"}).status, 0);
  EXPECT_FALSE(Exists("/var/run/wireguard/kelm_client.sock"));
  EXPECT_FALSE(UserspaceProcessFor("kelm_client"));
  EXPECT_FALSE(Ping(kGateway));
}

std::vector<std::string> Sorted(const std::vector<corelib::IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.String());
  std::sort(out.begin(), out.end());
  return out;
}

// A peer with 5000 allowed networks, more than one kernel request can carry:
// the requests it is split into, applied one after the other to a real
// (userspace) device, leave exactly those networks, the ones the peer had
// before replaced; and the userspace back end itself takes and gives back
// all of them.
TEST(WireGuardUserspace, LargePeerRoundTrip) {
  namespace wg = utils::wgctrl;
  const std::string dev = "wgbig";
  testlib::MustExec({"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", dev});
  const std::string sock = wg::uapi::SocketPath(wg::uapi::kSocketDir, dev);
  for (int i = 0; i < 200 && !Exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Exists(sock));

  std::vector<corelib::IPNet> many;
  for (int i = 0; i < 5000; ++i) {
    many.push_back(Net((i % 5 == 4 ? fmt::format("fd00:{:x}::/64", i)
                                   : fmt::format("10.{}.{}.0/24", (i >> 8) & 0xff, i & 0xff))
                           .c_str()));
  }
  wg::Config cfg;
  cfg.PrivateKey = *wg::GeneratePrivateKey();
  cfg.ReplacePeers = true;
  wg::PeerConfig peer;
  peer.PublicKey = *wg::GeneratePrivateKey()->PublicKey();
  peer.ReplaceAllowedIPs = true;
  peer.Endpoint = wg::UDPAddr{*corelib::IPAddr::Parse("192.0.2.7"), 51820};
  peer.AllowedIPs = many;
  cfg.Peers = {peer};

  // What the peer had before is replaced, not added to.
  wg::Config before = cfg;
  before.Peers[0].AllowedIPs = {Net("192.168.50.0/24"), Net("192.168.51.0/24")};
  ASSERT_TRUE(wg::uapi::Set(sock, before).has_value());

  auto msgs = wg::genl::BuildSetDevice(0x1d, dev, cfg);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Message();
  ASSERT_GT(msgs->size(), 1u);
  for (const auto& m : *msgs) {
    auto decoded = wg::genl::testutil::DecodeSetDevice(m);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    ASSERT_EQ(decoded->name, dev);
    auto r = wg::uapi::Set(sock, decoded->cfg);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  auto client = wg::Client::New();
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto got = (*client)->GetDevice(dev);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Peers.size(), 1u);
  EXPECT_EQ(got->Peers[0].PublicKey, peer.PublicKey);
  EXPECT_EQ(got->Peers[0].Endpoint, peer.Endpoint);
  EXPECT_EQ(Sorted(got->Peers[0].AllowedIPs), Sorted(many));

  // The same through the client, in one userspace request.
  ASSERT_TRUE(wg::uapi::Set(sock, before).has_value());
  ASSERT_TRUE((*client)->ConfigureDevice(dev, cfg).has_value());
  got = (*client)->GetDevice(dev);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Peers.size(), 1u);
  EXPECT_EQ(Sorted(got->Peers[0].AllowedIPs), Sorted(many));

  testlib::MustExec({"ip", "link", "del", dev});
}

TEST(WireGuardEndToEnd, ProviderKinds) {
  for (const char* kind : {"WireGuard", "", "SSH", "gre"}) {
    Provider p;
    p.TunnelProvider = kind;
    p.WireGuardConfig = ProviderWireGuardConfig{};
    auto made = CreateProvider(p);
    ASSERT_FALSE(made.has_value()) << kind;
    EXPECT_EQ(made.error().Message(), std::string("create vDev failed, not support tunnel proto: ") + kind);
  }
  // The kind's own part must be present; an address-less part is refused.
  Provider only_ssh;
  only_ssh.TunnelProvider = "wireguard";
  only_ssh.SSHConfig = client::daemon::structs::ProviderSSHConfig{};
  EXPECT_FALSE(CreateProvider(only_ssh).has_value());
  // The SSH kind reaches the SSH device, which checks its key first.
  Provider ssh;
  ssh.TunnelProvider = "ssh";
  ssh.SSHConfig = client::daemon::structs::ProviderSSHConfig{};
  ssh.SSHConfig->ClientPrivateKey = "not a key";
  auto ssh_made = CreateProvider(ssh);
  ASSERT_FALSE(ssh_made.has_value());
  EXPECT_EQ(ssh_made.error().Message().rfind("failed to parse client private key: ", 0), 0u) << ssh_made.error().Message();
  Provider ssh_without_part;
  ssh_without_part.TunnelProvider = "ssh";
  ssh_without_part.WireGuardConfig = ProviderWireGuardConfig{};
  EXPECT_FALSE(CreateProvider(ssh_without_part).has_value());
  Provider no_address;
  no_address.TunnelProvider = "wireguard";
  no_address.WireGuardConfig = ProviderWireGuardConfig{};
  EXPECT_FALSE(CreateProvider(no_address).has_value());

  // Each provider gets a router of its own.
  ProviderWireGuardConfig c;
  c.ServiceNodePublicIP = corelib::IPAddr::Parse("192.0.2.1");
  c.ClientVirtualIP = corelib::IPAddr::Parse(kClientIP);
  Provider wg;
  wg.TunnelProvider = "wireguard";
  wg.WireGuardConfig = c;
  auto a = CreateProvider(wg);
  auto b = CreateProvider(wg);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->Router.get(), b->Router.get());
  EXPECT_NE(a->VDev.get(), b->VDev.get());
  CTunnelProvider copy = *a;  // a copy drives the same device and router
  EXPECT_EQ(copy.Router.get(), a->Router.get());
  EXPECT_EQ(copy.VDev.get(), a->VDev.get());
}

}  // namespace
