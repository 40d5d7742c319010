/*
 * Parses IPv4 prefixes into numbers and compares them under a mask. FormatIPv4Cidr clears the host
 * bits and stores address and mask in one byte order; IPv4Contains parses both texts that way and
 * reads its answer from Relation.
 */
#include "utils/ipv4.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace utils {

using corelib::Errorf;
using corelib::Fail;

corelib::Result<IPv4> FormatIPv4Cidr(std::string_view ipCidr, bool isNetEndian) {
  if (ipCidr.empty()) return Fail(corelib::Err("ip cidr is null"));
  auto invalid = [&] { return Fail(Errorf("invalid ip addr <{}>", ipCidr)); };
  const size_t slash = ipCidr.find('/');
  std::string_view addr_text = ipCidr.substr(0, slash);
  std::string_view len_text;
  if (slash != std::string_view::npos) {
    len_text = ipCidr.substr(slash + 1);
    if (len_text.find('/') != std::string_view::npos) return invalid();
  }
  std::optional<corelib::IPAddr> addr = corelib::IPAddr::Parse(addr_text);
  if (!addr.has_value()) return invalid();
  if (!addr->Is4()) return Fail(Errorf("not an ipv4 address: {}", ipCidr));

  IPv4 out;
  out.isNetEndian = isNetEndian;
  const uint32_t host = addr->V4();
  if (slash == std::string_view::npos) {
    out.MaskLen = 32;
    out.MaskBits = 0xffffffffu;
    out.IPAddr = isNetEndian ? htonl(host) : host;
    return out;
  }
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), n);
  // from_chars stops at the first character it can't use, so p must have reached the end: "8x" is
  // refused, and so is "-1", as n is unsigned.
  if (len_text.empty() || ec != std::errc() || p != len_text.data() + len_text.size() || n > 32) return invalid();
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 8 shifts
  // by 24 and gives 0xff000000.
  const uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  out.MaskLen = n;
  out.MaskBits = isNetEndian ? htonl(mask) : mask;
  out.IPAddr = (isNetEndian ? htonl(host) : host) & out.MaskBits;
  return out;
}

IPCIDRRelation IPv4::Relation(const IPv4& target) const {
  if (MaskLen == target.MaskLen) {
    return (IPAddr & target.MaskBits) == (target.IPAddr & target.MaskBits) ? CidrRelationEqual : CidrRelationNone;
  }
  if (target.MaskLen < MaskLen) {
    return (IPAddr & target.MaskBits) == (target.IPAddr & target.MaskBits) ? CidrRelationParent : CidrRelationNone;
  }
  return (IPAddr & MaskBits) == (target.IPAddr & MaskBits) ? CidrRelationChild : CidrRelationNone;
}

corelib::Result<bool> IPv4Contains(std::string_view parent, std::string_view son) {
  // The parent is parsed first, so its error wins when both texts are bad.
  auto p = FormatIPv4Cidr(parent, true);
  if (!p.has_value()) return Fail(p.error());
  auto s = FormatIPv4Cidr(son, true);
  if (!s.has_value()) return Fail(s.error());
  IPCIDRRelation r = p->Relation(*s);
  return r == CidrRelationEqual || r == CidrRelationChild;
}

std::string NetIP2Cidr(const corelib::IPAddr& ipAddr) { return fmt::format("{}/32", ipAddr.String()); }

}  // namespace utils
