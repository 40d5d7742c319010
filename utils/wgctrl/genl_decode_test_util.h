// Test support: a set-device message read back into the Config it carries,
// so that tests can compare the messages with what they were built from and
// apply them, one by one, to a userspace device.
#pragma once

#include <arpa/inet.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cstring>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "utils/wgctrl/types.h"

namespace utils::wgctrl::genl::testutil {

// What a single message carries. When BuildSet splits a request, each part decodes to its own
// SetMessage with the same name and just its share of the config.
struct SetMessage {
  std::string name;
  Config cfg;
};

// Insists on the exact key length, so a cut or padded key fails here and is not compared as if it
// were whole.
inline corelib::Result<Key> DecodeKey(const nlattr* a) {
  if (nla_len(a) != static_cast<int>(kKeyLen)) return corelib::Fail(corelib::Err("bad key length"));
  std::array<uint8_t, kKeyLen> b{};
  std::memcpy(b.data(), nla_data(a), kKeyLen);
  return Key(b);
}

// Stricter than the parser for dumps: an attribute type without a case is an error, not passed
// over. Fields whose attribute is absent keep their defaults, so a test can tell that a
// continuation carries the key and networks alone.
inline corelib::Result<PeerConfig> DecodePeer(const nlattr* pa) {
  PeerConfig p;
  const nlattr* a;
  int rem;
  nla_for_each_nested(a, pa, rem) {
    auto* na = const_cast<nlattr*>(a);
    switch (nla_type(a)) {
      case WGPEER_A_PUBLIC_KEY: {
        auto k = DecodeKey(a);
        if (!k.has_value()) return corelib::Fail(k.error());
        p.PublicKey = *k;
        break;
      }
      case WGPEER_A_PRESHARED_KEY: {
        auto k = DecodeKey(a);
        if (!k.has_value()) return corelib::Fail(k.error());
        p.PresharedKey = *k;
        break;
      }
      // The builder leaves this attribute out when no flag is set, and the three fields then keep
      // their defaults. A continuation of an update-only peer decodes with UpdateOnly alone.
      case WGPEER_A_FLAGS: {
        const uint32_t f = nla_get_u32(na);
        p.Remove = (f & WGPEER_F_REMOVE_ME) != 0;
        p.ReplaceAllowedIPs = (f & WGPEER_F_REPLACE_ALLOWEDIPS) != 0;
        p.UpdateOnly = (f & WGPEER_F_UPDATE_ONLY) != 0;
        break;
      }
      case WGPEER_A_ENDPOINT: {
        sockaddr_in sa{};
        // The size separates the two kinds: sockaddr_in has 16 bytes and sockaddr_in6 has 28, so
        // an IPv6 endpoint ends in this error.
        if (nla_len(a) != sizeof(sa)) return corelib::Fail(corelib::Err("only IPv4 endpoints are decoded"));
        std::memcpy(&sa, nla_data(a), sizeof(sa));
        p.Endpoint = UDPAddr{corelib::IPAddr::FromV4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
        break;
      }
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
        p.PersistentKeepaliveInterval = std::chrono::seconds(nla_get_u16(na));
        break;
      case WGPEER_A_ALLOWEDIPS: {
        const nlattr* ip;
        int irem;
        nla_for_each_nested(ip, a, irem) {
          // The table is indexed by attribute type, so the order within an entry does not matter.
          // It starts out zeroed for each entry, which makes a missing attribute show as null.
          nlattr* tb[WGALLOWEDIP_A_MAX + 1] = {};
          if (nla_parse_nested(tb, WGALLOWEDIP_A_MAX, const_cast<nlattr*>(ip), nullptr) != 0 ||
              tb[WGALLOWEDIP_A_FAMILY] == nullptr || tb[WGALLOWEDIP_A_IPADDR] == nullptr ||
              tb[WGALLOWEDIP_A_CIDR_MASK] == nullptr) {
            return corelib::Fail(corelib::Err("incomplete allowed IP"));
          }
          const int len = nla_len(tb[WGALLOWEDIP_A_IPADDR]);
          corelib::IPAddr addr;
          // Family and length must agree here. An entry marked AF_INET with 16 address bytes is an
          // error, although its length alone would make it a valid IPv6 address.
          if (nla_get_u16(tb[WGALLOWEDIP_A_FAMILY]) == AF_INET && len == 4) {
            uint32_t v;
            std::memcpy(&v, nla_data(tb[WGALLOWEDIP_A_IPADDR]), 4);
            addr = corelib::IPAddr::FromV4(ntohl(v));
          } else if (nla_get_u16(tb[WGALLOWEDIP_A_FAMILY]) == AF_INET6 && len == 16) {
            std::array<uint8_t, 16> b{};
            std::memcpy(b.data(), nla_data(tb[WGALLOWEDIP_A_IPADDR]), 16);
            addr = corelib::IPAddr::FromV6(b);
          } else {
            return corelib::Fail(corelib::Err("bad allowed IP address"));
          }
          p.AllowedIPs.push_back(corelib::IPNet::Of(addr, nla_get_u8(tb[WGALLOWEDIP_A_CIDR_MASK])));
        }
        // The loop also stops when what is left cannot be a whole attribute. With 3 bytes over,
        // less than the 4-byte header, irem stays 3 and the nest is rejected; in a well-formed
        // nest it ends at 0.
        if (irem != 0) return corelib::Fail(corelib::Err("trailing bytes in allowed IPs"));
        break;
      }
      default:
        return corelib::Fail(corelib::Err("unexpected peer attribute"));
    }
  }
  if (rem != 0) return corelib::Fail(corelib::Err("trailing bytes in peer"));
  return p;
}

// Fails on anything that is not a well-formed set-device request: every
// attribute's length must add up to its nest's, and its nest's to the message's.
inline corelib::Result<SetMessage> DecodeSetDevice(const std::vector<uint8_t>& bytes) {
  const auto* h = reinterpret_cast<const nlmsghdr*>(bytes.data());
  // The size is tested first, so that the header is read only when its bytes are there. The
  // header's length must equal the vector's size, as the vector holds exactly one message.
  if (bytes.size() < NLMSG_HDRLEN + GENL_HDRLEN || h->nlmsg_len != bytes.size()) {
    return corelib::Fail(corelib::Err("bad message length"));
  }
  const auto* g = static_cast<const genlmsghdr*>(nlmsg_data(h));
  if (g->cmd != WG_CMD_SET_DEVICE) return corelib::Fail(corelib::Err("not a set-device request"));
  SetMessage out;
  const nlattr* a;
  int rem;
  nla_for_each_attr(a, genlmsg_attrdata(g, 0), genlmsg_attrlen(g, 0), rem) {
    auto* na = const_cast<nlattr*>(a);
    switch (nla_type(a)) {
      case WGDEVICE_A_IFNAME:
        out.name = nla_get_string(na);
        break;
      case WGDEVICE_A_PRIVATE_KEY: {
        auto k = DecodeKey(a);
        if (!k.has_value()) return corelib::Fail(k.error());
        out.cfg.PrivateKey = *k;
        break;
      }
      case WGDEVICE_A_LISTEN_PORT:
        out.cfg.ListenPort = nla_get_u16(na);
        break;
      case WGDEVICE_A_FWMARK:
        out.cfg.FirewallMark = static_cast<int>(nla_get_u32(na));
        break;
      // In a split request just the first message has this flag, so the later parts decode with
      // ReplacePeers at its default.
      case WGDEVICE_A_FLAGS:
        out.cfg.ReplacePeers = (nla_get_u32(na) & WGDEVICE_F_REPLACE_PEERS) != 0;
        break;
      case WGDEVICE_A_PEERS: {
        const nlattr* p;
        int prem;
        nla_for_each_nested(p, a, prem) {
          auto peer = DecodePeer(p);
          if (!peer.has_value()) return corelib::Fail(peer.error());
          // Peers keep the order of the message and are not joined by key. A peer continued in a
          // later message appears there as an entry of its own.
          out.cfg.Peers.push_back(std::move(*peer));
        }
        // The nest needs its own check: the outer loop steps over it by its stated length and
        // would not notice stray bytes inside.
        if (prem != 0) return corelib::Fail(corelib::Err("trailing bytes in peers"));
        break;
      }
      // A new attribute in the builder must be given a case here as well, or the messages that
      // carry it stop decoding.
      default:
        return corelib::Fail(corelib::Err("unexpected device attribute"));
    }
  }
  if (rem != 0) return corelib::Fail(corelib::Err("trailing bytes"));
  return out;
}

}  // namespace utils::wgctrl::genl::testutil
