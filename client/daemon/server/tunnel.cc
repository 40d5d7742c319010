// The tunnel of Server: the connect request with the manager's first control
// message, building the provider, device, routes and DNS from the online
// configuration, moving a live tunnel to a new endpoint, and tear-down.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <stop_token>

#include "client/daemon/config/config.h"
#include "client/daemon/provider/provider.h"
#include "client/daemon/server/control_stream.h"
#include "client/daemon/server/server.h"
#include "client/daemon/server/tunnel_util.h"
#include "client/daemon/structs/network_config.h"
#include "client/daemon/utils/address.h"
#include "client/daemon/utils/route.h"
#include "client/utils/errors.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"
#include "utils/address.h"
#include "utils/dns/dns.h"

namespace client::daemon::server {

using corelib::log::R;
using namespace std::chrono_literals;

namespace {

using ControlStream = ManagerStream<mgr::Connection_Stream>;
using OnlineConfig = mgr::Connection_Stream_OnlineConfig;

// The overlay addresses of a configuration, from the part its kind sent:
// the node's (the gateway) and this device's.
struct OverlayAddrs {
  std::string service;
  std::string client;
};

OverlayAddrs overlayAddrs(const OnlineConfig& cfg) {
  if (cfg.has_wireguard()) return {cfg.wireguard().service_virtual_ip(), cfg.wireguard().client_virtual_ip()};
  if (cfg.has_ssh()) return {cfg.ssh().service_virtual_ip(), cfg.ssh().client_virtual_ip()};
  return {};
}

corelib::Err sameHostRefusal(const std::string& reason) {
  return corelib::Errorf(
      "refusing proxy tunnel to a service node on this host ({}); run the client and the exit service node on "
      "different hosts, or cascade through a remote node",
      reason);
}

// A configuration whose own overlay addresses are the manager's or the
// node's would route them into the tunnel (or make them local), a client
// address outside the segment gives the device a prefix route nobody
// checked, and a client address equal to the gateway's or an endpoint no
// single peer has gives a tunnel that carries nothing: refused before
// anything is made.
std::optional<corelib::Err> ownAddressRefusal(const OnlineConfig& cfg, const std::optional<corelib::IPAddr>& manager,
                                              const corelib::IPAddr& node) {
  const auto [svip, cvip] = overlayAddrs(cfg);
  const std::pair<const char*, const std::string*> own[] = {{"service_virtual_ip", &svip}, {"client_virtual_ip", &cvip}};
  for (const auto& [field, text] : own) {
    auto ip = corelib::IPAddr::Parse(*text);
    if (!ip.has_value()) continue;
    for (const auto& [who, addr] : {std::pair{"manager", manager}, std::pair{"service node", std::optional(node)}}) {
      if (addr.has_value() && *addr == *ip) {
        return corelib::Errorf("refusing the network configuration: its {} {} is the {}'s own address", field,
                               ip->String(), who);
      }
    }
  }
  // The device would take the gateway's address as its own: nothing could
  // be routed to the node.
  if (auto gw = corelib::IPAddr::Parse(svip); gw.has_value() && gw == corelib::IPAddr::Parse(cvip)) {
    return corelib::Errorf("refusing the network configuration: its client_virtual_ip {} is its service_virtual_ip",
                           gw->String());
  }
  // No handshake can come back from a broadcast or multicast endpoint.
  static const corelib::IPNet kMulticast4 = *corelib::IPNet::ParseCIDR("224.0.0.0/4");
  static const corelib::IPNet kMulticast6 = *corelib::IPNet::ParseCIDR("ff00::/8");
  static const corelib::IPAddr kBroadcast = corelib::IPAddr::FromV4(0xffffffff);
  if (node == kBroadcast || kMulticast4.Contains(node) || kMulticast6.Contains(node)) {
    return corelib::Errorf("refusing the network configuration: its service_endpoint {} is a {} address",
                           corelib::LogText(cfg.service_endpoint()), node == kBroadcast ? "broadcast" : "multicast");
  }
  auto client = corelib::IPAddr::Parse(cvip);
  auto segment = corelib::IPNet::ParseCIDR(cfg.segment());
  if (client.has_value() && segment.has_value() && !segment->Contains(*client)) {
    return corelib::Errorf(
        "refusing the network configuration: its client_virtual_ip {} is not inside the network segment {} it was "
        "sent with",
        client->String(), segment->String());
  }
  return std::nullopt;
}

struct Routes {
  std::vector<structs::KelmRouter> gateway;
  std::vector<structs::KelmRouter> proxy;
  std::vector<corelib::IPNet> allowed;
};

// The tunnel's routes for a configuration: the gateway through the device
// `vdev`, the routed networks through `tunDev`, and the networks the peer
// may send from (gateway, segment, routed networks).
corelib::Result<Routes> tunnelRoutes(const OnlineConfig& cfg, const std::string& vdev, const std::string& tunDev) {
  auto overlay = client::daemon::utils::OverlayGatewayAndSegment(overlayAddrs(cfg).service, cfg.segment());
  if (!overlay.has_value()) return corelib::Fail(corelib::Wrap(overlay.error(), "derive overlay addresses"));
  Routes routes;
  routes.gateway.push_back({overlay->gateway, vdev});
  routes.allowed = {overlay->gateway, overlay->segment};
  const std::vector<std::string> proxyCidrs(cfg.proxy_cidrs().begin(), cfg.proxy_cidrs().end());
  auto proxyNets = client::daemon::utils::FormatProxyNetworks(proxyCidrs);
  if (!proxyNets.has_value()) return corelib::Fail(corelib::Wrap(proxyNets.error(), "format proxy networks"));
  for (const auto& n : *proxyNets) {
    routes.proxy.push_back({n, tunDev});
    routes.allowed.push_back(n);
  }
  return routes;
}

}  // namespace

corelib::Result<void> Server::ConnectTunnel() {
  {
    std::lock_guard lock(mu_);
    reconnectSuppressed_.store(0);
    ++userTunnelRequests_;
    if (auto r = connectTunnelLocked(false); !r.has_value()) return r;
  }
  // Outside the lock: the monitors the connect just started need it.
  releaseCodePages();
  return corelib::Ok();
}

corelib::Result<void> Server::DisconnectTunnel() {
  std::lock_guard lock(mu_);
  return disconnectTunnel();
}

void Server::cancelStreamAndWaitLocked() {
  KELM_ASSERT_HELD(mu_);
  if (!streamCancel_) return;
  std::function<void()> cancel = std::move(streamCancel_);
  streamCancel_ = nullptr;
  cancel();
  if (!streamWg_.WaitFor(5s)) {
    R.Warn("the control stream's task did not end within 5s after the cancel; cleaning up the tunnel anyway");
  }
}

corelib::Result<void> Server::connectTunnelLocked(bool fromReconnect) {
  KELM_ASSERT_HELD(mu_);
  if (fromReconnect && reconnectSuppressed_.load() != 0) return corelib::Fail(corelib::Err("reconnect suppressed"));
  if (selectedNetworkID_.empty()) {
    return corelib::Fail(corelib::Err("no network selected, please select a network first"));
  }
  proactive_ = false;
  if (tunnelUpLocked()) {
    R.Info("tunnel already connected, disconnecting before establishing a new connection...");
    if (fromReconnect) {
      proactive_ = true;
      cancelStreamAndWaitLocked();
      clearTunnel();
    } else {
      (void)disconnectTunnel();
      disconnectGrpcStream(false);
    }
    proactive_ = false;
    reconnectSuppressed_.store(0);
  }

  auto call = prepareStreamClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  if (!authInfo_) return corelib::Fail(corelib::Err("not logged in yet"));

  R.Info("connecting tunnel...");
  // The first message is awaited at most one call time-out, in real time
  // like the deadlines of the other manager calls.
  const auto firstTimeout = client::daemon::config::GetGrpcTimeout();
  TunnelOpening opening = openTunnelStreamLocked(*call, Clock::Real(), firstTimeout);
  switch (opening.outcome) {
    case TunnelOpening::Connect: break;
    case TunnelOpening::TimedOut: {
      auto err = corelib::Errorf("no control message from the manager within {}s", firstTimeout.count());
      R.Errorf("receive first message from stream failed: {}", err);
      return corelib::Fail(err);
    }
    case TunnelOpening::Failed: {
      const corelib::Err& err = *opening.err;
      // Failures the call wrapper has already shaped (expired token, second
      // factor, unreachable manager) go back as it gave them.
      if (corelib::Is(err, client::utils::ErrTokenExpired) || corelib::Is(err, client::utils::ErrMfaNeeded)) {
        return corelib::Fail(err);
      }
      if (auto rejected = managerRejection(err)) {
        R.Warnf("server rejected connection (code={}): {}", grpcCodeName(rejected->code),
                corelib::LogText(rejected->reason));
        disconnectReason_ = rejected->reason;
        if (fromReconnect) return corelib::Fail(errDisconnectedByServer);
        return corelib::Fail(corelib::Errorf("server rejected connection: {}", rejected->reason));
      }
      R.Errorf("receive first message from stream failed: {}", corelib::LogText(err.Message()));
      if (corelib::StatusCode(err) == kUnavailable) return corelib::Fail(client::utils::ErrNetworkUnreachable);
      return corelib::Fail(err);
    }
    case TunnelOpening::Ended: {
      corelib::Err err = opening.unreadable
                             ? errUnreadableControlMessage
                             : corelib::Err("the manager ended the control stream before its first message");
      R.Errorf("receive first message from stream failed: {}", err);
      return corelib::Fail(err);
    }
    case TunnelOpening::NoConfig:
      R.Error("wrong manager info: missing online config");
      return corelib::Fail(corelib::Err("wrong manager info: missing online config"));
    case TunnelOpening::Disconnect:
      R.Warnf("connection refused by server (message_code={}): {}", opening.messageCode, opening.reason);
      disconnectReason_ = opening.reason;
      if (fromReconnect) return corelib::Fail(errDisconnectedByServer);
      return corelib::Fail(corelib::Errorf("connection refused by server: {}", opening.reason));
    case TunnelOpening::Unexpected:
      R.Warnf("unexpected action {} from server on connect: {}", opening.action, opening.reason);
      return corelib::Fail(corelib::Errorf("connection refused by server: {}", opening.reason));
  }

  std::shared_ptr<ControlStream> stream = std::move(opening.stream);
  const OnlineConfig& cfg = stream->first->online_config();
  if (auto r = establishTunnel(cfg); !r.has_value()) {
    clearTunnel();
    AbandonStream(stream);
    return r;
  }
  networkConf_ = std::make_shared<structs::NetworkConfig>(structs::ToNetworkConfig(cfg));
  tunnelConnected_ = clock_->Now();
  isAutoSelected_ = isAutoSelected_ || selectedServiceNodeID_.empty() || selectedServiceNodeName_.empty();
  disconnectReason_.clear();
  startGrpcStreamLocked(std::move(stream));
  R.Info("tunnel connected");
  return corelib::Ok();
}

corelib::Result<::utils::AddressPort> Server::checkOnlineConfig(const OnlineConfig& cfg,
                                                               const std::optional<corelib::IPAddr>& managerIP) {
  auto node = ::utils::ParseAddress(cfg.service_endpoint());
  if (!node.has_value()) return corelib::Fail(node.error());
  if (!cfg.proxy_cidrs().empty()) {
    SameHostVerdict v = detectSameHostServiceNode(cfg, node->ip.String(), node->port);
    if (v.hit) return corelib::Fail(sameHostRefusal(v.reason));
  }
  if (auto refused = ownAddressRefusal(cfg, managerIP, node->ip)) return corelib::Fail(*refused);
  return node;
}

corelib::Result<structs::Provider> Server::providerRecord(const OnlineConfig& cfg,
                                                          const ::utils::AddressPort& node) const {
  structs::Provider pvd;
  pvd.TunnelProvider = cfg.tunnel_provider();
  pvd.Encryption = cfg.encryption();
  if (cfg.has_wireguard()) {
    auto mask = client::daemon::utils::SegmentPrefixLen(cfg.segment());
    if (!mask.has_value()) {
      R.Errorf("network segment for the overlay address: {}", corelib::LogText(mask.error().Message()));
      return corelib::Fail(corelib::Wrap(mask.error(), "network segment"));
    }
    structs::ProviderWireGuardConfig wg;
    wg.ServiceNodePublicIP = node.ip;
    wg.ServiceNodePort = node.port;
    wg.ClientVirtualIP = corelib::IPAddr::Parse(cfg.wireguard().client_virtual_ip());
    wg.SegmentMask = *mask;
    wg.ClientPublicKey = wgPublicKey_;
    wg.ClientPrivateKey = wgPrivateKey_;
    pvd.WireGuardConfig = wg;
  } else if (cfg.has_ssh()) {
    structs::ProviderSSHConfig ssh;
    ssh.ServiceNodePublicIP = node.ip;
    ssh.ServiceNodePort = node.port;
    ssh.ClientVirtualIP = corelib::IPAddr::Parse(cfg.ssh().client_virtual_ip());
    ssh.ClientPrivateKey = sshPrivateKey_;
    ssh.ServiceNodePublicKey = cfg.ssh().service_public_key();
    pvd.SSHConfig = ssh;
  }
  return pvd;
}

corelib::Result<void> Server::establishTunnel(const OnlineConfig& onlineCfg) {
  KELM_ASSERT_HELD(mu_);
  // The manager address keeps an IPv6 host in brackets.
  auto managerAddr = client::daemon::utils::ParseManagerAddress(managerAddr_);
  if (!managerAddr.has_value()) return corelib::Fail(managerAddr.error());
  auto node = checkOnlineConfig(onlineCfg, managerAddr->ip);
  if (!node.has_value()) {
    R.Error(node.error().Message());
    return corelib::Fail(node.error());
  }
  auto pvd = providerRecord(onlineCfg, *node);
  if (!pvd.has_value()) return corelib::Fail(pvd.error());

  R.Infof("establishTunnel: protocol: {}", corelib::LogText(onlineCfg.tunnel_provider()));
  // A record without the part its kind names fails here, before any device.
  auto created = provider::CreateProvider(*pvd);
  if (!created.has_value()) return corelib::Fail(corelib::Errorf("create provider failed, err: {}", created.error()));
  auto p = std::make_shared<provider::CTunnelProvider>(std::move(*created));
  // Recorded before the device exists, so a crash while it is being made
  // (its link and helper process already there) leaves nothing after the
  // next start. Both names are usually the same and recorded once.
  (void)client::daemon::config::AddIFace(p->GetVDevName());
  (void)client::daemon::config::AddIFace(p->GetTunDevName());
  if (auto r = p->CreateVDev(); !r.has_value()) {
    R.Errorf("create virtual device failed: {}", r.error());
    // No device was made: nothing is left for the record to announce, and
    // clearTunnel (which drops it otherwise) has no provider to act on.
    if (p->DestroyVDev().has_value()) {
      (void)client::daemon::config::DelIFace(p->GetVDevName());
      (void)client::daemon::config::DelIFace(p->GetTunDevName());
    }
    return corelib::Fail(corelib::Wrap(r.error(), "create virtual device"));
  }
  provider_ = p;

  auto fail = [&](const corelib::Err& err) -> corelib::Result<void> {
    (void)p->DestroyVDev();
    return corelib::Fail(err);
  };

  auto built = tunnelRoutes(onlineCfg, p->GetVDevName(), p->GetTunDevName());
  if (!built.has_value()) {
    R.Errorf("tunnel routes from the overlay address {}, segment {} and routed networks [{}]: {}",
             corelib::LogText(overlayAddrs(onlineCfg).service), corelib::LogText(onlineCfg.segment()),
             corelib::LogText(fmt::format("{}", fmt::join(onlineCfg.proxy_cidrs(), " "))),
             corelib::LogText(built.error().Message()));
    return fail(built.error());
  }
  const Routes& routes = *built;
  const std::string peerKey =
      onlineCfg.tunnel_provider() == "wireguard" ? onlineCfg.wireguard().service_public_key() : std::string();
  if (auto r = p->AddAllowedIPs(routes.allowed, peerKey); !r.has_value()) {
    std::vector<std::string> texts;
    for (const auto& n : routes.allowed) texts.push_back(n.String());
    R.Errorf("add allowedIPs [{}] failed: {}", corelib::LogText(fmt::format("{}", fmt::join(texts, " "))),
             corelib::LogText(r.error().Message()));
    return fail(corelib::Wrap(r.error(), "add allowed IPs"));
  }

  if (auto r = p->CreateRouteSystem(managerAddr->ip, node->ip, routes.proxy, routes.gateway, onlineCfg.segment());
      !r.has_value()) {
    R.Errorf("create route system failed: {}", r.error());
    return fail(corelib::Wrap(r.error(), "create route system"));
  }

  // A DNS failure never fails the connect: the tunnel still carries routed
  // traffic, and the DNS monitor keeps trying.
  applyTunnelDNS(onlineCfg);
  startPeerMonitor();
  startPortHealthMonitor();
  R.Info("establish tunnel successfully");
  return corelib::Ok();
}

void Server::applyTunnelDNS(const OnlineConfig& onlineCfg) {
  KELM_ASSERT_HELD(mu_);
  dnsEnabled_ = false;
  if (onlineCfg.dns().empty()) return;
  auto cfg = std::make_shared<::utils::dns::Configurator>(::utils::dns::NewDNSConfigurator(
      std::string(client::daemon::config::tunnelInterfaceName), 0, {onlineCfg.dns().begin(), onlineCfg.dns().end()}));
  dnsEnabled_ = addTunnelDNSLocked(*cfg, onlineCfg);
  dnsConfigurator_ = cfg;
  startMonitorDNS();
}

bool Server::addTunnelDNSLocked(::utils::dns::Configurator& cfg, const OnlineConfig& onlineCfg) {
  KELM_ASSERT_HELD(mu_);
  cfg.SetDNSServers({onlineCfg.dns().begin(), onlineCfg.dns().end()});
  cfg.SetTunnelDomains({onlineCfg.proxy_domains().begin(), onlineCfg.proxy_domains().end()});
  // Recorded before anything is changed, so a crash half-way through
  // still has the next start put the system's DNS back.
  if (auto r = client::daemon::config::SetDNS(cfg.DNSServers); !r.has_value()) {
    R.Warnf("record tunnel dns state for crash recovery: {}", r.error());
  }
  auto out = cfg.AddDNS();
  for (const std::string& n : cfg.TakeNotes()) R.Infof("dns: {}", corelib::LogText(n));
  R.Debugf("Set dns output: {}", corelib::log::Lines{out.has_value() ? *out : std::string()});
  bool enabled = false;
  if (out.has_value()) {
    enabled = true;
    if (auto f = ::utils::dns::FlushCaches(); !f.has_value()) {
      R.Debugf("clientNodeRun: flush dns caches: {}", f.error());
    }
  } else if (corelib::Is(out.error(), ::utils::dns::ErrSplitDNSUnsupported)) {
    R.Errorf(
        "clientNodeRun: network claims {} name space(s) but this device cannot do split dns; names under them "
        "will not resolve through the tunnel: {}",
        onlineCfg.proxy_domains_size(), out.error());
  } else if (corelib::Is(out.error(), ::utils::dns::ErrResolverConflict)) {
    R.Errorf(
        "clientNodeRun: split dns refused by the resolver-conflict guard (§7.2); the tunnel is up for routed "
        "traffic but the network's names do not resolve through it: {}",
        out.error());
  } else {
    R.Warnf("clientNodeRun, but dns failed: {} <<<", out.error());
  }
  if (!cfg.HasApplied()) {
    if (auto r = client::daemon::config::SetDNS({}); !r.has_value()) {
      R.Warnf("clear recorded tunnel dns state: {}", r.error());
    }
  }
  return enabled;
}

void Server::applyOrderDNSLocked(const OnlineConfig& onlineCfg) {
  KELM_ASSERT_HELD(mu_);
  const std::vector<std::string> servers(onlineCfg.dns().begin(), onlineCfg.dns().end());
  const std::vector<std::string> inForce = networkConf_ ? networkConf_->Dns : std::vector<std::string>();
  if (servers == inForce || !tunnelUpLocked()) return;
  R.Infof("the manager changed the network's DNS servers [{}] -> [{}]",
          corelib::LogText(fmt::format("{}", fmt::join(inForce, " "))),
          corelib::LogText(fmt::format("{}", fmt::join(servers, " "))));
  if (servers.empty()) {
    stopMonitorDNS();
    removeTunnelDNSLocked();
    return;
  }
  // The configurator of this tunnel keeps its record and method; a tunnel
  // that had no servers gets its first one as a connect does.
  if (inForce.empty() || !dnsConfigurator_) {
    applyTunnelDNS(onlineCfg);
    return;
  }
  dnsEnabled_ = addTunnelDNSLocked(*dnsConfigurator_, onlineCfg);
}

void Server::removeTunnelDNSLocked() {
  KELM_ASSERT_HELD(mu_);
  if (dnsEnabled_ || (dnsConfigurator_ && dnsConfigurator_->HasApplied())) {
    if (dnsConfigurator_) {
      if (auto r = dnsConfigurator_->RemoveDNS(); !r.has_value()) {
        R.Warnf("remove dns failed: {}", r.error());
      } else if (auto c = client::daemon::config::SetDNS({}); !c.has_value()) {
        R.Warnf("clear recorded tunnel dns state: {}", c.error());
      }
      logDNSNotesLocked();
    }
    if (auto f = ::utils::dns::FlushCaches(); !f.has_value()) R.Debugf("clientNodeStop: flush dns caches: {}", f.error());
    dnsEnabled_ = false;
  }
}

void Server::logDNSNotesLocked() {
  KELM_ASSERT_HELD(mu_);
  if (!dnsConfigurator_) return;
  for (const std::string& n : dnsConfigurator_->TakeNotes()) R.Infof("dns: {}", corelib::LogText(n));
}

void Server::clearTunnel() {
  KELM_ASSERT_HELD(mu_);
  if (!provider_) return;
  R.Info("clear tunnel and route");
  stopMonitorDNS();
  stopPeerMonitor();
  stopPortHealthMonitor();

  removeTunnelDNSLocked();

  if (auto r = provider_->DeleteRouteSystem(); !r.has_value()) {
    R.Errorf("clear route rule failed :{}", r.error());
  } else {
    R.Debug("clear route rule success");
  }
  if (auto r = provider_->DestroyVDev(); !r.has_value()) {
    R.Errorf("shut down tunnel failed :{}", r.error());
  } else {
    R.Debug("shut down tunnel success");
  }
  // Dropped only once the device is gone: a crash before leaves it recorded.
  (void)client::daemon::config::DelIFace(provider_->GetVDevName());
  (void)client::daemon::config::DelIFace(provider_->GetTunDevName());
  provider_.reset();
  tunnelConnected_ = {};
  R.Debug("clientNodeDown <<<");
}

corelib::Result<void> Server::changePort(const OnlineConfig& onlineCfg) {
  KELM_ASSERT_HELD(mu_);
  if (!provider_) return corelib::Fail(corelib::Err("change port failed, err: no tunnel is up"));
  auto node = checkOnlineConfig(onlineCfg, managerIP_);
  if (!node.has_value()) return corelib::Fail(node.error());

  std::string nodeKey;
  if (onlineCfg.has_wireguard()) {
    nodeKey = onlineCfg.wireguard().service_public_key();
  } else if (onlineCfg.has_ssh()) {
    nodeKey = onlineCfg.ssh().service_public_key();
  }
  if (auto r = provider_->ChangePort(node->ip, node->port, nodeKey); !r.has_value()) {
    return corelib::Fail(corelib::Errorf("change port failed, err: {}", r.error()));
  }

  auto built = tunnelRoutes(onlineCfg, provider_->GetVDevName(), provider_->GetTunDevName());
  if (!built.has_value()) return corelib::Fail(built.error());
  const Routes& routes = *built;
  if (auto r = provider_->AddAllowedIPs(routes.allowed, nodeKey); !r.has_value()) {
    return corelib::Fail(corelib::Errorf("update allowedIPs failed: {}", r.error()));
  }
  auto managerAddr = client::daemon::utils::ParseManagerAddress(managerAddr_);
  if (!managerAddr.has_value()) {
    return corelib::Fail(corelib::Errorf("parse manager address failed: {}", managerAddr.error()));
  }
  if (auto r = provider_->DeleteRouteSystem(); !r.has_value()) {
    R.Warnf("delete route system during port change failed: {}", r.error());
  }
  if (auto r = provider_->CreateRouteSystem(managerAddr->ip, node->ip, routes.proxy, routes.gateway,
                                            onlineCfg.segment());
      !r.has_value()) {
    return corelib::Fail(corelib::Errorf("recreate route system failed: {}", r.error()));
  }
  portUnhealthy_ = false;
  resetPortHealthThreshold();
  return corelib::Ok();
}

void Server::endTunnelForLostSessionLocked(const std::string& reason) {
  KELM_ASSERT_HELD(mu_);
  if (authInfo_ || !tunnelUpLocked()) return;
  // Signed out with the tunnel up, every operation would contradict
  // another: the status says signed out, a sign-in is refused for the
  // tunnel, a connect tears it down for nothing. No loop could bring it
  // back without a session either.
  R.Warnf("the manager no longer accepts this device's sign-in ({}): clearing the tunnel; sign in again to connect",
          reason);
  closeReconnectLoopLocked();
  closeGrpcOnlyReconnectLoopLocked();
  // Not waited for: the stream's handler may be the caller, and once
  // cancelled it acts on nothing more.
  disconnectGrpcStream(false);
  clearTunnel();
  disconnectReason_ = reason;
}

Server::ConfigVerdict Server::judgeOnlineConfigLocked(const OnlineConfig& onlineCfg) const {
  KELM_ASSERT_HELD(mu_);
  if (serviceNodeChanged(networkConf_.get(), onlineCfg)) return ConfigVerdict::NodeChanged;
  if (!routedConfigUnchanged(networkConf_.get(), &onlineCfg) || portUnhealthy_ || peerUnhealthy_) {
    return ConfigVerdict::Apply;
  }
  return ConfigVerdict::Unchanged;
}

corelib::Result<void> Server::applyOnlineConfigLocked(const OnlineConfig& onlineCfg) {
  KELM_ASSERT_HELD(mu_);
  if (auto r = changePort(onlineCfg); !r.has_value()) return r;
  // changePort leaves DNS to its caller; this is the one place both the
  // live stream and a reconnected stream apply new servers.
  applyOrderDNSLocked(onlineCfg);
  return corelib::Ok();
}

corelib::Result<void> Server::disconnectTunnel() {
  KELM_ASSERT_HELD(mu_);
  reconnectSuppressed_.store(1);
  ++userTunnelRequests_;
  // The loops end on their own once their stop is closed.
  closeReconnectLoopLocked();
  closeGrpcOnlyReconnectLoopLocked();
  disconnectReason_.clear();
  if (tunnelUpLocked()) {
    R.Info("disconnecting tunnel...");
    proactive_ = true;
    cancelStreamAndWaitLocked();
    clearTunnel();
    R.Info("tunnel disconnected");
  }
  return corelib::Ok();
}

}  // namespace client::daemon::server
