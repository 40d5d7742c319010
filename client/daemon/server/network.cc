// The networks of the signed-in user with their service nodes, and the
// selection of a network and a service node by name.
#include "client/daemon/server/server.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"

namespace client::daemon::server {

using corelib::log::R;

corelib::Result<std::vector<mgr::ServiceNode_Info>> Server::getServiceNodesUnderNetwork(const std::string& networkID) {
  KELM_ASSERT_HELD(mu_);
  // A call of its own, so every network's request has its own deadline.
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  if (!authInfo_) return corelib::Fail(corelib::Err(kNotLoggedIn));
  mgr::Network_Id id;
  id.set_id(networkID);
  auto nodes = callManager(*call, &ManagerStub::ClientListServiceNodes, id);
  if (!nodes.has_value()) return corelib::Fail(nodes.error());
  return std::vector<mgr::ServiceNode_Info>(nodes->service_nodes().begin(), nodes->service_nodes().end());
}

corelib::Result<NetworkListing> Server::listNetworkAndServiceNodes() {
  KELM_ASSERT_HELD(mu_);
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  if (!authInfo_) return corelib::Fail(corelib::Err(kNotLoggedIn));
  auto nets = callManager(*call, &ManagerStub::ClientListNetworks, mgr::Empty());
  if (!nets.has_value()) return corelib::Fail(nets.error());
  NetworkListing out;
  out.networks.assign(nets->network().begin(), nets->network().end());
  for (const auto& n : out.networks) {
    auto nodes = getServiceNodesUnderNetwork(n.id());
    if (!nodes.has_value()) return corelib::Fail(nodes.error());
    out.serviceNodes.push_back(std::move(*nodes));
  }
  return out;
}

corelib::Result<NetworkListing> Server::ListNetworkAndServiceNodes() {
  std::lock_guard lock(mu_);
  return listNetworkAndServiceNodes();
}

void Server::saveSelectionHistory() {
  KELM_ASSERT_HELD(mu_);
  if (auto r = UpdateManagerHistory(); !r.has_value()) R.Warnf("Failed to save manager history: {}", r.error());
}

corelib::Result<void> Server::SelectNetwork(const std::string& networkName) {
  std::lock_guard lock(mu_);
  if (networkName == selectedNetworkName_ && !selectedNetworkID_.empty()) return corelib::Ok();
  // Before the lookup: a failing selection still leaves the tunnel down.
  if (tunnelUpLocked()) {
    R.Info("tunnel already connected, disconnecting before switching network...");
    (void)disconnectTunnel();
    disconnectGrpcStream(true);
  }
  if (networkName.empty()) {
    selectedNetworkID_.clear();
    selectedNetworkName_.clear();
    selectedServiceNodeID_.clear();
    selectedServiceNodeName_.clear();
    isAutoSelected_ = true;
    R.Info("deselect network");
    saveSelectionHistory();
    return corelib::Ok();
  }
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  if (!authInfo_) return corelib::Fail(corelib::Err(kNotLoggedIn));
  auto nets = callManager(*call, &ManagerStub::ClientListNetworks, mgr::Empty());
  if (!nets.has_value()) return corelib::Fail(nets.error());
  const mgr::Network_Info* found = nullptr;
  for (const auto& n : nets->network()) {
    if (n.name() == networkName) {
      found = &n;
      break;
    }
  }
  if (found == nullptr || found->id().empty()) return corelib::Fail(corelib::Errorf("network {} not found", networkName));
  R.Infof("select network {}({})", corelib::LogText(networkName), corelib::LogText(found->id()));
  selectedNetworkID_ = found->id();
  selectedNetworkName_ = networkName;
  selectedServiceNodeID_.clear();
  selectedServiceNodeName_.clear();
  isAutoSelected_ = true;
  saveSelectionHistory();
  return corelib::Ok();
}

corelib::Result<void> Server::SelectServiceNode(const std::string& serviceNodeName) {
  std::lock_guard lock(mu_);
  if (serviceNodeName == selectedServiceNodeName_ && (serviceNodeName.empty() || !selectedServiceNodeID_.empty())) {
    return corelib::Ok();
  }
  if (selectedNetworkID_.empty()) {
    return corelib::Fail(corelib::Err("no network selected, please select a network first"));
  }
  if (tunnelUpLocked()) {
    R.Info("tunnel already connected, disconnecting before switching network...");
    (void)disconnectTunnel();
    disconnectGrpcStream(true);
  }
  if (serviceNodeName.empty()) {
    selectedServiceNodeID_.clear();
    selectedServiceNodeName_.clear();
    isAutoSelected_ = true;
    R.Info("select service node (auto)");
  } else {
    auto nodes = getServiceNodesUnderNetwork(selectedNetworkID_);
    if (!nodes.has_value()) return corelib::Fail(nodes.error());
    const mgr::ServiceNode_Info* found = nullptr;
    for (const auto& n : *nodes) {
      if (n.name() == serviceNodeName) {
        found = &n;
        break;
      }
    }
    if (found == nullptr || found->id().empty()) {
      return corelib::Fail(corelib::Errorf("service node {} not found", serviceNodeName));
    }
    isAutoSelected_ = false;
    selectedServiceNodeID_ = found->id();
    selectedServiceNodeName_ = serviceNodeName;
    R.Infof("select service node {}({})", corelib::LogText(serviceNodeName), corelib::LogText(found->id()));
  }
  saveSelectionHistory();
  return corelib::Ok();
}

}  // namespace client::daemon::server
