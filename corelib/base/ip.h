// IP addresses and networks: the values the helpers, routers and devices pass
// around. An absent address is std::optional<IPAddr>.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/base/err.h"

namespace corelib {

class IPAddr {
 public:
  IPAddr() = default;  // 0.0.0.0
  static IPAddr FromV4(uint32_t host_order);
  static IPAddr FromV6(const std::array<uint8_t, 16>& bytes);
  // IPv4 dotted quad or IPv6 text (no zone, no brackets). An IPv4-mapped IPv6
  // address is kept as IPv4, as Go's net.IP treats it.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool Is4() const { return v4_; }
  bool Is6() const { return !v4_; }
  uint32_t V4() const;                                        // host order; Is4() only
  const std::array<uint8_t, 16>& V6() const { return bytes_; }  // Is6() only
  // 4 or 16 bytes in network order.
  std::string_view Bytes() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend auto operator<=>(const IPAddr&, const IPAddr&) = default;

 private:
  bool v4_ = true;
  // IPv4 in the first four bytes, network order.
  std::array<uint8_t, 16> bytes_{};
};

struct IPNet {
  IPAddr ip;  // the network address (masked)
  int prefix_len = 0;

  // "10.1.2.3/24" -> 10.1.2.0/24. Errors read as Go's: "invalid CIDR address: x".
  static Result<IPNet> ParseCIDR(std::string_view text);
  // The address as a host network: /32 or /128.
  static IPNet Host(const IPAddr& addr);
  // Network of `addr` masked to `prefix_len`.
  static IPNet Of(const IPAddr& addr, int prefix_len);

  int Bits() const { return ip.Is4() ? 32 : 128; }
  bool Contains(const IPAddr& addr) const;
  // Dotted mask text for IPv4 ("255.255.255.0").
  std::string MaskString() const;
  uint32_t MaskV4() const;  // host order
  std::string String() const;

  friend bool operator==(const IPNet&, const IPNet&) = default;
};

}  // namespace corelib

template <>
struct fmt::formatter<corelib::IPAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corelib::IPAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};

template <>
struct fmt::formatter<corelib::IPNet> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corelib::IPNet& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.String(), ctx);
  }
};
