// Plain records that the daemon core fills from the manager's online
// configuration and hands to the tunnel providers. Receivers copy what they
// need; nothing keeps or changes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/base/ip.h"

namespace client::daemon::structs {

struct ProviderWireGuardConfig {
  std::optional<corelib::IPAddr> ServiceNodePublicIP;
  int ServiceNodePort = 0;
  // Absent when the manager's text is no address.
  std::optional<corelib::IPAddr> ClientVirtualIP;
  int SegmentMask = 0;
  std::array<uint8_t, 32> ClientPublicKey{};
  std::array<uint8_t, 32> ClientPrivateKey{};
};

struct ProviderSSHConfig {
  std::optional<corelib::IPAddr> ServiceNodePublicIP;
  int ServiceNodePort = 0;
  std::optional<corelib::IPAddr> ClientVirtualIP;
  // PEM text of the daemon's unencrypted OpenSSH-format Ed25519 key.
  std::string ClientPrivateKey;
  // The node's host key as one authorized-keys line; may be empty.
  std::string ServiceNodePublicKey;
};

struct Provider {
  std::string TunnelProvider;  // "wireguard" or "ssh"
  std::string Encryption;
  std::optional<ProviderWireGuardConfig> WireGuardConfig;
  std::optional<ProviderSSHConfig> SSHConfig;
};

// The access plan of the signed-in user, copied from the manager's user
// record (ToAccessRule in access_rule.h). The unit fields are the manager's
// codes, passed on and interpreted nowhere in the daemon.
struct AccessRule {
  bool Unlimited = false;
  bool Repeat = false;
  int64_t TimeNum = 0;
  int64_t TimeUnit = 0;
  int64_t TrafficNum = 0;
  int64_t TrafficUnit = 0;
  int64_t TrafficUsed = 0;

  friend bool operator==(const AccessRule&, const AccessRule&) = default;
};

// The online configuration of the live tunnel as the daemon keeps it (made
// by ToNetworkConfig in network_config.h). Kept after a tear-down so that
// status queries still show the last network.
struct NetworkConfigWireGuard {
  std::string ServicePublicKey;  // Base64
  std::string ServiceVirtualIp;
  std::string ClientVirtualIp;

  friend bool operator==(const NetworkConfigWireGuard&, const NetworkConfigWireGuard&) = default;
};

struct NetworkConfigSSH {
  std::string ServiceVirtualIp;
  std::string ClientVirtualIp;

  friend bool operator==(const NetworkConfigSSH&, const NetworkConfigSSH&) = default;
};

struct NetworkConfig {
  std::string ServiceEndpoint;  // "host:port"
  std::string Encryption;       // stored and compared, never interpreted
  std::string TunnelProvider;   // "wireguard" or "ssh"
  std::vector<std::string> ProxyCidrs;
  std::string Segment;
  std::vector<std::string> Dns;
  std::optional<NetworkConfigWireGuard> Wireguard;
  std::optional<NetworkConfigSSH> SSH;
  int64_t ProbePort = 0;  // UDP echo port of the service node

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// One route to install: a destination network through a device.
struct KelmRouter {
  corelib::IPNet Dst;
  std::string Dev;

  friend bool operator==(const KelmRouter&, const KelmRouter&) = default;
};

}  // namespace client::daemon::structs
