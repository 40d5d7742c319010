// The manager's online configuration as the daemon keeps it for the live
// tunnel. Only the daemon core includes this header: it is the one place
// where the manager's record meets the plain NetworkConfig.
#pragma once

#include "client/daemon/structs/structs.h"
#include "proto/manager/client/message.pb.h"

namespace client::daemon::structs {

// The node and network ids, the name spaces and the SSH host key are not
// kept: nothing reads them after the connect.
inline NetworkConfig ToNetworkConfig(const ::manager::v25::client::Connection_Stream_OnlineConfig& cfg) {
  NetworkConfig out;
  out.ServiceEndpoint = cfg.service_endpoint();
  out.Encryption = cfg.encryption();
  out.TunnelProvider = cfg.tunnel_provider();
  out.ProxyCidrs.assign(cfg.proxy_cidrs().begin(), cfg.proxy_cidrs().end());
  out.Segment = cfg.segment();
  out.Dns.assign(cfg.dns().begin(), cfg.dns().end());
  if (cfg.has_wireguard()) {
    out.Wireguard = NetworkConfigWireGuard{cfg.wireguard().service_public_key(), cfg.wireguard().service_virtual_ip(),
                                           cfg.wireguard().client_virtual_ip()};
  }
  if (cfg.has_ssh()) {
    out.SSH = NetworkConfigSSH{cfg.ssh().service_virtual_ip(), cfg.ssh().client_virtual_ip()};
  }
  out.ProbePort = cfg.probe_port();
  return out;
}

}  // namespace client::daemon::structs
