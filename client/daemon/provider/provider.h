// A tunnel on the machine: its virtual device and the host routing that
// sends traffic into it, built from the daemon core's Provider record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/daemon/provider/interfaces.h"
#include "client/daemon/structs/structs.h"
#include "corelib/base/err.h"

namespace client::daemon::provider {

// Every operation forwards unchanged to the device or the router. Copies
// share them, so a copy drives the same tunnel.
class CTunnelProvider final : public provider::VDev, public provider::Router {
 public:
  CTunnelProvider(std::shared_ptr<provider::VDev> vdev, std::shared_ptr<provider::Router> router,
                  std::string tunnelProvider, std::string encryption);

  corelib::Result<void> AddAllowedIPs(const std::vector<corelib::IPNet>& allowedIPs,
                                      const std::string& serviceNodePubKey) override;
  corelib::Result<void> ChangePort(const corelib::IPAddr& newServiceIP, int newPort,
                                   const std::string& newPublicKey) override;
  corelib::Result<void> CreateVDev() override;
  corelib::Result<void> DestroyVDev() override;
  HandShake GetPeerHandShake() override;
  Traffic GetTraffic() override;
  std::string GetTunDevName() override;
  std::string GetVDevName() override;

  corelib::Result<void> AddManagerIP(const std::optional<corelib::IPAddr>& managerIP) override;
  corelib::Result<void> CreateRouteSystem(const std::optional<corelib::IPAddr>& managerIP,
                                          const std::optional<corelib::IPAddr>& serviceNodeIP,
                                          const std::vector<structs::KelmRouter>& proxyNets,
                                          const std::vector<structs::KelmRouter>& gateWayNets,
                                          const std::string& segment) override;
  corelib::Result<void> DeleteRouteSystem() override;

  std::shared_ptr<provider::VDev> VDev;
  std::shared_ptr<provider::Router> Router;
  // Copied from the Provider record; read by nothing.
  std::string TunnelProvider;
  std::string Encryption;
};

// The device of the record's kind: exactly "ssh" or "wireguard".
corelib::Result<std::shared_ptr<provider::VDev>> CreateProviderVDev(const structs::Provider& pvd);

// The device, then always a new policy router.
corelib::Result<CTunnelProvider> CreateProvider(const structs::Provider& pvd);

}  // namespace client::daemon::provider
