/*
 * Converts device types and UDP endpoints to text, and parses endpoints. IPv6 hosts stand in
 * brackets in both directions, so what String prints ParseUDPAddr can split again.
 */
#include "utils/wgctrl/types.h"

#include <charconv>

#include <fmt/format.h>

#include "corelib/base/quote.h"

namespace utils::wgctrl {

std::string DeviceTypeString(DeviceType t) {
  switch (t) {
    case DeviceType::LinuxKernel:
      return "Linux kernel";
    case DeviceType::Userspace:
      return "userspace";
    // Leaves the switch for the shared return, which also catches values outside the enum.
    case DeviceType::Unknown:
      break;
  }
  return "unknown";
}

std::string UDPAddr::String() const {
  if (ip.Is4()) return fmt::format("{}:{}", ip.String(), port);
  return fmt::format("[{}]:{}", ip.String(), port);
}

corelib::Result<UDPAddr> ParseUDPAddr(std::string_view text) {
  auto bad = [&] { return corelib::Fail(corelib::Errorf("invalid UDP endpoint {}", corelib::Quote(text))); };
  // The last colon separates the port, as an IPv6 host has colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets "fd00::1:51820" could be an address alone or an address with a port, so it
    // is refused.
    return bad();
  }
  auto ip = corelib::IPAddr::Parse(host);
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Parsing into an int lets 65536 be read and then refused by range. Comparing end with the end
  // of the text refuses "80x".
  if (!ip.has_value() || port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 ||
      p > 65535) {
    return bad();
  }
  return UDPAddr{*ip, p};
}

}  // namespace utils::wgctrl
