/*
 * Checks, byte by byte, the WireGuard netlink messages the builders produce, and checks that the
 * dump parser reads them and kernel-style replies back. Short requests are compared with hex
 * written out by hand. Requests too long for one message go through ExpectSplitOf, which decodes
 * the messages, flattens their peers into one list and walks it beside the Config they came from.
 * Replies are put together with libnl in Reply and fed to ParseDeviceMessage, which gathers
 * successive messages into one Device, so they must be parsed in the order they were made. The
 * expected bytes are little-endian, as netlink uses host order.
 */
#include "utils/wgctrl/genl.h"

#include <linux/wireguard.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "utils/wgctrl/genl_decode_test_util.h"

namespace utils::wgctrl::genl {
namespace {

// Netlink carries the family id as the message type, so it shows up as "1d00" right after the
// length in the expected bytes.
constexpr uint16_t kFamily = 0x1d;

// Skips whatever is not a hex digit, so the expected messages can be spaced by field. Digits are
// then taken in pairs, and an odd one at the end is dropped.
std::vector<uint8_t> Hex(std::string text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Repeats the text, not a byte: Rep("11", 32) gives 64 digits, which Hex turns into 32 bytes.
std::string Rep(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}

// A key of one repeated byte is easy to spot in a dump, and different fill bytes give keys that
// compare unequal.
Key Filled(uint8_t b) {
  std::array<uint8_t, kKeyLen> a{};
  a.fill(b);
  return Key(a);
}

// The length adds up as 16 bytes of netlink header, 4 of generic netlink header and 16 for the
// name: a 4-byte attribute header, 11 characters and the NUL, which needs no padding. The flags
// 0x0301 are REQUEST (1) with DUMP (0x300).
TEST(GenlTest, GetDeviceIsADumpNamingTheDevice) {
  auto got = BuildGetDevice(kFamily, "kelm_client");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Hex("24000000 1d00 0103 00000000 00000000"  // length 36, family, REQUEST|DUMP
                      "00010000"                              // GET_DEVICE, version 1
                      "1000 0200 6b656c6d5f636c69656e7400"));  // IFNAME "kelm_client\0"
}

// Pins the order of attributes as well as their content, since the whole message is compared. The
// 224 bytes are 20 of headers, 8 for the name, 36 for the key, 8 for the flags and 152 for the
// peers.
TEST(GenlTest, SetDeviceCarriesKeyFlagsAndOnePeer) {
  Config cfg;
  cfg.PrivateKey = Filled(0x11);
  cfg.ReplacePeers = true;
  PeerConfig p;
  p.PublicKey = Filled(0x22);
  // The port sits in a sockaddr_in and so goes out in network order: 51820 is 0xca6c, written
  // ca6c. LISTEN_PORT in the next test is a plain integer and appears as 6cca.
  p.Endpoint = UDPAddr{*corelib::IPAddr::Parse("192.0.2.1"), 51820};
  p.PersistentKeepaliveInterval = std::chrono::seconds(15);
  p.ReplaceAllowedIPs = true;
  p.AllowedIPs = {*corelib::IPNet::ParseCIDR("10.0.0.0/24"), *corelib::IPNet::ParseCIDR("fd00::/64")};
  cfg.Peers = {p};

  auto got = BuildSetDevice(kFamily, "wg0", cfg);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  // Each attribute starts with its length and type, and nested ones have 0x8000 set in the type,
  // so 0x8008 reads "0880". A length counts its own 4-byte header but not the padding to a
  // multiple of 4: the keepalive says 6 and fills 8. An IPv4 network therefore takes 4 + 8 + 8 + 8
  // = 28 bytes (0x1c) and an IPv6 one 4 + 8 + 20 + 8 = 40 (0x28). With the list's own header that
  // makes 72 (0x48).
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
  EXPECT_EQ((*got)[0], Hex(want));
}

// An unset optional or a false flag must leave no attribute behind, because an attribute with a
// zero value would be a change to the device.
TEST(GenlTest, SetDeviceLeavesOutWhatIsNotChanged) {
  Config cfg;  // nothing but the name: no key, no flags, no peers
  auto got = BuildSetDevice(kFamily, "wg0", cfg);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  // 28 bytes: 20 of headers and 8 for the name.
  EXPECT_EQ((*got)[0], Hex("1c000000 1d00 0500 00000000 00000000 01010000 0800 0200 77673000"));

  PeerConfig removal;
  removal.PublicKey = Filled(0x33);
  removal.Remove = true;
  removal.UpdateOnly = true;
  cfg.ListenPort = 51820;
  cfg.FirewallMark = 7926;
  cfg.Peers = {removal};
  got = BuildSetDevice(kFamily, "wg0", cfg);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  // The peer flags are one bit set, remove (1) and update only (4), hence 5. The mark 7926 is
  // 0x1ef6, a 32-bit value in host order.
  EXPECT_EQ((*got)[0], Hex("60000000 1d00 0500 00000000 00000000 01010000 0800 0200 77673000"
                      "0600 0600 6cca 0000"        // LISTEN_PORT (host order u16)
                      "0800 0700 f61e0000"         // FWMARK
                      "3400 0880 3000 0080 2400 0100" + Rep("33", 32) +
                      "0800 0300 05000000"));      // FLAGS: remove | update only

  // IFNAMSIZ is 16 including the terminating NUL, so 15 characters are the longest name. Both ends
  // must be refused rather than cut to fit.
  EXPECT_FALSE(BuildSetDevice(kFamily, "", cfg).has_value());
  EXPECT_FALSE(BuildSetDevice(kFamily, std::string(16, 'x'), cfg).has_value());
}

// n allowed networks, IPv4 and IPv6 mixed.
std::vector<corelib::IPNet> ManyNetworks(int n) {
  std::vector<corelib::IPNet> out;
  for (int i = 0; i < n; ++i) {
    const std::string text = i % 5 == 4 ? fmt::format("fd00:{:x}::/64", i)
                                        : fmt::format("10.{}.{}.0/24", (i >> 8) & 0xff, i & 0xff);
    out.push_back(*corelib::IPNet::ParseCIDR(text));
  }
  return out;
}

// The messages say exactly what cfg says: the device's attributes in the
// first message only; each peer first with all its own attributes, then, if
// it was cut off, continued at the start of the next messages under its key
// alone (update-only kept), its networks adding up to its list in order; a
// peer that goes is never continued.
void ExpectSplitOf(const Config& cfg, const std::vector<std::vector<uint8_t>>& msgs, size_t max_len) {
  // The ASSERT macros return from this function only and need it to be void. A caller that goes on
  // afterwards has to look at HasFailure itself.
  ASSERT_FALSE(msgs.empty());
  // One peer entry as it stood in a message. Its place there is kept because a continuation is
  // judged by where it stands as well as by what it holds.
  struct Part {
    size_t msg;
    bool first_in_msg;
    bool last_in_msg;
    PeerConfig peer;
  };
  std::vector<Part> parts;
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_LE(msgs[i].size(), max_len) << "message " << i;
    auto d = testutil::DecodeSetDevice(msgs[i]);
    ASSERT_TRUE(d.has_value()) << "message " << i << ": " << d.error().Message();
    EXPECT_EQ(d->name, "wg0");
    if (i == 0) {
      EXPECT_EQ(d->cfg.PrivateKey, cfg.PrivateKey);
      EXPECT_EQ(d->cfg.ListenPort, cfg.ListenPort);
      EXPECT_EQ(d->cfg.ReplacePeers, cfg.ReplacePeers);
    } else {
      EXPECT_FALSE(d->cfg.PrivateKey.has_value() || d->cfg.ListenPort.has_value() || d->cfg.ReplacePeers)
          << "device attributes repeated in message " << i;
      // Message 0 may hold device attributes alone, but a later one has no reason to exist without
      // a peer.
      EXPECT_FALSE(d->cfg.Peers.empty()) << "message " << i << " carries nothing";
    }
    for (size_t k = 0; k < d->cfg.Peers.size(); ++k) {
      parts.push_back({i, k == 0, k + 1 == d->cfg.Peers.size(), d->cfg.Peers[k]});
    }
  }
  size_t at = 0;
  // `at` moves through the parts once, in step with the configured peers: each takes its head
  // entry and then the continuations that follow.
  for (const PeerConfig& want : cfg.Peers) {
    ASSERT_LT(at, parts.size()) << "peer missing";
    const PeerConfig& head = parts[at].peer;
    EXPECT_EQ(head.PublicKey, want.PublicKey);
    EXPECT_EQ(head.Remove, want.Remove);
    EXPECT_EQ(head.UpdateOnly, want.UpdateOnly);
    EXPECT_EQ(head.ReplaceAllowedIPs, want.ReplaceAllowedIPs);
    EXPECT_EQ(head.Endpoint, want.Endpoint);
    EXPECT_EQ(head.PersistentKeepaliveInterval, want.PersistentKeepaliveInterval);
    std::vector<corelib::IPNet> got = head.AllowedIPs;
    size_t prev = at++;
    // Continuations are recognised by the key alone, so neighbouring peers in a tested Config must
    // have different keys. Otherwise the second would be taken for more of the first.
    while (at < parts.size() && parts[at].peer.PublicKey == want.PublicKey) {
      const Part& c = parts[at];
      EXPECT_FALSE(want.Remove) << "a removed peer continued";
      // The entry before must close its message and this one must open the very next. Otherwise
      // another peer's changes could fall between two halves of a list.
      EXPECT_TRUE(parts[prev].last_in_msg && c.first_in_msg && c.msg == parts[prev].msg + 1)
          << "a continuation must start the next message";
      // Replacing the allowed networks again here would throw away those already sent in the
      // earlier messages.
      EXPECT_FALSE(c.peer.ReplaceAllowedIPs || c.peer.Remove) << "flags repeated in message " << c.msg;
      EXPECT_EQ(c.peer.UpdateOnly, want.UpdateOnly);
      EXPECT_FALSE(c.peer.Endpoint.has_value() || c.peer.PersistentKeepaliveInterval.has_value() ||
                   c.peer.PresharedKey.has_value());
      EXPECT_FALSE(c.peer.AllowedIPs.empty()) << "a continuation without networks";
      got.insert(got.end(), c.peer.AllowedIPs.begin(), c.peer.AllowedIPs.end());
      prev = at++;
    }
    // A peer being removed need not have its whole network list sent, so a prefix of it is enough.
    // The length is asserted first because std::equal reads as many elements from the wanted list
    // as there are in got.
    if (want.Remove) {
      ASSERT_LE(got.size(), want.AllowedIPs.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.AllowedIPs.begin()));
    } else {
      EXPECT_EQ(got, want.AllowedIPs);
    }
  }
  // Entries left over belong to no configured peer.
  EXPECT_EQ(at, parts.size()) << "more peers than configured";
}

