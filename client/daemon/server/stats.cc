// The statistics record of the status queries.
#include "client/daemon/provider/provider.h"
#include "client/daemon/server/server.h"
#include "client/daemon/structs/structs.h"
#include "corelib/log/log.h"

namespace client::daemon::server {

using corelib::log::R;

// Takes a snapshot of session and tunnel state under one lock, after trying to refresh the user
// record. If the refresh fails but a session remains, the cached session fills the result; with no
// session left, only the disconnect reason is set. Both paths return a record, not an error.
corelib::Result<StatsResult> Server::GetStats() {
  std::lock_guard lock(mu_);
  StatsResult out;
  auto user = getUserInfo();
  if (!user.has_value()) {
    if (!authInfo_) {
      // Never signed in, or the session just went with a refused refresh.
      saveManagerHistory();
      out.DisconnectReason = disconnectReason_;
      return out;
    }
    R.Warnf("GetStats: getUserInfo failed, using cached values: {}", user.error());
  } else {
    applyUserInfo(*user);
  }

  out.DisconnectReason = disconnectReason_;
  out.Reconnecting = reconnecting_.Running();
  out.GrpcOnlyReconnecting = grpcOnlyReconnecting_.Running();
  if (authInfo_) {
    // A copy: the session's rule is changed in place later.
    if (authInfo_->accessControl) out.AccessControl = std::make_shared<structs::AccessRule>(*authInfo_->accessControl);
    if (const auto& sub = authInfo_->subscription) {
      out.HasSubscription = true;
      out.SubscriptionMethod = sub->subscriptionMethod;
      out.SubscriptionType = sub->subscriptionType;
      out.SubscriptionStart = sub->subscriptionStart;
      out.SubscriptionEnd = sub->subscriptionEnd;
    }
  }

  // With no tunnel up these fields keep their defaults, so callers can read a default
  // TunnelConnected as disconnected.
  if (tunnelUpLocked()) {
    provider::Traffic t;
    if (provider_) t = provider_->GetTraffic();
    if (t.err.has_value()) R.Warnf("get traffic error during auto-update: {}", *t.err);
    out.TunnelConnected = tunnelConnected_;
    // A copy, because the caller reads the result after the lock is released, when networkConf_
    // may be changing.
    if (networkConf_) out.NetworkConf = std::make_shared<structs::NetworkConfig>(*networkConf_);
    out.PeerUnhealthy = peerUnhealthy_ || portUnhealthy_;
    out.Transmit = t.transmit;
    out.Receive = t.receive;
  }
  return out;
}

}  // namespace client::daemon::server
