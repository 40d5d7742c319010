/*
 * Flattens the core's statistics into one Stats message. Session and traffic values are copied in
 * every case, while the network and access parts depend on whether their pointers are set. The
 * connection time goes through its own function, which keeps "no tunnel" distinct from a real
 * time.
 */
#include "client/daemon/api/convert_stats.h"

#include "client/daemon/structs/structs.h"

namespace client::daemon::api {

int64_t toProtoConnectedSeconds(std::chrono::system_clock::time_point connected) {
  // The zero time point must be caught first, or it would be sent as 0, a valid Unix time in 1970.
  if (connected == std::chrono::system_clock::time_point{}) return kNotConnectedSeconds;
  // `floor` rounds down even before 1970: -500 ms gives -1, where a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(connected.time_since_epoch()).count();
}

cli::Stats toProtoStats(const server::StatsResult& s) {
  cli::Stats out;
  out.set_tunnel_connected(toProtoConnectedSeconds(s.TunnelConnected));
  out.set_transmit(s.Transmit);
  out.set_receive(s.Receive);
  out.set_has_subscription(s.HasSubscription);
  out.set_subscription_method(s.SubscriptionMethod);
  out.set_subscription_type(s.SubscriptionType);
  out.set_subscription_start(s.SubscriptionStart);
  out.set_subscription_end(s.SubscriptionEnd);
  out.set_reconnecting(s.Reconnecting);
  out.set_grpc_only_reconnecting(s.GrpcOnlyReconnecting);
  out.set_disconnect_reason(s.DisconnectReason);
  if (const auto& conf = s.NetworkConf) {
    out.set_service_endpoint(conf->ServiceEndpoint);
    for (const auto& cidr : conf->ProxyCidrs) out.add_routed_networks(cidr);
    out.set_peer_unhealthy(s.PeerUnhealthy);
    // With both parts set, WireGuard wins; with neither, the addresses stay empty.
    if (conf->Wireguard.has_value()) {
      out.set_service_virtual_ip(conf->Wireguard->ServiceVirtualIp);
      out.set_client_virtual_ip(conf->Wireguard->ClientVirtualIp);
    } else if (conf->SSH.has_value()) {
      out.set_service_virtual_ip(conf->SSH->ServiceVirtualIp);
      out.set_client_virtual_ip(conf->SSH->ClientVirtualIp);
    }
  }
  if (const auto& rule = s.AccessControl) {
    auto* a = out.mutable_access();
    a->set_unlimited(rule->Unlimited);
    a->set_repeat(rule->Repeat);
    a->set_time_num(rule->TimeNum);
    a->set_time_unit(rule->TimeUnit);
    a->set_traffic_num(rule->TrafficNum);
    a->set_traffic_unit(rule->TrafficUnit);
    a->set_traffic_used(rule->TrafficUsed);
  }
  return out;
}

}  // namespace client::daemon::api
