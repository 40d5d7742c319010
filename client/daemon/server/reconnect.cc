// The two reconnect loops: gRPC-only (a new control stream for a tunnel that
// still carries traffic) and full (the connect repeated until it succeeds).
#include "client/daemon/config/config.h"
#include "client/daemon/server/control_stream.h"
#include "client/daemon/server/server.h"
#include "client/daemon/server/tunnel_util.h"
#include "client/daemon/structs/network_config.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"

namespace client::daemon::server {

using corelib::log::R;

// ---- gRPC-only reconnect ----

corelib::Result<void> Server::reconnectGrpcOnlyLocked() {
  KELM_ASSERT_HELD(mu_);
  auto call = prepareStreamClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  if (!authInfo_) return corelib::Fail(corelib::Err("not logged in yet"));

  // The way to the manager may have changed with the stream (a new uplink):
  // the routes that keep it outside the tunnel are looked at again first.
  if (provider_ && provider_->Router && managerIP_.has_value()) {
    if (auto r = provider_->Router->AddManagerIP(managerIP_); !r.has_value()) {
      R.Warnf("gRPC-only reconnect: keep the manager outside the tunnel: {}", corelib::LogText(r.error().Message()));
    }
  }

  const auto firstTimeout = client::daemon::config::GetGrpcTimeout();
  TunnelOpening opening = openTunnelStreamLocked(*call, clock_, firstTimeout);
  switch (opening.outcome) {
    case TunnelOpening::Connect: break;
    case TunnelOpening::TimedOut:
      return corelib::Fail(corelib::Errorf("recv first message: no control message within {}s", firstTimeout.count()));
    case TunnelOpening::Failed:
      if (auto rejected = managerRejection(*opening.err)) {
        R.Warnf("server rejected gRPC-only reconnect (code={}): {}", grpcCodeName(rejected->code),
                corelib::LogText(rejected->reason));
        disconnectReason_ = rejected->reason;
        return corelib::Fail(errDisconnectedByServer);
      }
      return corelib::Fail(corelib::Errorf("recv first message: {}", *opening.err));
    case TunnelOpening::Ended:
      if (opening.unreadable) {
        return corelib::Fail(corelib::Errorf("recv first message: {}", errUnreadableControlMessage));
      }
      return corelib::Fail(corelib::Err("recv first message: the manager ended the stream"));
    case TunnelOpening::Disconnect:
      R.Warnf("gRPC-only reconnect: server sent DISCONNECT (message_code={}): {}", opening.messageCode, opening.reason);
      disconnectReason_ = opening.reason;
      return corelib::Fail(errDisconnectedByServer);
    case TunnelOpening::Unexpected:
      R.Warnf("gRPC-only reconnect: unexpected action {} from server: {}", opening.action, opening.reason);
      disconnectReason_ = opening.reason;
      return corelib::Fail(errDisconnectedByServer);
    case TunnelOpening::NoConfig:
      return corelib::Fail(corelib::Err("missing online config during gRPC-only reconnect"));
  }
  std::shared_ptr<ManagerStream<mgr::Connection_Stream>> stream = std::move(opening.stream);
  const mgr::Connection_Stream_OnlineConfig& cfg = stream->first->online_config();
  // Judged as the live stream judges an order: what the manager changed
  // while the stream was down is applied, so that the stored configuration
  // is what the tunnel routes.
  switch (networkConf_ ? judgeOnlineConfigLocked(cfg) : ConfigVerdict::Unchanged) {
    case ConfigVerdict::NodeChanged: {
      OverlayChange c = overlayChange(*networkConf_, cfg);
      R.Infof(
          "gRPC reconnect: service node changed (provider {}, svc-vip {}→{}, client-vip {}→{}), escalating to full "
          "reconnect",
          c.provider, c.oldSvc, c.newSvc, c.oldCli, c.newCli);
      AbandonStream(stream);
      return corelib::Fail(errServiceNodeChanged);
    }
    case ConfigVerdict::Apply:
      if (cfg.service_endpoint() != networkConf_->ServiceEndpoint) {
        R.Infof("gRPC reconnect: endpoint changed {} → {}, applying port change",
                corelib::LogText(networkConf_->ServiceEndpoint), corelib::LogText(cfg.service_endpoint()));
      } else {
        R.Info("gRPC reconnect: the routed configuration changed or the tunnel is unhealthy, applying it");
      }
      if (auto r = applyOnlineConfigLocked(cfg); !r.has_value()) {
        AbandonStream(stream);
        return corelib::Fail(corelib::Errorf("changePort during gRPC reconnect: {}", r.error()));
      }
      break;
    case ConfigVerdict::Unchanged: break;
  }
  networkConf_ = std::make_shared<structs::NetworkConfig>(structs::ToNetworkConfig(cfg));
  startGrpcStreamLocked(std::move(stream));
  R.Info("gRPC stream reconnected (tunnel preserved)");
  return corelib::Ok();
}

void Server::startGrpcOnlyReconnect() {
  KELM_ASSERT_HELD(mu_);
  if (grpcOnlyReconnecting_.Running()) {
    R.Debug("gRPC-only reconnect already in progress");
    return;
  }
  if (reconnecting_.Running()) {
    R.Debug("full reconnect already in progress, skipping gRPC-only start");
    return;
  }
  R.Info("=== Starting gRPC-only reconnect ===");
  const auto interval = client::daemon::config::GetReconnectInterval();
  grpcOnlyReconnecting_.Start(tasks_, [this, interval](std::stop_token st) { grpcOnlyReconnectLoop(st, interval); });
}

void Server::grpcOnlyReconnectLoop(std::stop_token st, std::chrono::nanoseconds interval) {
  Ticker ticker(*clock_, interval);
  // The loop's flag goes before the attempt's hold of mu_ ends, so that an
  // error of the stream just opened can start a new loop. A loop whose stop
  // was requested is no longer the one the field holds.
  auto finish = [&] {
    if (!st.stop_requested()) grpcOnlyReconnecting_.Close();
  };
  bool reconnected = false;
  // True: the loop ends.
  auto attempt = [&]() -> bool {
    auto lock = LockOrStop(mu_, st);
    if (!lock.owns_lock()) return true;
    if (st.stop_requested()) return true;
    if (reconnectSuppressed_.load() != 0) {
      finish();
      return true;
    }
    auto r = reconnectGrpcOnlyLocked();
    if (r.has_value()) {
      reconnectSuppressed_.store(0);
      disconnectReason_.clear();
      resetPortHealthThreshold();
      R.Info("=== gRPC-only reconnect succeeded ===");
      reconnected = true;
      finish();
      return true;
    }
    if (corelib::Is(r.error(), errDisconnectedByServer)) {
      R.Info("gRPC-only reconnect: server requested disconnect, stopping reconnect loop");
      finish();
      clearTunnel();
      return true;
    }
    if (corelib::Is(r.error(), errServiceNodeChanged)) {
      R.Info("gRPC-only reconnect: service node changed, starting full reconnect");
      finish();
      spawnContinuousReconnect();
      return true;
    }
    R.Warnf("gRPC-only reconnect attempt failed: {}", corelib::LogText(r.error().Message()));
    return false;
  };
  // The attempts' dials and the new stream leave their blocks and code
  // pages behind.
  bool ended = attempt();
  while (!ended && ticker.Wait(st)) ended = attempt();
  if (reconnected) releaseMemory();
  if (!ended) R.Info("=== gRPC-only reconnect stopped ===");
}

// ---- Full reconnect ----

void Server::spawnContinuousReconnect() {
  KELM_ASSERT_HELD(mu_);
  const uint64_t requests = userTunnelRequests_;
  tasks_.Spawn([this, requests](std::stop_token st) { startContinuousReconnect(st, requests); });
}

void Server::startContinuousReconnect(std::stop_token st, uint64_t userRequestsSeen) {
  auto lock = LockOrStop(mu_, st);
  if (!lock.owns_lock()) return;
  if (reconnecting_.Running()) {
    R.Debug("=== gRPC is reconnecting ===");
    return;
  }
  // The user connected or disconnected after this start was decided: the
  // tunnel it would rebuild is no longer the one the user wants, even when a
  // later connect cleared the suppression.
  if (userTunnelRequests_ != userRequestsSeen) {
    R.Debug("full reconnect not started: the user has connected or disconnected since");
    return;
  }
  // After the user's disconnect, a change of manager or during shut-down no
  // loop may begin: nothing would ever stop it.
  if (reconnectSuppressed_.load() != 0) {
    R.Debug("full reconnect not started: reconnects are suppressed");
    return;
  }
  if (grpcOnlyReconnecting_.Present()) grpcOnlyReconnecting_.Close();
  R.Info("=== Start rebuilding gRPC connection ===");
  const auto interval = client::daemon::config::GetReconnectInterval();
  reconnecting_.Start(tasks_, [this, interval](std::stop_token t) { continuousReconnectLoop(t, interval); });
}

void Server::continuousReconnectLoop(std::stop_token st, std::chrono::nanoseconds interval) {
  Ticker ticker(*clock_, interval);
  auto finish = [&] {
    if (!st.stop_requested()) reconnecting_.Close();
  };
  bool reconnected = false;
  auto attempt = [&]() -> bool {
    auto lock = LockOrStop(mu_, st);
    if (!lock.owns_lock()) return true;
    if (st.stop_requested()) return true;
    auto r = connectTunnelLocked(true);
    if (r.has_value()) {
      reconnectSuppressed_.store(0);
      R.Info("=== gRPC connection rebuilt successfully ===");
      reconnected = true;
      finish();
      return true;
    }
    if (corelib::Is(r.error(), errDisconnectedByServer)) {
      R.Info("full reconnect: server requested disconnect, stopping reconnect loop");
      finish();
      clearTunnel();
      return true;
    }
    // The connect has logged its failure; the next tick tries again.
    return false;
  };
  bool ended = attempt();
  while (!ended && ticker.Wait(st)) ended = attempt();
  if (reconnected) releaseMemory();
  if (!ended) R.Info("=== Exit gRPC reconnection mechanism ===");
}

}  // namespace client::daemon::server
