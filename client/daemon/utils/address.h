// Manager addresses and service-node endpoints as the daemon reads them.
#pragma once

#include <string>
#include <string_view>

#include "corelib/base/err.h"
#include "utils/address.h"

namespace client::daemon::utils {

inline constexpr std::string_view defaultPort = "7926";

// Why a host:port split failed; the payload of its error.
struct AddrError {
  std::string addr;
  std::string reason;  // e.g. "missing port in address"
};

struct HostPort {
  std::string host;
  std::string port;
};

// The standard host:port rule: the port follows the last colon; an IPv6
// host is written in brackets. Errors read "address <addr>: <reason>".
corelib::Result<HostPort> SplitHostPort(std::string_view hostport);

// Domain names of 1 to 253 characters made of dot-separated labels.
bool isValidDomain(std::string_view domain);
// isValidDomain with at least two labels, none starting or ending with '-'.
bool strictDomainValidation(std::string_view domain);

// The manager address in normal form: "host:port" ("[v6]:port"); a missing
// port becomes defaultPort; the port must lie in 1..65535.
corelib::Result<std::string> HandleManagerAddress(std::string_view input);

// Refuses a manager address that cannot be a host and port before anything
// copies, logs or dials it: longer than any such text, a split that fails,
// a host that is neither an IP address nor a host name, or a port that is no
// decimal number from 1 to 65535 (ManagerPort).
corelib::Result<void> CheckManagerAddress(std::string_view addr);

// The port text of the manager address addr as the dial takes it: decimal
// digits for 1 to 65535. A text that is no number at all fails with "invalid
// port in manager address %q: <parse error>", one that is a number outside
// that range, or signed, with "invalid manager address %q: port %q is not a
// number from 1 to 65535".
corelib::Result<int> ManagerPort(std::string_view addr, std::string_view port);

// ParseAddress, and also an IPv6 literal in brackets ("[::1]:443"), the form
// in which the manager address is kept. Failures read as ParseAddress's.
corelib::Result<::utils::AddressPort> ParseManagerAddress(std::string_view addr);

struct Endpoint {
  std::string host;
  int port = 0;
};

// "host:port" of a service node; the port must lie in 1..65535.
corelib::Result<Endpoint> ParseEndpoint(std::string_view endpoint);

}  // namespace client::daemon::utils
