// Address texts of the manager and of service nodes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/base/err.h"
#include "corelib/base/ip.h"

namespace utils {

struct AddressPort {
  corelib::IPAddr ip;
  int port = 0;
};

// Name lookup used by ParseAddress: the addresses of a host, first one first.
using Resolver = std::function<corelib::Result<std::vector<corelib::IPAddr>>(const std::string& host)>;

// Replaces the process-wide resolver (the daemon installs its DNS bypass
// here); an empty function restores the system resolver.
void SetResolver(Resolver resolver);

// "host:port" with exactly one colon; a host that is no IP address is looked
// up by name and its first address taken. The port must lie in 1..65535.
// A host that is neither an IP address nor a host name (IsHostName) is never
// looked up. Every failure is "<s> formatter error, supported for ip:port".
corelib::Result<AddressPort> ParseAddress(std::string_view s);

// Why `host` cannot be a host name, empty when it can: at most 253
// characters (one trailing dot besides), labels of 1 to 63 letters, digits,
// '-' or '_' separated by single dots.
std::string HostNameFault(std::string_view host);
inline bool IsHostName(std::string_view host) { return HostNameFault(host).empty(); }

// No error for an IPv4 or IPv6 address text, else "invalid address".
corelib::Result<void> IsIPAddressValid(std::string_view address);

}  // namespace utils
