// The networks of the signed-in user with their service nodes, and the
// selection of a network and a service node by name.
#include <grpcpp/completion_queue.h>

#include <algorithm>
#include <utility>

#include "client/daemon/server/server.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"

namespace client::daemon::server {

using corelib::log::R;

namespace {

// Node lists asked for at once: a hundred networks then take about three
// round trips, and the listing stays below the hundred streams an HTTP/2
// server commonly lets one connection have, so the connection's other calls
// and its control stream do not queue behind it.
constexpr size_t kNodeListsAtOnce = 64;

// One network's node list call within a listing.
struct nodeListCall {
  enum class State { Waiting, Running, Answered, Failed };
  State state = State::Waiting;
  std::optional<ManagerCall> call;  // as prepared when the call started
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<mgr::ServiceNode_List>> rpc;
  mgr::ServiceNode_List resp;
  grpc::Status status;
  std::optional<corelib::Err> prepareErr;  // the call could not be made
};

// A completion queue that is shut down and emptied whichever way the
// listing ends; every call on it has finished by then.
struct nodeListQueue {
  grpc::CompletionQueue cq;
  ~nodeListQueue() {
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }
};

}  // namespace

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
  auto nodes = getServiceNodesOfNetworks(out.networks);
  if (!nodes.has_value()) return corelib::Fail(nodes.error());
  out.serviceNodes = std::move(*nodes);
  return out;
}

corelib::Result<std::vector<std::vector<mgr::ServiceNode_Info>>> Server::getServiceNodesOfNetworks(
    const std::vector<mgr::Network_Info>& networks) {
  KELM_ASSERT_HELD(mu_);
  const size_t n = networks.size();
  // Declared first, so the calls' contexts go before their queue.
  nodeListQueue queue;
  std::vector<nodeListCall> calls(n);
  size_t running = 0;
  // The first network known to have failed: no call after it is started.
  size_t stopAt = n;

  auto start = [&](size_t i) {
    nodeListCall& c = calls[i];
    c = nodeListCall{};
    // Prepared one by one, as getServiceNodesUnderNetwork does: each call
    // has its own deadline, counted from its start.
    auto call = prepareUnaryClient();
    if (!call.has_value() || !authInfo_) {
      c.prepareErr = call.has_value() ? corelib::Err(kNotLoggedIn) : call.error();
      c.state = nodeListCall::State::Failed;
      stopAt = std::min(stopAt, i);
      return;
    }
    c.call = std::move(*call);
    c.ctx = newCallContext(*c.call);
    mgr::Network_Id id;
    id.set_id(networks[i].id());
    c.rpc = c.call->client->PrepareAsyncClientListServiceNodes(c.ctx.get(), id, &queue.cq);
    c.rpc->StartCall();
    c.rpc->Finish(&c.resp, &c.status, &c);
    c.state = nodeListCall::State::Running;
    ++running;
  };
  auto collect = [&] {
    void* tag = nullptr;
    bool ok = false;
    if (!queue.cq.Next(&tag, &ok)) return;
    auto& c = *static_cast<nodeListCall*>(tag);
    c.state = c.status.ok() ? nodeListCall::State::Answered : nodeListCall::State::Failed;
    if (!c.status.ok()) stopAt = std::min(stopAt, static_cast<size_t>(&c - calls.data()));
    --running;
  };

  // Rounds: every list still missing from `from` on is asked for, at most
  // kNodeListsAtOnce at a time, in the networks' order. A round ends once
  // the first list missing in that order has failed: no call after a known
  // failure is started and those running after it are cancelled (one after
  // another, they would not have been made), and that failure goes through
  // the wrapper's mapping like any other call's. Only a refresh of the token
  // with a retry that succeeded lets the listing go on; the next round asks
  // again, with the new token, for every list still missing.
  size_t from = 0;
  while (from < n) {
    for (size_t i = from; i < n; ++i) {
      if (calls[i].state != nodeListCall::State::Answered) calls[i].state = nodeListCall::State::Waiting;
    }
    stopAt = n;
    size_t next = from;
    size_t first = from;  // the first network of the round without its list
    auto advance = [&] {
      while (first < n && calls[first].state == nodeListCall::State::Answered) ++first;
    };
    for (;;) {
      advance();
      if (first == n || calls[first].state == nodeListCall::State::Failed) break;
      while (running < kNodeListsAtOnce && next < stopAt) {
        if (calls[next].state != nodeListCall::State::Answered) start(next);
        ++next;
      }
      advance();
      if (first == n || calls[first].state == nodeListCall::State::Failed) break;
      collect();
    }
    if (running > 0) {
      for (auto& c : calls) {
        if (c.state == nodeListCall::State::Running) c.ctx->TryCancel();
      }
      while (running > 0) collect();
    }
    if (first == n) break;

    nodeListCall& failed = calls[first];
    if (failed.prepareErr.has_value()) return corelib::Fail(*failed.prepareErr);
    mgr::Network_Id id;
    id.set_id(networks[first].id());
    bool firstAttempt = true;
    auto r = invokeUnary(*failed.call, CallKind::Other,
                         [&](grpc::ClientContext& ctx, const std::optional<std::string>& /*token*/) {
                           // The first attempt was the one made side by side.
                           if (std::exchange(firstAttempt, false)) return failed.status;
                           failed.resp.Clear();
                           return failed.call->client->ClientListServiceNodes(&ctx, id, &failed.resp);
                         });
    if (!r.has_value()) return corelib::Fail(r.error());
    failed.state = nodeListCall::State::Answered;
    from = first + 1;
  }

  std::vector<std::vector<mgr::ServiceNode_Info>> out;
  out.reserve(n);
  for (auto& c : calls) out.emplace_back(c.resp.service_nodes().begin(), c.resp.service_nodes().end());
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
