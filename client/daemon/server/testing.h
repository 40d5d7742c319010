// Test access to Server's inside, for the core's own tests only. Add an
// accessor here when a test needs another field; nothing else includes this.
#pragma once

#include <memory>

#include "client/daemon/server/server.h"

namespace client::daemon::server {

class ServerTestAccess {
 public:
  // A Server with no identity, keys or bypass: only the fields' defaults.
  static std::unique_ptr<Server> Bare(InitOptions options = {}) {
    return std::unique_ptr<Server>(new Server(std::move(options)));
  }

  static Mutex& mu(Server& s) { return s.mu_; }
  static TaskRegistry& tasks(Server& s) { return s.tasks_; }
  static Task& clientDaemonPing(Server& s) { return s.clientDaemonPing_; }
  static Task& reconnecting(Server& s) { return s.reconnecting_; }

  static const std::array<uint8_t, 32>& wgPrivateKey(Server& s) { return s.wgPrivateKey_; }
  static const std::array<uint8_t, 32>& wgPublicKey(Server& s) { return s.wgPublicKey_; }
  static const std::string& sshPrivateKey(Server& s) { return s.sshPrivateKey_; }
  static const std::string& sshPublicKey(Server& s) { return s.sshPublicKey_; }
  static const std::string& deviceID(Server& s) { return s.deviceID_; }
  static corelib::Result<void> generateWireGuardKeyPair(Server& s) { return s.generateWireGuardKeyPair(); }
  static corelib::Result<void> generateSSHKeyPair(Server& s) { return s.generateSSHKeyPair(); }

  // Manager link and session (mu_ taken here).
  static std::shared_ptr<grpc::Channel> managerConn(Server& s) {
    std::lock_guard l(s.mu_);
    return s.managerConn_;
  }
  static std::optional<corelib::IPAddr> managerIP(Server& s) {
    std::lock_guard l(s.mu_);
    return s.managerIP_;
  }
  static bool managerTls(Server& s) {
    std::lock_guard l(s.mu_);
    return s.managerTls_;
  }
  static std::shared_ptr<authInfo> session(Server& s) {
    std::lock_guard l(s.mu_);
    return s.authInfo_;
  }
  static void setSession(Server& s, std::string access, std::string refresh) {
    std::lock_guard l(s.mu_);
    s.authInfo_ = std::make_shared<authInfo>();
    s.authInfo_->accessToken = std::move(access);
    s.authInfo_->refreshToken = std::move(refresh);
  }
  struct Selection {
    std::string networkID, networkName, nodeID, nodeName;
    bool autoSelected = false;
  };
  static Selection selection(Server& s) {
    std::lock_guard l(s.mu_);
    return {s.selectedNetworkID_, s.selectedNetworkName_, s.selectedServiceNodeID_, s.selectedServiceNodeName_,
            s.isAutoSelected_};
  }
  static void setTunnelConnected(Server& s, bool up) {
    std::lock_guard l(s.mu_);
    s.tunnelConnected_ = up ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point{};
  }

  // Runs fn with mu_ held.
  template <typename F>
  static auto locked(Server& s, F&& fn) {
    std::lock_guard l(s.mu_);
    return fn();
  }
  static corelib::Result<ManagerCall> prepareUnaryClient(Server& s) { return s.prepareUnaryClient(); }
  static corelib::Result<ManagerCall> prepareUnaryClientCtx(Server& s) { return s.prepareUnaryClientCtx(); }
  static corelib::Result<ManagerCall> prepareStreamClient(Server& s) { return s.prepareStreamClient(); }
  static corelib::Result<void> parseAndConnectManager(Server& s, const std::string& addr) {
    return s.parseAndConnectManager(std::chrono::system_clock::now() + std::chrono::seconds(5), addr);
  }
  static void initGlobalBypassDNS(Server& s) { s.initGlobalBypassDNS(); }
  static void cleanupGlobalBypassDNS(Server& s) { s.cleanupGlobalBypassDNS(); }
};

}  // namespace client::daemon::server
