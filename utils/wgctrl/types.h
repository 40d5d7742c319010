// What a WireGuard device is (Device, Peer) and what can be changed on it
// (Config, PeerConfig); the same records for the kernel and the userspace
// implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "corelib/base/ip.h"
#include "utils/wgctrl/key.h"

namespace utils::wgctrl {

enum class DeviceType { Unknown, LinuxKernel, Userspace };
std::string DeviceTypeString(DeviceType t);  // "Linux kernel", "userspace", "unknown"

// A UDP endpoint; printed "1.2.3.4:51820" or "[fd00::1]:51820".
struct UDPAddr {
  corelib::IPAddr ip;
  int port = 0;
  std::string String() const;
  friend bool operator==(const UDPAddr&, const UDPAddr&) = default;
};
// "1.2.3.4:51820" or "[fd00::1]:51820".
corelib::Result<UDPAddr> ParseUDPAddr(std::string_view text);

using Clock = std::chrono::system_clock;

struct Peer {
  Key PublicKey;
  Key PresharedKey;
  std::optional<UDPAddr> Endpoint;
  std::chrono::seconds PersistentKeepaliveInterval{0};
  // The zero time point (Clock::time_point{}) when no handshake completed.
  Clock::time_point LastHandshakeTime{};
  int64_t ReceiveBytes = 0;
  int64_t TransmitBytes = 0;
  std::vector<corelib::IPNet> AllowedIPs;
  int ProtocolVersion = 0;
};

struct Device {
  std::string Name;
  DeviceType Type = DeviceType::Unknown;
  Key PrivateKey;
  Key PublicKey;
  int ListenPort = 0;
  int FirewallMark = 0;
  std::vector<Peer> Peers;
};

struct PeerConfig {
  Key PublicKey;
  bool Remove = false;
  bool UpdateOnly = false;
  std::optional<Key> PresharedKey;
  std::optional<UDPAddr> Endpoint;
  std::optional<std::chrono::seconds> PersistentKeepaliveInterval;
  bool ReplaceAllowedIPs = false;
  std::vector<corelib::IPNet> AllowedIPs;
};

// Absent fields are left as the device has them.
struct Config {
  std::optional<Key> PrivateKey;
  std::optional<int> ListenPort;
  std::optional<int> FirewallMark;
  bool ReplacePeers = false;
  std::vector<PeerConfig> Peers;
};

}  // namespace utils::wgctrl
