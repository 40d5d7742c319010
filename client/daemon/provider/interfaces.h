// The two roles through which the daemon core drives a tunnel: the virtual
// device and the host routing that sends traffic into it.
//
// Calling order every implementation accepts: CreateVDev; GetVDevName and
// GetTunDevName; AddAllowedIPs (gateway, segment, routed networks, in that
// order); CreateRouteSystem; later ChangePort then AddAllowedIPs again when the
// node changes; at the end DeleteRouteSystem then DestroyVDev. DestroyVDev is
// also called after any failure from CreateVDev on, so it must cope with a
// half-built device.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/daemon/structs/structs.h"
#include "corelib/base/err.h"
#include "corelib/base/ip.h"

namespace client::daemon::provider {

// When the peer was last known alive. With an error the time is still set
// (the current time for WireGuard, the zero time before an SSH connection).
struct HandShake {
  std::chrono::system_clock::time_point time;
  std::optional<corelib::Err> err;
};

// Bytes sent and received through the tunnel.
struct Traffic {
  int64_t transmit = 0;
  int64_t receive = 0;
  std::optional<corelib::Err> err;
};

class VDev {
 public:
  virtual ~VDev() = default;
  virtual corelib::Result<void> AddAllowedIPs(const std::vector<corelib::IPNet>& allowedIPs,
                                              const std::string& serviceNodePubKey) = 0;
  virtual corelib::Result<void> ChangePort(const corelib::IPAddr& newServiceIP, int newPort,
                                           const std::string& newPublicKey) = 0;
  virtual corelib::Result<void> CreateVDev() = 0;
  virtual corelib::Result<void> DestroyVDev() = 0;
  virtual HandShake GetPeerHandShake() = 0;
  virtual Traffic GetTraffic() = 0;
  virtual std::string GetTunDevName() = 0;
  virtual std::string GetVDevName() = 0;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual corelib::Result<void> AddManagerIP(const std::optional<corelib::IPAddr>& managerIP) = 0;
  virtual corelib::Result<void> CreateRouteSystem(
      const std::optional<corelib::IPAddr>& managerIP,
      const std::optional<corelib::IPAddr>& serviceNodeIP,
      const std::vector<structs::KelmRouter>& proxyNets,
      const std::vector<structs::KelmRouter>& gateWayNets, const std::string& segment) = 0;
  virtual corelib::Result<void> DeleteRouteSystem() = 0;
};

}  // namespace client::daemon::provider
