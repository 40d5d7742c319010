// The WireGuard device on this machine, without a service node: its link,
// address and key, the peer record, and the failure paths of each step.
#include "client/daemon/provider/vdev/wg_tunnel.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/lib/testlib.h"
#include "utils/netlink/netlink.h"
#include "utils/wgctrl/key.h"

namespace client::daemon::provider::vdev {
namespace {

using Clock = std::chrono::system_clock;
using utils::wgctrl::Key;

// Exists just where wireguard-go runs the device; with WireGuard in the kernel the checks on it
// hold without effort.
const char kSocket[] = "/var/run/wireguard/kelm_client.sock";

// Looks for the same command and argument that StartUserspaceDevice runs.
bool UserspaceProcessRunning() {
  return testlib::ProcessWithArgs({"wireguard-go", "kelm_client"});
}

bool Exists(const char* path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link counts as existing; any failure reads
  // as absent.
  return lstat(path, &st) == 0;
}

structs::ProviderWireGuardConfig Config(Key* priv = nullptr) {
  Key k = *utils::wgctrl::GeneratePrivateKey();
  if (priv != nullptr) *priv = k;
  structs::ProviderWireGuardConfig c;
  c.ServiceNodePublicIP = corelib::IPAddr::Parse("192.0.2.1");
  c.ServiceNodePort = 51820;
  c.ClientVirtualIP = corelib::IPAddr::Parse("10.66.0.2");
  c.SegmentMask = 24;
  c.ClientPrivateKey = k.Bytes();
  c.ClientPublicKey = k.PublicKey()->Bytes();
  return c;
}

// The private half is thrown away, so no handshake with this peer can come about.
std::string PeerKey() { return utils::wgctrl::GeneratePrivateKey()->PublicKey()->String(); }

TEST(WGTunnelTest, ConfigurationWithoutAddressesIsRefused) {
  // The veth link is the witness: InitWireguard would clear it if it got past its checks.
  testlib::MustExec({"ip", "link", "add", "kelm_client", "type", "veth", "peer", "name", "kelm_other"});
  auto c = Config();
  c.ClientVirtualIP.reset();
  auto t = InitWireguard(c);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "wireguard config has no client virtual IP address");
  c = Config();
  c.ServiceNodePublicIP.reset();
  EXPECT_FALSE(InitWireguard(c).has_value());
  // A refused configuration touches nothing.
  EXPECT_TRUE(utils::netlink::LinkByName("kelm_client").has_value());
  // Deleting one end of a veth pair removes kelm_other too, which leaves both names free for the
  // next test.
  testlib::MustExec({"ip", "link", "del", "kelm_client"});
}

TEST(WGTunnelTest, Lifecycle) {
  // A link of that name left over from an earlier run goes first.
  testlib::MustExec({"ip", "link", "add", "kelm_client", "type", "veth", "peer", "name", "kelm_other"});
  // The steps from here on build on one another: each finds the device and the record as the one
  // before left them.
  Key priv;
  auto made = InitWireguard(Config(&priv));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  WGTunnel& t = **made;
  // InitWireguard has removed the old link and made none; the new one comes with CreateVDev.
  EXPECT_FALSE(utils::netlink::LinkByName("kelm_client").has_value());
  EXPECT_EQ(t.GetVDevName(), "kelm_client");
  EXPECT_EQ(t.GetTunDevName(), "kelm_client");

  ASSERT_TRUE(t.CreateVDev().has_value());
  auto link = utils::netlink::LinkByName("kelm_client");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->mtu, 1342u);
  EXPECT_TRUE(link->IsUp());
  EXPECT_NE(testlib::MustExec({"ip", "-4", "addr", "show", "dev", "kelm_client"}).find("inet 10.66.0.2/24"),
            std::string::npos);
  // The first line of the dump describes the interface and begins with the private key, ended by a
  // tab. One line for each peer follows, so a single line break means there is no peer.
  std::string dump = testlib::MustExec({"wg", "show", "kelm_client", "dump"});
  EXPECT_EQ(dump.substr(0, dump.find('\t')), priv.String());
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1) << dump;  // no peer yet

  // A result with an error is stamped with the present time, which cannot be earlier than this.
  const Clock::time_point before_peer = Clock::now();
  HandShake hs = t.GetPeerHandShake();
  ASSERT_TRUE(hs.err.has_value());
  EXPECT_EQ(hs.err->Message(), "has no peer");
  EXPECT_GE(hs.time, before_peer);

  // A second device of the same name cannot be created.
  auto twice = t.CreateVDev();
  // EEXIST is not an unknown link kind, so no userspace process is started, and the first device
  // stays usable for the steps below.
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(corelib::IsErrno(twice.error(), EEXIST)) << twice.error().Message();

  const std::vector<corelib::IPNet> nets = {*corelib::IPNet::ParseCIDR("10.66.0.1/32"),
                                            *corelib::IPNet::ParseCIDR("10.66.0.0/24")};
  // The key fails to parse before anything is sent, so the check time is still zero.
  EXPECT_FALSE(t.AddAllowedIPs(nets, "not a key").has_value());
  EXPECT_EQ(t.LastCheckTime(), Clock::time_point{});
  const std::string node_key = PeerKey();
  const Clock::time_point before_add = Clock::now();
  ASSERT_TRUE(t.AddAllowedIPs(nets, node_key).has_value());
  EXPECT_GE(t.LastCheckTime(), before_add);
  EXPECT_EQ(t.AllowedIPs, nets);
  EXPECT_TRUE(t.Device.Peers.empty());  // the record's peers change only with ChangePort
  // No handshake with a node that does not exist: it counts from the peer's setting.
  hs = t.GetPeerHandShake();
  EXPECT_FALSE(hs.err.has_value());
  EXPECT_EQ(hs.time, t.LastCheckTime());

  dump = testlib::MustExec({"wg", "show", "kelm_client", "dump"});
  // The peer's line in full: key, no preshared key, endpoint, allowed IPs, then zero for
  // handshake, received and sent, and the keepalive of 15 seconds.
  EXPECT_NE(dump.find(node_key + "\t(none)\t192.0.2.1:51820\t10.66.0.1/32,10.66.0.0/24\t0\t0\t0\t15\n"),
            std::string::npos)
      << dump;

  // A key that is not 32 bytes of Base64 changes nothing.
  EXPECT_FALSE(t.ChangePort(*corelib::IPAddr::Parse("192.0.2.9"), 4000, "AAAA").has_value());
  // ChangePort parses the key before it touches the record, so endpoint and peers are as they
  // were.
  EXPECT_EQ(t.Endpoint.String(), "192.0.2.1");
  EXPECT_EQ(t.Endport, 51820);
  EXPECT_TRUE(t.Device.Peers.empty());

  const std::string other_key = PeerKey();
  ASSERT_TRUE(t.ChangePort(*corelib::IPAddr::Parse("192.0.2.9"), 4000, other_key).has_value());
  ASSERT_EQ(t.Device.Peers.size(), 1u);
  EXPECT_EQ(t.Device.Peers[0].PublicKey.String(), other_key);
  dump = testlib::MustExec({"wg", "show", "kelm_client", "dump"});
  EXPECT_EQ(dump.find(node_key), std::string::npos) << dump;  // all peers replaced
  // ChangePort was given no networks; the new peer has those stored by AddAllowedIPs.
  EXPECT_NE(dump.find(other_key + "\t(none)\t192.0.2.9:4000\t10.66.0.1/32,10.66.0.0/24\t0\t0\t0\t15\n"),
            std::string::npos)
      << dump;

  Traffic tr = t.GetTraffic();
  EXPECT_FALSE(tr.err.has_value());

  ASSERT_TRUE(t.DestroyVDev().has_value());
  EXPECT_FALSE(utils::netlink::LinkByName("kelm_client").has_value());
  // DestroyVDev waits for a userspace process to end, so socket and process can be checked at
  // once, without polling.
  EXPECT_FALSE(Exists(kSocket));
  EXPECT_FALSE(UserspaceProcessRunning());

  // Once the device is gone every read fails; a second destroy finds
  // nothing left to do.
  EXPECT_TRUE(t.DestroyVDev().has_value());
  tr = t.GetTraffic();
  EXPECT_TRUE(tr.err.has_value());
  EXPECT_EQ(tr.transmit, 0);
  EXPECT_EQ(tr.receive, 0);
  // Taken anew because the failed read must carry the present time and not the earlier one of
  // AddAllowedIPs.
  const Clock::time_point before_read = Clock::now();
  hs = t.GetPeerHandShake();
  EXPECT_TRUE(hs.err.has_value());
  EXPECT_GE(hs.time, before_read);
}

TEST(WGTunnelTest, FailedAddressStepLeavesTheLinkUpForDestroy) {
  auto c = Config();
  // InitWireguard lets a mask of 33 pass; CreateVDev refuses it after the link was made and
  // brought up.
  c.SegmentMask = 33;
  auto made = InitWireguard(c);
  ASSERT_TRUE(made.has_value());
  ASSERT_FALSE((*made)->CreateVDev().has_value());
  auto link = utils::netlink::LinkByName("kelm_client");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->IsUp());
  // With -4, a link without an IPv4 address prints no "inet " at all.
  EXPECT_EQ(testlib::MustExec({"ip", "-4", "addr", "show", "dev", "kelm_client"}).find("inet "), std::string::npos);
  // DestroyVDev has to clear a half-made device just as well as a complete one.
  ASSERT_TRUE((*made)->DestroyVDev().has_value());
  EXPECT_FALSE(utils::netlink::LinkByName("kelm_client").has_value());
  EXPECT_FALSE(Exists(kSocket));
  EXPECT_FALSE(UserspaceProcessRunning());
}

}  // namespace
}  // namespace client::daemon::provider::vdev
