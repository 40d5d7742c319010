// Which manager the daemon talks to, the session its history entry keeps,
// and the plain status questions of the control server.
#include "client/daemon/config/config.h"
#include "client/daemon/server/server.h"
#include "client/daemon/utils/address.h"
#include "client/utils/errors.h"
#include "corelib/log/log.h"

namespace client::daemon::server {

using corelib::log::R;

namespace {

constexpr int kDeadlineExceeded = 4;
constexpr int kCancelled = 1;

bool TimedOutOrCancelled(const corelib::Err& err) {
  std::optional<int> code = corelib::StatusCode(err);
  if (code == kDeadlineExceeded || code == kCancelled) return true;
  const std::string& m = err.Message();
  return m.find("context deadline exceeded") != std::string::npos || m.find("context canceled") != std::string::npos;
}

}  // namespace

corelib::Result<void> Server::setManagerAddr(const std::string& managerAddr) {
  KELM_ASSERT_HELD(mu_);
  if (managerAddr == managerAddr_) return corelib::Ok();
  reconnectSuppressed_.store(1);
  closeReconnectLoopLocked();
  clearSessionState();
  closeGrpcOnlyReconnectLoopLocked();
  if (managerConn_) {
    managerAddr_.clear();
    managerTls_ = false;
    managerIP_.reset();
    managerConn_.reset();
    managerClient_.reset();
  }
  closeClientDaemonPingLocked();
  disconnectReason_.clear();
  peerUnhealthy_ = false;
  portUnhealthy_ = false;
  R.Infof("Setting manager address to {}", managerAddr);
  if (auto r = newManagerClientServer(managerAddr); !r.has_value()) {
    if (TimedOutOrCancelled(r.error())) return corelib::Fail(client::utils::ErrNetworkUnreachable);
    return r;
  }
  selectedNetworkID_.clear();
  selectedNetworkName_.clear();
  selectedServiceNodeID_.clear();
  selectedServiceNodeName_.clear();
  return corelib::Ok();
}

corelib::Result<void> Server::SetManagerAddr(const std::string& managerAddr) {
  // Before the lock and before the text is logged, kept or dialled: what no
  // host and port can be costs nothing more than this check.
  if (auto r = client::daemon::utils::CheckManagerAddress(managerAddr); !r.has_value()) return r;
  // A call cancelled while it waited (its caller gone) must not drop the
  // session and the connection that another caller's call chose meanwhile.
  auto lock = LockOrStop(mu_, CallScope::Stop());
  if (!lock.owns_lock()) return corelib::Fail(errCallCancelled);
  if (tunnelConnected_ != std::chrono::system_clock::time_point{}) {
    return corelib::Fail(corelib::Err("tunnel already connected, please disconnect it first"));
  }
  if (auto r = setManagerAddr(managerAddr); !r.has_value()) return r;
  loadDefaultValues();
  saveManagerHistory();
  R.Infof("Manager address set to {}", managerAddr);
  return corelib::Ok();
}

void Server::restoreSessionLocked(const std::string& accessToken, const std::string& refreshToken,
                                  const std::string& networkName, const std::string& serviceNodeName) {
  KELM_ASSERT_HELD(mu_);
  if (accessToken.empty() || refreshToken.empty()) return;
  // Read back whole even when the caller goes meanwhile: a half-read session
  // would be saved as signed out and the stored tokens lost. Each step is
  // still bounded by its call time-out.
  const CallScope whole(CallScope::Who(), {});
  // A file edited by hand or written by an older daemon may hold a token
  // that no call could carry: that entry stays signed out.
  for (auto [what, text] :
       {std::pair{"its access token", &accessToken}, std::pair{"its refresh token", &refreshToken}}) {
    if (auto bad = BadMetadataValue(what, *text)) {
      R.Warnf("Dropped the stored session of manager {}: {}", managerAddr_, *bad);
      return;
    }
  }
  // A refresh while the entry is being read back saves the entry's own
  // selection, not the empty one of the moment.
  restoringSelection_.emplace(networkName, serviceNodeName);
  authInfo_ = std::make_shared<authInfo>();
  authInfo_->accessToken = accessToken;
  authInfo_->refreshToken = refreshToken;
  auto user = getUserInfo();
  if (!user.has_value()) {
    authInfo_.reset();
    restoringSelection_.reset();
    return;
  }
  applyUserInfo(*user);
  syncDeviceInfo();
  if (auto listing = listNetworkAndServiceNodes(); listing.has_value()) {
    for (size_t i = 0; i < listing->networks.size(); ++i) {
      const auto& net = listing->networks[i];
      if (networkName.empty() || net.name() != networkName) continue;
      selectedNetworkID_ = net.id();
      selectedNetworkName_ = net.name();
      if (!serviceNodeName.empty() && i < listing->serviceNodes.size()) {
        for (const auto& node : listing->serviceNodes[i]) {
          if (node.name() != serviceNodeName) continue;
          selectedServiceNodeID_ = node.id();
          selectedServiceNodeName_ = node.name();
          break;
        }
      }
      break;
    }
  }
  isAutoSelected_ = selectedServiceNodeID_.empty() && selectedServiceNodeName_.empty();
  restoringSelection_.reset();
}

void Server::loadDefaultValues() {
  KELM_ASSERT_HELD(mu_);
  if (managerAddr_.empty()) return;
  for (const auto& h : config::GetManagerHistory()) {
    if (h.KELMManager != managerAddr_) continue;
    restoreSessionLocked(h.AccessToken, h.RefreshToken, h.Network, h.ServiceNode);
    return;
  }
}

void Server::loadFirstHistory() {
  std::vector<config::History> history = config::GetManagerHistory();
  if (history.empty()) return;
  const config::History first = history.front();
  // Nothing else can reach the object yet; the lock keeps the Locked checks.
  std::lock_guard lock(mu_);
  if (auto r = setManagerAddr(first.KELMManager); !r.has_value()) {
    R.Warnf("Failed to set manager address: {}", r.error());
    return;
  }
  managerAddr_ = first.KELMManager;
  restoreSessionLocked(first.AccessToken, first.RefreshToken, first.Network, first.ServiceNode);
}

corelib::Result<void> Server::UpdateManagerHistory() {
  if (managerAddr_.empty()) return corelib::Ok();
  std::string network = selectedNetworkName_;
  std::string node = isAutoSelected_ ? "" : selectedServiceNodeName_;
  if (restoringSelection_.has_value()) std::tie(network, node) = *restoringSelection_;
  return config::UpdateManagerHistory(managerAddr_, network, node, authInfo_ ? authInfo_->accessToken : "",
                                      authInfo_ ? authInfo_->refreshToken : "");
}

void Server::saveManagerHistory() {
  auto r = UpdateManagerHistory();
  if (!r.has_value() && config::FirstOfFault(r.error())) R.Warnf("Failed to save manager history: {}", r.error());
}

InfoResult Server::Info() {
  std::lock_guard lock(mu_);
  InfoResult out;
  out.managerAddr = managerAddr_;
  out.managerTls = managerTls_;
  out.subscriptionEnabled = subscriptionEnabled_;
  out.username = authInfo_ ? authInfo_->username : "";
  out.networkName = selectedNetworkName_;
  out.serviceName = selectedServiceNodeName_;
  out.autoSelected = isAutoSelected_;
  out.tunnelConnected = tunnelConnected_ != std::chrono::system_clock::time_point{};
  if (auto listing = listNetworkAndServiceNodes(); listing.has_value()) {
    out.availableNetworks = std::move(listing->networks);
    out.availableServiceNodes = std::move(listing->serviceNodes);
  }
  return out;
}

FileConfig Server::GetFileConfig() {
  std::lock_guard lock(fileConfigMu_);
  return fileConfig_;
}

std::vector<std::string> Server::GetManagerAddrHistory() {
  std::vector<std::string> out;
  for (const auto& h : config::GetManagerHistory()) out.push_back(h.KELMManager);
  return out;
}

}  // namespace client::daemon::server
