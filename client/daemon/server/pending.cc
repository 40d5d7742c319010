// Interim versions of session, listing and tear-down steps that the manager
// address logic needs before their own files exist. Each one moves to its
// file (network.cc, tunnel.cc) and is deleted here, together with
// this file once it is empty.
#include "client/daemon/server/server.h"
#include "corelib/log/log.h"

namespace client::daemon::server {

using corelib::log::R;

// ---- network.cc ----

corelib::Result<NetworkListing> Server::listNetworkAndServiceNodes() {
  KELM_ASSERT_HELD(mu_);
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  if (!authInfo_) return corelib::Fail(corelib::Err("not logged in yet"));
  auto nets = callManager(*call, &ManagerStub::ClientListNetworks, mgr::Empty());
  if (!nets.has_value()) return corelib::Fail(nets.error());
  NetworkListing out;
  for (const auto& n : nets->network()) {
    auto c = prepareUnaryClient();
    if (!c.has_value()) return corelib::Fail(c.error());
    if (!authInfo_) return corelib::Fail(corelib::Err("not logged in yet"));
    mgr::Network_Id id;
    id.set_id(n.id());
    auto nodes = callManager(*c, &ManagerStub::ClientListServiceNodes, id);
    if (!nodes.has_value()) return corelib::Fail(nodes.error());
    out.networks.push_back(n);
    out.serviceNodes.emplace_back(nodes->service_nodes().begin(), nodes->service_nodes().end());
  }
  return out;
}

// ---- tunnel.cc ----

corelib::Result<void> Server::disconnectTunnel() {
  KELM_ASSERT_HELD(mu_);
  closeReconnectLoopLocked();
  closeGrpcOnlyReconnectLoopLocked();
  disconnectGrpcStream(true);
  disconnectReason_.clear();
  return corelib::Ok();
}

}  // namespace client::daemon::server
