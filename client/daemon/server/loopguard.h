// The machine probes of the same-host guard: a service node on this very
// machine would have the tunnel's own packets routed into the tunnel.
#pragma once

#include <optional>
#include <string>

#include "corelib/base/ip.h"

namespace client::daemon::server {

// The name of a local WireGuard device whose public key (Base64) is `key`.
std::optional<std::string> localWireGuardDevice(const std::string& key);
// A loopback address or an address of one of the machine's interfaces.
bool isLocalIP(const corelib::IPAddr& ip);
// Whether 127.0.0.1:port serves the SSH host key `expectedKey` (one
// authorized-keys line, "type base64").
bool sshEndpointIsLocal(int port, const std::string& expectedKey);

}  // namespace client::daemon::server
