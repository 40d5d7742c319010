/*
 * Speaks the kernel's WireGuard generic-netlink protocol: it builds get and set requests,
 * exchanges them over one socket and parses the answers into a Device. For a change, BuildSet
 * spreads a Config over as many messages as it needs, and Kernel::Set sends them in order. For a
 * read, Transact hands the messages of a dump to ParseDeviceMessage, which adds each to the same
 * Device, so a peer split over messages is joined again. Kernel::Open resolves the family id that
 * requests need, and the resulting object owns the socket. BuildGetDevice and BuildSetDevice give
 * the same requests as bytes, without a socket.
 */
#include "utils/wgctrl/genl.h"

#include <arpa/inet.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "corelib/base/quote.h"
#include "utils/netlink/netlink.h"

namespace utils::wgctrl::genl {
namespace {

using corelib::Err;
using corelib::Errorf;
using corelib::Fail;
using corelib::IPAddr;
using corelib::IPNet;
using corelib::Result;

using MsgPtr = std::unique_ptr<nl_msg, decltype(&nlmsg_free)>;

// For libnl's own return codes, which are numbered differently from errno. Errors the kernel
// reports go through ErrnoError instead, so that callers can test them with IsErrno.
Err LibError(int rc) { return Errorf("netlink: {}", nl_geterror(rc)); }
const Err ErrNoBufs = corelib::ErrnoError(ENOBUFS);

// Every put below returns false when the message is full; a nest that could
// not be completed is cancelled, so the message stays well formed up to the
// last whole attribute.

bool PutEndpoint(nl_msg* m, const UDPAddr& ep) {
  // The attribute holds a whole sockaddr, whose family field tells the two kinds apart. The port
  // has to be turned into network order, while the address bytes are copied as they stand.
  if (ep.ip.Is4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(ep.port));
    std::memcpy(&sa.sin_addr, ep.ip.Bytes().data(), 4);
    return nla_put(m, WGPEER_A_ENDPOINT, sizeof(sa), &sa) == 0;
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(ep.port));
  std::memcpy(&sa.sin6_addr, ep.ip.Bytes().data(), 16);
  return nla_put(m, WGPEER_A_ENDPOINT, sizeof(sa), &sa) == 0;
}

// Closing a nest settles its length and can fail. The nest is then cut off again, contents
// included, so a caller must treat what it put inside as not sent.
bool EndNest(nl_msg* m, nlattr* a) {
  if (nla_nest_end(m, a) == 0) return true;
  nla_nest_cancel(m, a);
  return false;
}

bool PutAllowedIP(nl_msg* m, const IPNet& n) {
  // Entries of a list carry no type of their own, just the nested flag.
  nlattr* a = nla_nest_start(m, NLA_F_NESTED);
  if (a == nullptr) return false;
  std::string_view b = n.ip.Bytes();
  bool ok = nla_put_u16(m, WGALLOWEDIP_A_FAMILY, n.ip.Is4() ? AF_INET : AF_INET6) == 0 &&
            nla_put(m, WGALLOWEDIP_A_IPADDR, static_cast<int>(b.size()), b.data()) == 0 &&
            nla_put_u8(m, WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(n.prefix_len)) == 0;
  if (!ok) {
    nla_nest_cancel(m, a);
    return false;
  }
  return EndNest(m, a);
}

// The peer's own attributes. A continuation, which only adds allowed
// networks that did not fit into the message before, names the peer by its
// key alone; update-only stays, so that a continuation never creates a peer
// that the first part was not allowed to create.
bool PutPeerHead(nl_msg* m, const PeerConfig& p, bool continuation) {
  uint32_t flags = 0;
  if (p.UpdateOnly) flags |= WGPEER_F_UPDATE_ONLY;
  // A continuation must not repeat these two flags: replacing the allowed networks again would
  // throw away those the earlier message had just set.
  if (!continuation) {
    if (p.Remove) flags |= WGPEER_F_REMOVE_ME;
    if (p.ReplaceAllowedIPs) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
  }
  if (nla_put(m, WGPEER_A_PUBLIC_KEY, kKeyLen, p.PublicKey.Bytes().data()) != 0) return false;
  if (flags != 0 && nla_put_u32(m, WGPEER_A_FLAGS, flags) != 0) return false;
  if (continuation) return true;
  // An optional field that is not set is left out of the message, which leaves the kernel's
  // current value alone.
  if (p.PresharedKey.has_value() &&
      nla_put(m, WGPEER_A_PRESHARED_KEY, kKeyLen, p.PresharedKey->Bytes().data()) != 0) {
    return false;
  }
  if (p.Endpoint.has_value() && !PutEndpoint(m, *p.Endpoint)) return false;
  if (p.PersistentKeepaliveInterval.has_value() &&
      nla_put_u16(m, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                  static_cast<uint16_t>(p.PersistentKeepaliveInterval->count())) != 0) {
    return false;
  }
  return true;
}

Result<MsgPtr> NewMessage(uint16_t family, int flags, uint8_t cmd, const std::string& name, size_t max_len) {
  // IFNAMSIZ is 16 and counts the closing NUL, so a name has 1 to 15 characters.
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail(Errorf("invalid device name {}", corelib::Quote(name)));
  MsgPtr msg(nlmsg_alloc_size(max_len), nlmsg_free);
  if (msg == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  if (genlmsg_put(msg.get(), 0, 0, family, 0, flags, cmd, WG_GENL_VERSION) == nullptr) return Fail(ErrNoBufs);
  if (nla_put_string(msg.get(), WGDEVICE_A_IFNAME, name.c_str()) != 0) return Fail(ErrNoBufs);
  return msg;
}

// The set-device request as one or more messages. A nested attribute holds
// at most 64 KiB, so a long peer list, or one peer's long list of allowed
// networks, goes on in further messages: each names the device again, the
// device's own attributes are only in the first, and a peer cut off
// continues in the next message under its key alone, so the networks sent
// later are added to those sent before (the kernel applies the messages in
// order).
Result<std::vector<MsgPtr>> BuildSet(uint16_t family, const std::string& name, const Config& cfg, size_t max_len) {
  // The acknowledgement is requested because a set request has no data in reply; it is how
  // Transact learns that the message was applied or why it was not.
  auto start = [&]() { return NewMessage(family, NLM_F_REQUEST | NLM_F_ACK, WG_CMD_SET_DEVICE, name, max_len); };
  auto first = start();
  if (!first.has_value()) return Fail(first.error());
  std::vector<MsgPtr> out;
  MsgPtr cur = std::move(*first);
  nl_msg* m = cur.get();
  bool ok = true;
  if (cfg.PrivateKey.has_value()) ok = nla_put(m, WGDEVICE_A_PRIVATE_KEY, kKeyLen, cfg.PrivateKey->Bytes().data()) == 0;
  if (ok && cfg.ListenPort.has_value()) ok = nla_put_u16(m, WGDEVICE_A_LISTEN_PORT, static_cast<uint16_t>(*cfg.ListenPort)) == 0;
  if (ok && cfg.FirewallMark.has_value()) ok = nla_put_u32(m, WGDEVICE_A_FWMARK, static_cast<uint32_t>(*cfg.FirewallMark)) == 0;
  // This flag goes into the first message alone. In a later one it would remove the peers that the
  // messages before had added.
  if (ok && cfg.ReplacePeers) ok = nla_put_u32(m, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS) == 0;
  if (!ok) return Fail(ErrNoBufs);
  // Only the first message may go without a peer: it carries the device's
  // attributes. A later one that cannot take a single peer never will.
  bool fresh = false;

  size_t pi = 0;            // the peer to put next
  size_t ai = 0;            // its next allowed network
  bool continuation = false;  // its head went into an earlier message
  // Each turn fills one message. Say peer 0 has three networks and two fit: ai goes from 0 to 2,
  // full is set, and the peer is closed with continuation true and pi still 0. The next message
  // names the peer by key and adds the third network; then pi becomes 1 and ai returns to 0.
  while (pi < cfg.Peers.size()) {
    nlattr* peers = nla_nest_start(m, WGDEVICE_A_PEERS | NLA_F_NESTED);
    bool progress = false;
    // If there is no room even for the header of the peers nest, peers is null. This loop is then
    // skipped and the peer waits for the next message.
    while (peers != nullptr && pi < cfg.Peers.size()) {
      const PeerConfig& p = cfg.Peers[pi];
      nlattr* pn = nla_nest_start(m, NLA_F_NESTED);
      if (pn == nullptr) break;
      // A head that does not fit whole is taken back. pi, ai and continuation are unchanged, so
      // the next message starts with the same peer in the same state.
      if (!PutPeerHead(m, p, continuation)) {
        nla_nest_cancel(m, pn);
        break;
      }
      // Comparing ai with this value later tells whether this message took any network of the
      // peer.
      const size_t before = ai;
      bool full = false;
      const bool more = ai < p.AllowedIPs.size();
      if (more) {
        nlattr* list = nla_nest_start(m, WGPEER_A_ALLOWEDIPS | NLA_F_NESTED);
        full = list == nullptr;
        while (list != nullptr && ai < p.AllowedIPs.size()) {
          if (!PutAllowedIP(m, p.AllowedIPs[ai])) {
            full = true;
            break;
          }
          ++ai;
        }
        // Not one network fitted, so the empty list is removed. The first part of a peer may still
        // go out with its head alone, and its continuation then begins with ai at 0.
        if (list != nullptr && ai == before) nla_nest_cancel(m, list);
        // ai already counts the networks in this list. If the list cannot be closed they are gone
        // from the message, and going on would skip them silently, so the build fails.
        if (list != nullptr && ai > before && !EndNest(m, list)) return Fail(ErrNoBufs);
      }
      if (continuation && ai == before) {
        nla_nest_cancel(m, pn);  // nothing but the key: leave it for the next message
        break;
      }
      if (!EndNest(m, pn)) return Fail(ErrNoBufs);
      // At least one peer is now whole in this message, so the peers nest is worth closing and is
      // not cancelled below.
      progress = true;
      // A peer that goes needs no more networks than its first part gave.
      if (full && !p.Remove) {
        continuation = true;
        break;
      }
      ++pi;
      ai = 0;
      continuation = false;
    }
    if (peers != nullptr && progress && !EndNest(m, peers)) return Fail(ErrNoBufs);
    if (peers != nullptr && !progress) nla_nest_cancel(m, peers);
    // Without this the loop would never end: a new message that takes nothing leaves pi and ai
    // where they were, and so would each one after it.
    if (!progress && fresh) return Fail(ErrNoBufs);
    if (pi < cfg.Peers.size()) {
      out.push_back(std::move(cur));
      auto next = start();
      if (!next.has_value()) return Fail(next.error());
      cur = std::move(*next);
      // m points into the message that cur owns, so it has to move on together with cur.
      m = cur.get();
      fresh = true;
    }
  }
  // The last message is added here. A config without peers skips the loop and still gives one
  // message with the device's attributes.
  out.push_back(std::move(cur));
  return out;
}

// The length in the header covers the header and the attributes. The bytes are copied, so they
// outlive the message.
std::vector<uint8_t> BytesOf(const nl_msg* msg) {
  const nlmsghdr* h = nlmsg_hdr(const_cast<nl_msg*>(msg));
  const auto* b = reinterpret_cast<const uint8_t*>(h);
  return std::vector<uint8_t>(b, b + h->nlmsg_len);
}

// The length must match exactly before the copy, which would otherwise read past a shorter
// attribute.
Result<Key> KeyAttr(const nlattr* a) {
  if (nla_len(a) != static_cast<int>(kKeyLen)) return Fail(Err("invalid key attribute length"));
  std::array<uint8_t, kKeyLen> b{};
  std::memcpy(b.data(), nla_data(a), kKeyLen);
  return Key(b);
}

// Length alone does not decide the family: a 28-byte IPv6 address also passes the first test for
// 16 bytes, fails its family check and goes on to the second. An address of another family gives
// no endpoint and no error.
Result<std::optional<UDPAddr>> EndpointAttr(const nlattr* a) {
  int len = nla_len(a);
  if (len >= static_cast<int>(sizeof(sockaddr_in))) {
    sockaddr_in sa{};
    std::memcpy(&sa, nla_data(a), sizeof(sa));
    if (sa.sin_family == AF_INET) {
      uint32_t v = ntohl(sa.sin_addr.s_addr);
      return UDPAddr{IPAddr::FromV4(v), ntohs(sa.sin_port)};
    }
  }
  if (len >= static_cast<int>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sa{};
    std::memcpy(&sa, nla_data(a), sizeof(sa));
    if (sa.sin6_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &sa.sin6_addr, 16);
      return UDPAddr{IPAddr::FromV6(b), ntohs(sa.sin6_port)};
    }
  }
  return std::optional<UDPAddr>();
}

// An entry counts only if family, address and mask are all there. An address of neither 4 nor 16
// bytes leaves ip unset and so fails as incomplete. The kind of address follows from its length,
// not from the family value.
Result<void> ParseAllowedIPs(const nlattr* list, std::vector<IPNet>& out) {
  const nlattr* a;
  int rem;
  nla_for_each_nested(a, list, rem) {
    std::optional<int> family;
    std::optional<IPAddr> ip;
    std::optional<int> cidr;
    const nlattr* f;
    int frem;
    nla_for_each_nested(f, a, frem) {
      switch (nla_type(f)) {
        case WGALLOWEDIP_A_FAMILY:
          family = nla_get_u16(const_cast<nlattr*>(f));
          break;
        case WGALLOWEDIP_A_IPADDR:
          if (nla_len(f) == 4) {
            uint32_t v;
            std::memcpy(&v, nla_data(f), 4);
            ip = IPAddr::FromV4(ntohl(v));
          } else if (nla_len(f) == 16) {
            std::array<uint8_t, 16> b{};
            std::memcpy(b.data(), nla_data(f), 16);
            ip = IPAddr::FromV6(b);
          }
          break;
        case WGALLOWEDIP_A_CIDR_MASK:
          cidr = nla_get_u8(const_cast<nlattr*>(f));
          break;
      }
    }
    if (!family.has_value() || !ip.has_value() || !cidr.has_value()) return Fail(Err("incomplete allowed IP attribute"));
    out.push_back(IPNet::Of(*ip, *cidr));
  }
  return corelib::Ok();
}

Result<void> ParsePeer(const nlattr* pa, Device& dev) {
  Peer p;
  const nlattr* a;
  int rem;
  // Kept apart from p, because whether these networks belong to a new peer or to the last one is
  // known only once the key has been read.
  std::vector<IPNet> allowed;
  nla_for_each_nested(a, pa, rem) {
    auto* na = const_cast<nlattr*>(a);
    switch (nla_type(a)) {
      case WGPEER_A_PUBLIC_KEY: {
        auto k = KeyAttr(a);
        if (!k.has_value()) return Fail(k.error());
        p.PublicKey = *k;
        break;
      }
      case WGPEER_A_PRESHARED_KEY: {
        auto k = KeyAttr(a);
        if (!k.has_value()) return Fail(k.error());
        p.PresharedKey = *k;
        break;
      }
      case WGPEER_A_ENDPOINT: {
        auto ep = EndpointAttr(a);
        if (!ep.has_value()) return Fail(ep.error());
        p.Endpoint = *ep;
        break;
      }
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
        p.PersistentKeepaliveInterval = std::chrono::seconds(nla_get_u16(na));
        break;
      case WGPEER_A_LAST_HANDSHAKE_TIME: {
        int64_t ts[2] = {0, 0};  // struct __kernel_timespec
        if (nla_len(a) != sizeof(ts)) return Fail(Err("invalid handshake time attribute length"));
        std::memcpy(ts, nla_data(a), sizeof(ts));
        // Both fields zero mean that there has been no handshake yet, so the time keeps its
        // default and does not become the start of 1970.
        if (ts[0] != 0 || ts[1] != 0) {
          p.LastHandshakeTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
              std::chrono::seconds(ts[0]) + std::chrono::nanoseconds(ts[1])));
        }
        break;
      }
      case WGPEER_A_RX_BYTES:
        p.ReceiveBytes = static_cast<int64_t>(nla_get_u64(na));
        break;
      case WGPEER_A_TX_BYTES:
        p.TransmitBytes = static_cast<int64_t>(nla_get_u64(na));
        break;
      case WGPEER_A_ALLOWEDIPS:
        if (auto r = ParseAllowedIPs(a, allowed); !r.has_value()) return r;
        break;
      case WGPEER_A_PROTOCOL_VERSION:
        p.ProtocolVersion = static_cast<int>(nla_get_u32(na));
        break;
    }
  }
  // A continuation directly follows the part it continues, so comparing with the last peer is
  // enough, also across messages, as dev is kept between them. Only the networks are taken from
  // it; the first part's other fields stand.
  if (!dev.Peers.empty() && dev.Peers.back().PublicKey == p.PublicKey) {
    auto& last = dev.Peers.back().AllowedIPs;
    last.insert(last.end(), allowed.begin(), allowed.end());
    return corelib::Ok();
  }
  p.AllowedIPs = std::move(allowed);
  dev.Peers.push_back(std::move(p));
  return corelib::Ok();
}

}  // namespace

