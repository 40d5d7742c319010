/*
 * Builds the status answer and the network and space lists of the control interface. The status is
 * decided in steps: no manager address, then no user name, then whether the tunnel is up. Each
 * early return leaves the later fields unset, so a client sees only what applies to its state. A
 * signed-in answer also carries the networks that have nodes available.
 */
#include "client/daemon/api/convert_status.h"

namespace client::daemon::api {

std::vector<cli::NetworkServiceNode_Info> toProtoNetworkList(
    const std::vector<mgr::Network_Info>& networks,
    const std::vector<std::vector<mgr::ServiceNode_Info>>& serviceNodes) {
  std::vector<cli::NetworkServiceNode_Info> out;
  // One index serves both lists, so a skipped network doesn't shift the pairing: if the first
  // network has no available nodes, the second still gets `serviceNodes[1]`.
  for (size_t i = 0; i < networks.size(); ++i) {
    const mgr::Network_Info& n = networks[i];
    // The manager's count decides here, not the length of the node list, so an entry may have a
    // count above zero and no nodes.
    if (n.available_node_count() == 0) continue;
    cli::NetworkServiceNode_Info entry;
    auto* net = entry.mutable_network();
    net->set_id(n.id());
    net->set_name(n.name());
    net->set_encryption_algo(n.encryption());
    net->set_encryption_protocol(n.tunnel_type());
    for (const auto& cidr : n.proxy_cidrs()) net->add_routed_networks(cidr);
    net->set_available_node_count(n.available_node_count());
    // A shorter node list than network list gives the rest no nodes.
    if (i < serviceNodes.size()) {
      for (const auto& sn : serviceNodes[i]) {
        auto* node = entry.add_service_nodes();
        node->set_id(sn.id());
        node->set_name(sn.name());
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

cli::InfoRes infoToProtoInfo(std::string_view version, const server::InfoResult& info) {
  cli::InfoRes out;
  out.set_version(std::string(version));
  if (info.managerAddr.empty()) {
    out.set_status(cli::InfoRes::STATUS_SELECT_MANAGER);
    return out;
  }
  // Set before the sign-in check, so that a signed-out client also learns which manager it is
  // using.
  out.set_manager_addr(info.managerAddr);
  out.set_manager_tls(info.managerTls);
  out.set_subscription_enabled(info.subscriptionEnabled);
  if (info.username.empty()) {
    out.set_status(cli::InfoRes::STATUS_LOGGED_OUT);
    return out;
  }
  out.set_status(info.tunnelConnected ? cli::InfoRes::STATUS_CONNECTED : cli::InfoRes::STATUS_DISCONNECTED);
  out.set_username(info.username);
  out.set_selected_network_name(info.networkName);
  out.set_selected_service_node_name(info.serviceName);
  out.set_auto_selected(info.autoSelected);
  for (auto& e : toProtoNetworkList(info.availableNetworks, info.availableServiceNodes)) {
    *out.add_available_networks_and_service_nodes() = std::move(e);
  }
  return out;
}

cli::Space_List toProtoSpaces(const std::vector<mgr::Space_Summary>& spaces) {
  cli::Space_List out;
  for (const auto& s : spaces) {
    auto* e = out.add_spaces();
    e->set_space_id(s.space_id());
    e->set_space_name(s.space_name());
    e->set_type(s.type());
    e->set_num_users(s.num_users());
    e->set_num_networks(s.num_networks());
    e->set_is_system(s.is_system());
  }
  return out;
}

}  // namespace client::daemon::api
