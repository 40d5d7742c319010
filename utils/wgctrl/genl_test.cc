#include "utils/wgctrl/genl.h"

#include <linux/wireguard.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace utils::wgctrl::genl {
namespace {

constexpr uint16_t kFamily = 0x1d;

std::vector<uint8_t> Hex(std::string text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Rep(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}

Key Filled(uint8_t b) {
  std::array<uint8_t, kKeyLen> a{};
  a.fill(b);
  return Key(a);
}

TEST(GenlTest, GetDeviceIsADumpNamingTheDevice) {
  auto got = BuildGetDevice(kFamily, "kelm_client");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Hex("24000000 1d00 0103 00000000 00000000"  // length 36, family, REQUEST|DUMP
                      "00010000"                              // GET_DEVICE, version 1
                      "1000 0200 6b656c6d5f636c69656e7400"));  // IFNAME "kelm_client\0"
}

TEST(GenlTest, SetDeviceCarriesKeyFlagsAndOnePeer) {
  Config cfg;
  cfg.PrivateKey = Filled(0x11);
  cfg.ReplacePeers = true;
  PeerConfig p;
  p.PublicKey = Filled(0x22);
  p.Endpoint = UDPAddr{*corelib::IPAddr::Parse("192.0.2.1"), 51820};
  p.PersistentKeepaliveInterval = std::chrono::seconds(15);
  p.ReplaceAllowedIPs = true;
  p.AllowedIPs = {*corelib::IPNet::ParseCIDR("10.0.0.0/24"), *corelib::IPNet::ParseCIDR("fd00::/64")};
  cfg.Peers = {p};

  auto got = BuildSetDevice(kFamily, "wg0", cfg);
  ASSERT_TRUE(got.has_value());
  std::string want = "e0000000 1d00 0500 00000000 00000000"  // length 224, REQUEST|ACK
                     "01010000"                              // SET_DEVICE, version 1
                     "0800 0200 77673000"                    // IFNAME "wg0"
                     "2400 0300" + Rep("11", 32) +           // PRIVATE_KEY
                     "0800 0500 01000000"                    // FLAGS: replace peers
                     "9800 0880"                             // PEERS (nested)
                     "9400 0080"                             // one peer
                     "2400 0100" + Rep("22", 32) +           // PUBLIC_KEY
                     "0800 0300 02000000"                    // FLAGS: replace allowed IPs
                     "1400 0400 0200 ca6c c0000201 0000000000000000"  // ENDPOINT sockaddr_in
                     "0600 0500 0f00 0000"                   // PERSISTENT_KEEPALIVE_INTERVAL 15
                     "4800 0980"                             // ALLOWEDIPS (nested)
                     "1c00 0080 0600 0100 0200 0000 0800 0200 0a000000 0500 0300 18 000000"
                     "2800 0080 0600 0100 0a00 0000 1400 0200 fd00" + Rep("00", 14) + "0500 0300 40 000000";
  EXPECT_EQ(*got, Hex(want));
}

TEST(GenlTest, SetDeviceLeavesOutWhatIsNotChanged) {
  Config cfg;  // nothing but the name: no key, no flags, no peers
  auto got = BuildSetDevice(kFamily, "wg0", cfg);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Hex("1c000000 1d00 0500 00000000 00000000 01010000 0800 0200 77673000"));

  PeerConfig removal;
  removal.PublicKey = Filled(0x33);
  removal.Remove = true;
  removal.UpdateOnly = true;
  cfg.ListenPort = 51820;
  cfg.FirewallMark = 7926;
  cfg.Peers = {removal};
  got = BuildSetDevice(kFamily, "wg0", cfg);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Hex("60000000 1d00 0500 00000000 00000000 01010000 0800 0200 77673000"
                      "0600 0600 6cca 0000"        // LISTEN_PORT (host order u16)
                      "0800 0700 f61e0000"         // FWMARK
                      "3400 0880 3000 0080 2400 0100" + Rep("33", 32) +
                      "0800 0300 05000000"));      // FLAGS: remove | update only

  EXPECT_FALSE(BuildSetDevice(kFamily, "", cfg).has_value());
  EXPECT_FALSE(BuildSetDevice(kFamily, std::string(16, 'x'), cfg).has_value());
}

// A reply message as the kernel sends it, built attribute by attribute.
struct Reply {
  nl_msg* m = nlmsg_alloc();
  Reply() { genlmsg_put(m, 0, 1, kFamily, 0, NLM_F_MULTI, WG_CMD_GET_DEVICE, WG_GENL_VERSION); }
  ~Reply() { nlmsg_free(m); }
  std::vector<uint8_t> Bytes() const {
    const nlmsghdr* h = nlmsg_hdr(m);
    const auto* b = reinterpret_cast<const uint8_t*>(h);
    return {b, b + h->nlmsg_len};
  }
};

void PutAllowed(nl_msg* m, int family, const void* addr, int len, uint8_t cidr) {
  nlattr* a = nla_nest_start(m, NLA_F_NESTED);
  nla_put_u16(m, WGALLOWEDIP_A_FAMILY, static_cast<uint16_t>(family));
  nla_put(m, WGALLOWEDIP_A_IPADDR, len, addr);
  nla_put_u8(m, WGALLOWEDIP_A_CIDR_MASK, cidr);
  nla_nest_end(m, a);
}

