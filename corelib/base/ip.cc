/*
 * Parses, masks and prints addresses and networks. An address passes through FromV4 or FromV6,
 * which settle on one form for each value, so plain comparison is enough. IPNet::Of does the
 * masking for Host, ParseCIDR and Contains, and networks compare equal because their host bits are
 * cleared there.
 */
#include "corelib/base/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace corelib {

IPAddr IPAddr::FromV4(uint32_t host_order) {
  // The twelve bytes after the IPv4 part stay zero, which the defaulted comparison depends on.
  IPAddr a;
  a.v4_ = true;
  const uint32_t n = htonl(host_order);
  std::memcpy(a.bytes_.data(), &n, 4);
  return a;
}

IPAddr IPAddr::FromV6(const std::array<uint8_t, 16>& bytes) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMapped, 12) == 0) {
    uint32_t n;
    std::memcpy(&n, bytes.data() + 12, 4);
    return FromV4(ntohl(n));
  }
  IPAddr a;
  a.v4_ = false;
  a.bytes_ = bytes;
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton stops at a NUL: "10.0.0.1\0junk" must not pass as 10.0.0.1.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  in_addr v4;
  // inet_pton takes only the strict dotted quad, like Go (no "010.1.1.1").
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return FromV4(ntohl(v4.s_addr));
  std::array<uint8_t, 16> v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return FromV6(v6);
  return std::nullopt;
}

uint32_t IPAddr::V4() const {
  uint32_t n;
  std::memcpy(&n, bytes_.data(), 4);
  return ntohl(n);
}

// The view points into this object, so it must not outlive it.
std::string_view IPAddr::Bytes() const {
  return std::string_view(reinterpret_cast<const char*>(bytes_.data()), v4_ ? 4 : 16);
}

bool IPAddr::IsUnspecified() const {
  for (size_t i = 0; i < (v4_ ? 4u : 16u); ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

bool IPAddr::IsLoopback() const {
  if (v4_) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (v4_) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

IPNet IPNet::Of(const IPAddr& addr, int prefix_len) {
  IPNet n;
  n.prefix_len = prefix_len;
  if (addr.Is4()) {
    // The ends are handled apart because shifting a 32-bit value by 32 is undefined. For /24, 1 <<
    // 8 less 1 is 0xff, inverted 0xffffff00.
    const uint32_t mask = prefix_len <= 0 ? 0 : (prefix_len >= 32 ? 0xffffffffu : ~((1u << (32 - prefix_len)) - 1));
    n.ip = IPAddr::FromV4(addr.V4() & mask);
  } else {
    std::array<uint8_t, 16> b = addr.V6();
    for (int i = 0; i < 16; ++i) {
      // Prefix bits left at byte i. For /20 the bytes see 20, 12, 4 and -4: two are kept whole,
      // the third is masked with 0xf0, the rest become zero.
      const int bits = prefix_len - i * 8;
      if (bits >= 8) continue;
      b[i] = bits <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - bits)));
    }
    n.ip = IPAddr::FromV6(b);
  }
  return n;
}

IPNet IPNet::Host(const IPAddr& addr) { return Of(addr, addr.Is4() ? 32 : 128); }

Result<IPNet> IPNet::ParseCIDR(std::string_view text) {
  auto bad = [&] { return Fail(Err("invalid CIDR address: " + std::string(text))); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return bad();
  const std::string_view len_text = text.substr(slash + 1);
  if (len_text.empty() || len_text.size() > 3) return bad();
  // Go takes decimal digits only, no sign, no leading zeros beyond "0".
  if (len_text.size() > 1 && len_text[0] == '0') return bad();
  int len = 0;
  auto [p, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  if (ec != std::errc() || p != len_text.data() + len_text.size()) return bad();
  // A mapped IPv6 text ("::ffff:1.2.3.4/120") keeps the IPv6 prefix length.
  const bool text_is_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
  int bits = text_is_v6 ? 128 : 32;
  // from_chars accepts a minus sign, so "-1" gets this far and is refused here.
  if (len < 0 || len > bits) return bad();
  // The address is already IPv4, so the 96 bits of the mapped prefix come off: /120 becomes /24. A
  // length below 96 would reach outside the mapped block and has no IPv4 form.
  if (text_is_v6 && addr->Is4()) {
    if (len < 96) return bad();
    len -= 96;
  }
  return Of(*addr, len);
}

bool IPNet::Contains(const IPAddr& addr) const {
  if (addr.Is4() != ip.Is4()) return false;
  // Relies on `ip` being masked already; if it had host bits set, no address would match.
  return Of(addr, prefix_len).ip == ip;
}

uint32_t IPNet::MaskV4() const {
  if (prefix_len <= 0) return 0;
  if (prefix_len >= 32) return 0xffffffffu;
  return ~((1u << (32 - prefix_len)) - 1);
}

std::string IPNet::MaskString() const { return IPAddr::FromV4(MaskV4()).String(); }

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(prefix_len); }

}  // namespace corelib