Result<std::vector<uint8_t>> BuildGetDevice(uint16_t family, const std::string& name) {
  auto msg = NewMessage(family, NLM_F_REQUEST | NLM_F_DUMP, WG_CMD_GET_DEVICE, name, kMaxMessageLen);
  if (!msg.has_value()) return Fail(msg.error());
  return BytesOf(msg->get());
}

// Gives the messages that Kernel::Set would send. A smaller max_len makes a short config split as
// a long one would.
Result<std::vector<std::vector<uint8_t>>> BuildSetDevice(uint16_t family, const std::string& name, const Config& cfg,
                                                         size_t max_len) {
  auto msgs = BuildSet(family, name, cfg, max_len);
  if (!msgs.has_value()) return Fail(msgs.error());
  std::vector<std::vector<uint8_t>> out;
  for (const MsgPtr& m : *msgs) out.push_back(BytesOf(m.get()));
  return out;
}

// Called once for each message of a dump. Device fields are overwritten when they appear, while
// peers are added to those already in dev, so a new dump needs a fresh Device.
Result<void> ParseDeviceMessage(const uint8_t* data, size_t len, Device& dev) {
  if (len < NLMSG_HDRLEN + GENL_HDRLEN) return Fail(Err("short wireguard netlink message"));
  const auto* h = reinterpret_cast<const nlmsghdr*>(data);
  // The walk over the attributes is bounded by the length in the header, so that length must lie
  // within the bytes given and cover both headers.
  if (h->nlmsg_len > len || h->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return Fail(Err("bad wireguard netlink message length"));
  const auto* g = static_cast<const genlmsghdr*>(nlmsg_data(h));
  const nlattr* a;
  int rem;
  // Attribute types without a case are passed over, so a kernel that sends further ones can still
  // be read.
  nla_for_each_attr(a, genlmsg_attrdata(g, 0), genlmsg_attrlen(g, 0), rem) {
    auto* na = const_cast<nlattr*>(a);
    switch (nla_type(a)) {
      case WGDEVICE_A_IFNAME:
        dev.Name = nla_get_string(na);
        break;
      case WGDEVICE_A_PRIVATE_KEY: {
        auto k = KeyAttr(a);
        if (!k.has_value()) return Fail(k.error());
        dev.PrivateKey = *k;
        break;
      }
      case WGDEVICE_A_PUBLIC_KEY: {
        auto k = KeyAttr(a);
        if (!k.has_value()) return Fail(k.error());
        dev.PublicKey = *k;
        break;
      }
      case WGDEVICE_A_LISTEN_PORT:
        dev.ListenPort = nla_get_u16(na);
        break;
      case WGDEVICE_A_FWMARK:
        dev.FirewallMark = static_cast<int>(nla_get_u32(na));
        break;
      case WGDEVICE_A_PEERS: {
        const nlattr* p;
        int prem;
        nla_for_each_nested(p, a, prem) {
          if (auto r = ParsePeer(p, dev); !r.has_value()) return r;
        }
        break;
      }
    }
  }
  dev.Type = DeviceType::LinuxKernel;
  return corelib::Ok();
}

// Until Kernel takes the socket over at the end, each early return after the allocation has to
// free it.
Result<std::unique_ptr<Kernel>> Kernel::Open() {
  nl_sock* sk = nl_socket_alloc();
  if (sk == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  int rc = genl_connect(sk);
  if (rc < 0) {
    nl_socket_free(sk);
    return Fail(corelib::Wrap(LibError(rc), "generic netlink socket"));
  }
  // libnl would otherwise request an acknowledgement for each message. Now the message's own flags
  // decide: a set asks for one, and a dump ends with its own closing message.
  nl_socket_disable_auto_ack(sk);
  nl_socket_set_buffer_size(sk, 1 << 20, 1 << 20);
  // The buffer for one read is 1 << 16, or 65536 bytes, so that a large dump message fits.
  nl_socket_set_msg_buf_size(sk, 1 << 16);
  rc = genl_ctrl_resolve(sk, WG_GENL_NAME);
  if (rc < 0) {
    nl_socket_free(sk);
    // A kernel without WireGuard is not a failure. The null handle makes Client work with the
    // sockets alone.
    if (rc == -NLE_OBJ_NOTFOUND) return std::unique_ptr<Kernel>();
    return Fail(corelib::Wrap(LibError(rc), "resolve generic netlink family wireguard"));
  }
  return std::unique_ptr<Kernel>(new Kernel(sk, static_cast<uint16_t>(rc)));
}

Kernel::~Kernel() { nl_socket_free(sk_); }

namespace {

// What the callback in Transact shares with its caller. dev stays null for a set request, whose
// answer has no device to parse.
struct RecvState {
  Device* dev = nullptr;
  std::optional<Err> parse_err;
};

// Sends msg and reads until the acknowledgement or the end of the dump,
// each data message of a dump parsed into st.dev.
Result<void> Transact(nl_sock* sk, nl_msg* msg, RecvState& st) {
  // The callback cannot return an error, so the first parse failure is kept in st and the messages
  // after it are ignored.
  const netlink::Answer a = netlink::Exchange(sk, msg, [&st](nl_msg* m) {
    if (st.dev == nullptr || st.parse_err.has_value()) return;
    const nlmsghdr* h = nlmsg_hdr(m);
    auto r = ParseDeviceMessage(reinterpret_cast<const uint8_t*>(h), h->nlmsg_len, *st.dev);
    if (!r.has_value()) st.parse_err = r.error();
  });
  // Failures of the exchange come before a parse error. The kernel's errno is passed on unchanged
  // because Client looks for ENODEV and EOPNOTSUPP in it.
  if (a.libnlError != 0) return Fail(LibError(a.libnlError));
  if (a.kernelErrno != 0) return Fail(corelib::ErrnoError(a.kernelErrno));
  if (st.parse_err.has_value()) return Fail(*st.parse_err);
  return corelib::Ok();
}

}  // namespace

Result<Device> Kernel::Get(const std::string& name) {
  auto msg = NewMessage(family_, NLM_F_REQUEST | NLM_F_DUMP, WG_CMD_GET_DEVICE, name, kMaxMessageLen);
  if (!msg.has_value()) return Fail(msg.error());
  Device dev;
  RecvState st;
  st.dev = &dev;
  if (auto r = Transact(sk_, msg->get(), st); !r.has_value()) return Fail(r.error());
  // The name asked for stands in when no message of the dump carried one.
  if (dev.Name.empty()) dev.Name = name;
  dev.Type = DeviceType::LinuxKernel;
  return dev;
}

// The messages are all built before the first is sent, so a config that cannot be encoded leaves
// the device untouched. If the kernel refuses one, the rest are not sent, but those before it stay
// applied.
Result<void> Kernel::Set(const std::string& name, const Config& cfg) {
  auto msgs = BuildSet(family_, name, cfg, kMaxMessageLen);
  if (!msgs.has_value()) return Fail(msgs.error());
  // In order, each acknowledged before the next: a later message only adds
  // to what the earlier ones set.
  for (const MsgPtr& m : *msgs) {
    RecvState st;
    if (auto r = Transact(sk_, m.get(), st); !r.has_value()) return r;
  }
  return corelib::Ok();
}

// Goes by the link kind and not by the WireGuard family, so the TUN link of a userspace device is
// not listed.
Result<std::vector<std::string>> Kernel::Names() {
  auto links = netlink::LinkList();
  if (!links.has_value()) return Fail(links.error());
  std::vector<std::string> out;
  for (const auto& l : *links) {
    if (l.kind == "wireguard") out.push_back(l.name);
  }
  return out;
}

}  // namespace utils::wgctrl::genl