TEST(GenlTest, LargePeerIsSplitOverMessagesThatAddUp) {
  Config cfg;
  cfg.PrivateKey = Filled(0x11);
  cfg.ListenPort = 51820;
  cfg.ReplacePeers = true;
  PeerConfig big;
  big.PublicKey = Filled(0x22);
  big.Endpoint = UDPAddr{*corelib::IPAddr::Parse("192.0.2.1"), 51820};
  big.PersistentKeepaliveInterval = std::chrono::seconds(15);
  big.ReplaceAllowedIPs = true;
  // 4000 × 28 + 1000 × 40 is 152,000 bytes. An attribute's length field has 16 bits and ends at
  // 65535, so the list cannot fit into two messages.
  big.AllowedIPs = ManyNetworks(5000);
  // Placed after the big peer to check that the builder starts a fresh, complete entry once a
  // continued one is done.
  PeerConfig small;
  small.PublicKey = Filled(0x33);
  small.UpdateOnly = true;
  small.ReplaceAllowedIPs = true;
  small.AllowedIPs = ManyNetworks(3);
  cfg.Peers = {big, small};

  auto msgs = BuildSetDevice(kFamily, "wg0", cfg);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Message();
  EXPECT_GE(msgs->size(), 3u);  // 4000 IPv4 networks of 28 bytes and 1000 IPv6 of 40 bytes
  ExpectSplitOf(cfg, *msgs, kMaxMessageLen);

  // The dump parser, which joins a peer continued over messages, reads the
  // same peers back.
  Device dev;
  // The same Device goes through all the calls, since the parser can join a continued peer only to
  // what earlier messages left there. Set requests can be read this way because they use the same
  // attributes as a dump.
  for (const auto& m : *msgs) ASSERT_TRUE(ParseDeviceMessage(m.data(), m.size(), dev).has_value());
  ASSERT_EQ(dev.Peers.size(), 2u);
  EXPECT_EQ(dev.Peers[0].AllowedIPs, big.AllowedIPs);
  EXPECT_EQ(dev.Peers[1].AllowedIPs, small.AllowedIPs);
}

