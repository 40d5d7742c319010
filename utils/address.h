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
// Every failure is "<s> formatter error, supported for ip:port".
corelib::Result<AddressPort> ParseAddress(std::string_view s);

// No error for an IPv4 or IPv6 address text, else "invalid address".
corelib::Result<void> IsIPAddressValid(std::string_view address);

}  // namespace utils
