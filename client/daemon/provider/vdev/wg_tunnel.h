// The WireGuard virtual device: link kelm_client with the daemon's key, its
// overlay address and the one service-node peer. Where the kernel has no
// WireGuard, the same device is run by the userspace implementation.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/daemon/provider/interfaces.h"
#include "client/daemon/structs/structs.h"
#include "corelib/base/err.h"
#include "corelib/base/ip.h"
#include "utils/wgctrl/types.h"

namespace client::daemon::provider::vdev {

inline constexpr uint32_t defaultMTU = 1342;
inline constexpr char kDeviceName[] = "kelm_client";
inline constexpr std::chrono::seconds kPersistentKeepalive{15};

class WGTunnel final : public VDev {
 public:
  corelib::Result<void> AddAllowedIPs(const std::vector<corelib::IPNet>& allowedIPs,
                                      const std::string& serviceNodePubKey) override;
  corelib::Result<void> ChangePort(const corelib::IPAddr& newServiceIP, int newPort,
                                   const std::string& newPublicKey) override;
  corelib::Result<void> CreateVDev() override;
  corelib::Result<void> DestroyVDev() override;
  HandShake GetPeerHandShake() override;
  Traffic GetTraffic() override;
  std::string GetTunDevName() override { return Device.Name; }
  std::string GetVDevName() override { return Device.Name; }

  // When AddAllowedIPs last set the peer; the zero time point before.
  std::chrono::system_clock::time_point LastCheckTime() const;
  // Whether CreateVDev fell back to the userspace implementation.
  bool Userspace() const { return userspace_; }

  // The device record; its name is the link's (kelm_client).
  utils::wgctrl::Device Device;
  corelib::IPAddr VirIP;
  int SegmentMask = 0;
  corelib::IPAddr Endpoint;
  int Endport = 0;
  std::vector<corelib::IPNet> AllowedIPs;

 private:
  friend corelib::Result<std::unique_ptr<WGTunnel>> InitWireguard(const structs::ProviderWireGuardConfig& conf);
  WGTunnel() = default;
  utils::wgctrl::Config deviceConfig() const;
  utils::wgctrl::PeerConfig peerConfig(const utils::wgctrl::Key& key) const;

  // Written by AddAllowedIPs while the peer monitor reads it.
  std::atomic<std::chrono::system_clock::rep> lastCheckTime_{0};
  bool userspace_ = false;
};

// Clears a left-over kelm_client link and builds the device record; nothing
// else is made on the machine. A configuration without the client's overlay
// address or the service node's address is refused.
corelib::Result<std::unique_ptr<WGTunnel>> InitWireguard(const structs::ProviderWireGuardConfig& conf);

}  // namespace client::daemon::provider::vdev