// Wherever the messages end, nothing is lost or repeated; a size that
// cannot hold one peer is an error, never a shorter request.
TEST(GenlTest, SplitAtAnySizeOrFail) {
  Config cfg;
  cfg.PrivateKey = Filled(0x11);
  cfg.ReplacePeers = true;
  // One peer for each case the builder has to treat differently when it cuts: a full head with a
  // list, a removal, an update-only peer whose flag must be repeated, and one without networks.
  PeerConfig a, gone, update, bare;
  a.PublicKey = Filled(0x21);
  a.ReplaceAllowedIPs = true;
  a.Endpoint = UDPAddr{*corelib::IPAddr::Parse("192.0.2.1"), 51820};
  a.AllowedIPs = ManyNetworks(10);
  gone.PublicKey = Filled(0x22);
  gone.Remove = true;
  gone.AllowedIPs = ManyNetworks(6);
  update.PublicKey = Filled(0x23);
  update.UpdateOnly = true;
  update.AllowedIPs = ManyNetworks(7);
  bare.PublicKey = Filled(0x24);
  bare.PersistentKeepaliveInterval = std::chrono::seconds(25);
  cfg.Peers = {a, gone, update, bare};
  int split = 0;
  // Stepping by single bytes moves the cut across every attribute boundary and padding gap in this
  // range.
  for (size_t max_len = 40; max_len <= 900; ++max_len) {
    SCOPED_TRACE(max_len);
    auto msgs = BuildSetDevice(kFamily, "wg0", cfg, max_len);
    if (!msgs.has_value()) {
      EXPECT_TRUE(corelib::IsErrno(msgs.error(), ENOBUFS)) << msgs.error().Message();
      // Peer a has the largest head. Under headers and name (28) come two nest headers (8), the
      // key (36), flags (8), endpoint (20), the list header (4) and an IPv6 network (40), 144
      // bytes in all.
      EXPECT_LT(max_len, 160u) << "a peer head and one network fit into 160 bytes";
      continue;
    }
    if (msgs->size() > 1) ++split;
    ExpectSplitOf(cfg, *msgs, max_len);
    // A failed ASSERT in ExpectSplitOf does not end this loop, and one bad size is enough to look
    // at.
    if (HasFatalFailure() || HasFailure()) break;
  }
  // Keeps the test from passing on sizes that were merely refused or needed no split.
  EXPECT_GT(split, 500);
}