TEST(GenlTest, ParsesADumpWhosePeerContinuesInTheNextMessage) {
  const Key priv = Filled(0x44), pub = Filled(0x55), peer_key = Filled(0x66), other = Filled(0x77);
  Reply first;
  nla_put_string(first.m, WGDEVICE_A_IFNAME, "kelm_client");
  nla_put(first.m, WGDEVICE_A_PRIVATE_KEY, 32, priv.Bytes().data());
  nla_put(first.m, WGDEVICE_A_PUBLIC_KEY, 32, pub.Bytes().data());
  nla_put_u16(first.m, WGDEVICE_A_LISTEN_PORT, 41000);
  nla_put_u32(first.m, WGDEVICE_A_FWMARK, 0);
  nlattr* peers = nla_nest_start(first.m, WGDEVICE_A_PEERS | NLA_F_NESTED);
  nlattr* peer = nla_nest_start(first.m, NLA_F_NESTED);
  nla_put(first.m, WGPEER_A_PUBLIC_KEY, 32, peer_key.Bytes().data());
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(51820);
  sa.sin6_addr.s6_addr[0] = 0xfd;
  sa.sin6_addr.s6_addr[15] = 0x01;
  nla_put(first.m, WGPEER_A_ENDPOINT, sizeof(sa), &sa);
  nla_put_u16(first.m, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 15);
  int64_t ts[2] = {1700000000, 500000000};
  nla_put(first.m, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof(ts), ts);
  nla_put_u64(first.m, WGPEER_A_RX_BYTES, 1234);
  nla_put_u64(first.m, WGPEER_A_TX_BYTES, 5678);
  nla_put_u32(first.m, WGPEER_A_PROTOCOL_VERSION, 1);
  nlattr* ips = nla_nest_start(first.m, WGPEER_A_ALLOWEDIPS | NLA_F_NESTED);
  uint8_t v4[4] = {10, 1, 0, 0};
  PutAllowed(first.m, AF_INET, v4, 4, 16);
  nla_nest_end(first.m, ips);
  nla_nest_end(first.m, peer);
  nla_nest_end(first.m, peers);

  Reply second;  // the same peer again with one more network, then a new peer that never shook hands
  nla_put_string(second.m, WGDEVICE_A_IFNAME, "kelm_client");
  peers = nla_nest_start(second.m, WGDEVICE_A_PEERS | NLA_F_NESTED);
  peer = nla_nest_start(second.m, NLA_F_NESTED);
  nla_put(second.m, WGPEER_A_PUBLIC_KEY, 32, peer_key.Bytes().data());
  ips = nla_nest_start(second.m, WGPEER_A_ALLOWEDIPS | NLA_F_NESTED);
  uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutAllowed(second.m, AF_INET6, v6, 16, 64);
  nla_nest_end(second.m, ips);
  nla_nest_end(second.m, peer);
  peer = nla_nest_start(second.m, NLA_F_NESTED);
  nla_put(second.m, WGPEER_A_PUBLIC_KEY, 32, other.Bytes().data());
  int64_t never[2] = {0, 0};
  nla_put(second.m, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof(never), never);
  nla_nest_end(second.m, peer);
  nla_nest_end(second.m, peers);

  Device dev;
  auto b1 = first.Bytes(), b2 = second.Bytes();
  ASSERT_TRUE(ParseDeviceMessage(b1.data(), b1.size(), dev).has_value());
  ASSERT_TRUE(ParseDeviceMessage(b2.data(), b2.size(), dev).has_value());

  EXPECT_EQ(dev.Name, "kelm_client");
  EXPECT_EQ(dev.Type, DeviceType::LinuxKernel);
  EXPECT_EQ(dev.PrivateKey, priv);
  EXPECT_EQ(dev.PublicKey, pub);
  EXPECT_EQ(dev.ListenPort, 41000);
  ASSERT_EQ(dev.Peers.size(), 2u);
  const Peer& p = dev.Peers[0];
  EXPECT_EQ(p.PublicKey, peer_key);
  ASSERT_TRUE(p.Endpoint.has_value());
  EXPECT_EQ(p.Endpoint->String(), "[fd00::1]:51820");
  EXPECT_EQ(p.PersistentKeepaliveInterval, std::chrono::seconds(15));
  EXPECT_EQ(p.LastHandshakeTime.time_since_epoch(),
            std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1700000000) + std::chrono::milliseconds(500)));
  EXPECT_EQ(p.ReceiveBytes, 1234);
  EXPECT_EQ(p.TransmitBytes, 5678);
  EXPECT_EQ(p.ProtocolVersion, 1);
  ASSERT_EQ(p.AllowedIPs.size(), 2u);
  EXPECT_EQ(p.AllowedIPs[0].String(), "10.1.0.0/16");
  EXPECT_EQ(p.AllowedIPs[1].String(), "fd00::/64");
  EXPECT_EQ(dev.Peers[1].PublicKey, other);
  EXPECT_EQ(dev.Peers[1].LastHandshakeTime, Clock::time_point{});
  EXPECT_FALSE(dev.Peers[1].Endpoint.has_value());
}

TEST(GenlTest, RejectsTruncatedMessages) {
  Reply r;
  nla_put(r.m, WGDEVICE_A_PRIVATE_KEY, 8, "shortkey");
  auto b = r.Bytes();
  Device dev;
  EXPECT_FALSE(ParseDeviceMessage(b.data(), b.size(), dev).has_value());  // key of the wrong size
  EXPECT_FALSE(ParseDeviceMessage(b.data(), 10, dev).has_value());
  b[0] = static_cast<uint8_t>(b.size() + 8);  // claims more than there is
  EXPECT_FALSE(ParseDeviceMessage(b.data(), b.size(), dev).has_value());
}

}  // namespace
}  // namespace utils::wgctrl::genl
