/*
 * Turns a provider description into one object that drives both a tunnel device and the host
 * routing. CreateProvider picks the device by protocol name, pairs it with a router and wraps the
 * two; from then on each call goes straight to one half, and its result comes back unchanged. The
 * wrapper keeps no progress state and enforces no order, so the calling order set by the
 * interfaces is the caller's duty.
 */
#include "client/daemon/provider/provider.h"

#include "client/daemon/provider/router/router.h"
#include "client/daemon/provider/vdev/ssh_tunnel.h"
#include "client/daemon/provider/vdev/wg_tunnel.h"

namespace client::daemon::provider {

using corelib::Fail;
using corelib::Result;

// Inside the class, VDev and Router name the members, so the interface types need the provider::
// prefix. Both pointers must be non-null, because the forwarding methods dereference them without
// a check.
CTunnelProvider::CTunnelProvider(std::shared_ptr<provider::VDev> vdev, std::shared_ptr<provider::Router> router,
                                 std::string tunnelProvider, std::string encryption)
    : VDev(std::move(vdev)),
      Router(std::move(router)),
      TunnelProvider(std::move(tunnelProvider)),
      Encryption(std::move(encryption)) {}

Result<void> CTunnelProvider::AddAllowedIPs(const std::vector<corelib::IPNet>& allowedIPs,
                                            const std::string& serviceNodePubKey) {
  return VDev->AddAllowedIPs(allowedIPs, serviceNodePubKey);
}
Result<void> CTunnelProvider::ChangePort(const corelib::IPAddr& newServiceIP, int newPort,
                                         const std::string& newPublicKey) {
  // Only the device learns of the new node; the router is not called here.
  return VDev->ChangePort(newServiceIP, newPort, newPublicKey);
}
Result<void> CTunnelProvider::CreateVDev() { return VDev->CreateVDev(); }
Result<void> CTunnelProvider::DestroyVDev() { return VDev->DestroyVDev(); }
HandShake CTunnelProvider::GetPeerHandShake() { return VDev->GetPeerHandShake(); }
Traffic CTunnelProvider::GetTraffic() { return VDev->GetTraffic(); }
std::string CTunnelProvider::GetTunDevName() { return VDev->GetTunDevName(); }
std::string CTunnelProvider::GetVDevName() { return VDev->GetVDevName(); }

Result<void> CTunnelProvider::AddManagerIP(const std::optional<corelib::IPAddr>& managerIP) {
  return Router->AddManagerIP(managerIP);
}
Result<void> CTunnelProvider::CreateRouteSystem(const std::optional<corelib::IPAddr>& managerIP,
                                                const std::optional<corelib::IPAddr>& serviceNodeIP,
                                                const std::vector<structs::KelmRouter>& proxyNets,
                                                const std::vector<structs::KelmRouter>& gateWayNets,
                                                const std::string& segment) {
  return Router->CreateRouteSystem(managerIP, serviceNodeIP, proxyNets, gateWayNets, segment);
}
// Leaves the device in place; DestroyVDev is a separate call.
Result<void> CTunnelProvider::DeleteRouteSystem() { return Router->DeleteRouteSystem(); }

// The match is exact and case-sensitive: "ssh" needs SSHConfig and "wireguard" needs
// WireGuardConfig, while "SSH" falls through to the unsupported error. CreateVDev is not called
// here.
Result<std::shared_ptr<provider::VDev>> CreateProviderVDev(const structs::Provider& pvd) {
  if (pvd.TunnelProvider == "ssh") {
    if (!pvd.SSHConfig.has_value()) return Fail(corelib::Err("create vDev failed, the provider has no ssh config"));
    auto t = vdev::InitSSHTunnel(*pvd.SSHConfig);
    if (!t.has_value()) return Fail(t.error());
    // The move hands the concrete tunnel over to the interface pointer.
    return std::shared_ptr<provider::VDev>(std::move(*t));
  }
  if (pvd.TunnelProvider == "wireguard") {
    if (!pvd.WireGuardConfig.has_value()) {
      return Fail(corelib::Err("create vDev failed, the provider has no wireguard config"));
    }
    auto t = vdev::InitWireguard(*pvd.WireGuardConfig);
    if (!t.has_value()) return Fail(t.error());
    return std::shared_ptr<provider::VDev>(std::move(*t));
  }
  return Fail(corelib::Errorf("create vDev failed, not support tunnel proto: {}", pvd.TunnelProvider));
}

// The device comes first, so a bad description returns its error before a router is made.
Result<CTunnelProvider> CreateProvider(const structs::Provider& pvd) {
  auto dev = CreateProviderVDev(pvd);
  if (!dev.has_value()) return Fail(dev.error());
  std::shared_ptr<provider::Router> router = router::InitNetLink();
  // TunnelProvider can only be "ssh" or "wireguard" by now, as other names have already failed.
  return CTunnelProvider(std::move(*dev), std::move(router), pvd.TunnelProvider, pvd.Encryption);
}

}  // namespace client::daemon::provider