// A reply message as the kernel sends it, built attribute by attribute.
struct Reply {
  // Owned by this object and freed in its destructor, so a Reply must not be copied.
  nl_msg* m = nlmsg_alloc();
  // NLM_F_MULTI marks the message as one part of a dump.
  Reply() { genlmsg_put(m, 0, 1, kFamily, 0, NLM_F_MULTI, WG_CMD_GET_DEVICE, WG_GENL_VERSION); }
  ~Reply() { nlmsg_free(m); }
  std::vector<uint8_t> Bytes() const {
    // libnl keeps nlmsg_len up to date as attributes are added, so the bytes are complete only
    // after the last put. The result is a copy and stays valid after the Reply is gone.
    const nlmsghdr* h = nlmsg_hdr(m);
    const auto* b = reinterpret_cast<const uint8_t*>(h);
    return {b, b + h->nlmsg_len};
  }
};

// Call it between the start and end of an open WGPEER_A_ALLOWEDIPS nest. The nest started here has
// type 0, as list entries do, and len must match the family: 4 or 16.
void PutAllowed(nl_msg* m, int family, const void* addr, int len, uint8_t cidr) {
  nlattr* a = nla_nest_start(m, NLA_F_NESTED);
  nla_put_u16(m, WGALLOWEDIP_A_FAMILY, static_cast<uint16_t>(family));
  nla_put(m, WGALLOWEDIP_A_IPADDR, len, addr);
  nla_put_u8(m, WGALLOWEDIP_A_CIDR_MASK, cidr);
  nla_nest_end(m, a);
}

// The first message carries the device and a peer with one network. The second brings only the
// name, the same peer key with another network, and a new peer. The result must be two peers, with
// the first message's values kept.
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
  // Seconds and nanoseconds as two 64-bit integers: half a second past 1700000000, checked below
  // as 500 milliseconds.
  int64_t ts[2] = {1700000000, 500000000};
  nla_put(first.m, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof(ts), ts);
  nla_put_u64(first.m, WGPEER_A_RX_BYTES, 1234);
  nla_put_u64(first.m, WGPEER_A_TX_BYTES, 5678);
  nla_put_u32(first.m, WGPEER_A_PROTOCOL_VERSION, 1);
  nlattr* ips = nla_nest_start(first.m, WGPEER_A_ALLOWEDIPS | NLA_F_NESTED);
  uint8_t v4[4] = {10, 1, 0, 0};
  PutAllowed(first.m, AF_INET, v4, 4, 16);
  // nla_nest_end measures up to the current end of the message, so each nest is closed only when
  // everything inside it has been written, the innermost first.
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
  // A zero handshake time has to come out as the zero time point.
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
  // Cast to the clock's own tick, because system_clock need not count in nanoseconds.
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
  // Exactly 8 bytes, without the terminating NUL, where a key needs 32.
  nla_put(r.m, WGDEVICE_A_PRIVATE_KEY, 8, "shortkey");
  auto b = r.Bytes();
  Device dev;
  EXPECT_FALSE(ParseDeviceMessage(b.data(), b.size(), dev).has_value());  // key of the wrong size
  // Ten bytes do not even hold the 16-byte netlink header.
  EXPECT_FALSE(ParseDeviceMessage(b.data(), 10, dev).has_value());
  // This is the low byte of the little-endian length. The message has 20 bytes of headers and a
  // 12-byte attribute, so the field goes from 32 to 40.
  b[0] = static_cast<uint8_t>(b.size() + 8);  // claims more than there is
  EXPECT_FALSE(ParseDeviceMessage(b.data(), b.size(), dev).has_value());
}

}  // namespace
}  // namespace utils::wgctrl::genl
