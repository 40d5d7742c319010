// The networks of the signed-in user with their service nodes, and the
// selection of a network and a service node by name.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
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
  std::unique_ptr<corelib::rpc::ClientContext> ctx;
  mgr::ServiceNode_List resp;
  corelib::rpc::Status status;
  std::optional<corelib::Err> prepareErr;  // the call could not be made
};

// The node-list calls of one listing, asked side by side; each call's end
// is handed back from the connection's thread. `prepare` makes each call as
// it starts (its own deadline, counted from its start).
class nodeListFanOut {
 public:
  using Prepare = std::function<corelib::Result<ManagerCall>()>;
  nodeListFanOut(const std::vector<mgr::Network_Info>& networks, Prepare prepare)
      : networks_(networks), prepare_(std::move(prepare)), calls_(networks.size()) {
    live_.running.assign(networks.size(), nullptr);
    // The stop of the control call under way cancels the lists in flight;
    // the stop callback sees each context only while its call may run.
    if (const std::stop_token stop = CallScope::Stop(); stop.stop_possible()) {
      onStop_.emplace(stop, [this] {
        std::lock_guard l(live_.m);
        live_.stopped = true;
        for (corelib::rpc::ClientContext* ctx : live_.running) {
          if (ctx != nullptr) ctx->TryCancel();
        }
      });
    }
  }

  // Every call started has ended before its context goes.
  ~nodeListFanOut() {
    onStop_.reset();
    while (running_ > 0) collect();
  }

  // One round: every list still missing from `from` on is asked for, at
  // most kNodeListsAtOnce at a time, in the networks' order, until the first
  // list missing in that order has failed. No call after a known failure is
  // started, and those running after it are cancelled (one after another,
  // they would not have been made). Returns that first network without its
  // list, or the number of networks once every list is there.
  size_t Round(size_t from) {
    const size_t n = calls_.size();
    for (size_t i = from; i < n; ++i) {
      if (calls_[i].state != nodeListCall::State::Answered) calls_[i].state = nodeListCall::State::Waiting;
    }
    stopAt_ = n;
    size_t next = from;
    size_t first = from;  // the first network of the round without its list
    auto settled = [&] {
      while (first < n && calls_[first].state == nodeListCall::State::Answered) ++first;
      return first == n || calls_[first].state == nodeListCall::State::Failed;
    };
    while (!settled()) {
      while (running_ < kNodeListsAtOnce && next < stopAt_) {
        if (calls_[next].state != nodeListCall::State::Answered) start(next);
        ++next;
      }
      if (settled()) break;
      collect();
    }
    if (running_ > 0) {
      for (auto& c : calls_) {
        if (c.state == nodeListCall::State::Running) c.ctx->TryCancel();
      }
      while (running_ > 0) collect();
    }
    return first;
  }

  nodeListCall& Call(size_t i) { return calls_[i]; }

  std::vector<std::vector<mgr::ServiceNode_Info>> Lists() const {
    std::vector<std::vector<mgr::ServiceNode_Info>> out;
    out.reserve(calls_.size());
    for (const auto& c : calls_) out.emplace_back(c.resp.service_nodes().begin(), c.resp.service_nodes().end());
    return out;
  }

 private:
  void start(size_t i) {
    nodeListCall& c = calls_[i];
    {
      std::lock_guard l(live_.m);
      live_.running[i] = nullptr;
    }
    c = nodeListCall{};
    auto call = prepare_();
    if (!call.has_value()) {
      c.prepareErr = call.error();
      c.state = nodeListCall::State::Failed;
      stopAt_ = std::min(stopAt_, i);
      return;
    }
    c.call = std::move(*call);
    c.ctx = Server::newCallContext(*c.call);
    {
      // A context cancelled before its call starts ends that call at once.
      std::lock_guard l(live_.m);
      live_.running[i] = c.ctx.get();
      if (live_.stopped) c.ctx->TryCancel();
    }
    c.state = nodeListCall::State::Running;
    ++running_;
    mgr::Network_Id id;
    id.set_id(networks_[i].id());
    // The end may come on this thread, before the call returns: no lock is
    // held here.
    c.call->client->AsyncClientListServiceNodes(c.ctx.get(), id, &c.resp, [this, i](corelib::rpc::Status st) {
      std::lock_guard l(ends_.m);
      ends_.done.emplace_back(i, std::move(st));
      ends_.cv.notify_all();
    });
  }

  // Waits for the end of one running call.
  void collect() {
    std::unique_lock l(ends_.m);
    ends_.cv.wait(l, [&] { return !ends_.done.empty(); });
    auto [i, st] = std::move(ends_.done.front());
    ends_.done.pop_front();
    l.unlock();
    nodeListCall& c = calls_[i];
    c.status = std::move(st);
    c.state = c.status.ok() ? nodeListCall::State::Answered : nodeListCall::State::Failed;
    if (!c.status.ok()) stopAt_ = std::min(stopAt_, i);
    --running_;
  }

  const std::vector<mgr::Network_Info>& networks_;
  struct {
    std::mutex m;
    bool stopped = false;
    std::vector<corelib::rpc::ClientContext*> running;
  } live_;
  // The calls that ended and were not collected yet, with their status.
  struct {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<size_t, corelib::rpc::Status>> done;
  } ends_;
  Prepare prepare_;
  std::vector<nodeListCall> calls_;
  size_t running_ = 0;
  // The first network known to have failed in this round.
  size_t stopAt_ = 0;
  // Last: it goes before the contexts it cancels.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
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
  // Prepared one by one, as getServiceNodesUnderNetwork does.
  nodeListFanOut fan(networks, [this]() -> corelib::Result<ManagerCall> {
    auto call = prepareUnaryClient();
    if (!call.has_value()) return corelib::Fail(call.error());
    if (!authInfo_) return corelib::Fail(corelib::Err(kNotLoggedIn));
    return call;
  });
  // The first failure of a round goes through the wrapper's mapping like
  // any other call's. Only a refresh of the token with a retry that
  // succeeded lets the listing go on; the next round asks again, with the
  // new token, for every list still missing.
  for (size_t from = 0;;) {
    const size_t first = fan.Round(from);
    if (first == networks.size()) return fan.Lists();
    nodeListCall& failed = fan.Call(first);
    if (failed.prepareErr.has_value()) return corelib::Fail(*failed.prepareErr);
    mgr::Network_Id id;
    id.set_id(networks[first].id());
    bool firstAttempt = true;
    auto r = invokeUnary(*failed.call, CallKind::Other,
                         [&](corelib::rpc::ClientContext& ctx, const std::optional<std::string>& /*token*/) {
                           // The first attempt was the one made side by side.
                           if (std::exchange(firstAttempt, false)) return failed.status;
                           failed.resp.Clear();
                           return failed.call->client->ClientListServiceNodes(&ctx, id, &failed.resp);
                         });
    if (!r.has_value()) return corelib::Fail(r.error());
    failed.state = nodeListCall::State::Answered;
    from = first + 1;
  }
}

corelib::Result<NetworkListing> Server::ListNetworkAndServiceNodes() {
  std::lock_guard lock(mu_);
  return listNetworkAndServiceNodes();
}

void Server::saveSelectionHistory() {
  KELM_ASSERT_HELD(mu_);
  saveManagerHistory();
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
