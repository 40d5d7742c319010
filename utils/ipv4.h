// IPv4 prefix arithmetic on texts, used by the router to decide whether an
// address lies inside a routed network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/base/err.h"
#include "corelib/base/ip.h"

namespace utils {

// How a target prefix stands to a reference prefix.
enum IPCIDRRelation : uint32_t {
  CidrRelationNone = 0,
  CidrRelationEqual = 1,   // same length, same network
  CidrRelationParent = 2,  // target is shorter and contains the reference
  CidrRelationChild = 3,   // target is longer and lies inside the reference
};

// A parsed IPv4 address or prefix. With isNetEndian the numbers hold the
// octets in memory order (network order); otherwise the first octet is the
// most significant byte. Address and mask always share one order.
struct IPv4 {
  bool isNetEndian = false;
  uint32_t IPAddr = 0;
  uint32_t MaskLen = 0;
  uint32_t MaskBits = 0;

  // How `target` stands to this prefix.
  IPCIDRRelation Relation(const IPv4& target) const;
};

// "10.1.2.3/8" or a bare address (length 32).
corelib::Result<IPv4> FormatIPv4Cidr(std::string_view ipCidr, bool isNetEndian);

// Whether son equals parent or lies inside it; both must be IPv4.
corelib::Result<bool> IPv4Contains(std::string_view parent, std::string_view son);

// "10.0.0.1/32".
std::string NetIP2Cidr(const corelib::IPAddr& ipAddr);

}  // namespace utils
