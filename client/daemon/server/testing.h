// Test access to Server's inside, for the core's own tests only. Add an
// accessor here when a test needs another field; nothing else includes this.
// Accessors that read or write fields take mu_ unless their name ends in
// Locked (the caller holds it, as inside locked()).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "client/daemon/server/monitor.h"
#include "client/daemon/server/server.h"
#include "client/daemon/structs/network_config.h"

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

  // Runs fn (taking nothing, or the Server) with mu_ held.
  template <typename F>
  static auto locked(Server& s, F&& fn) {
    std::lock_guard l(s.mu_);
    if constexpr (std::is_invocable_v<F, Server&>) {
      return fn(s);
    } else {
      return fn();
    }
  }

  // ---- Identity and keys (fixed after Init: no lock) ----
  static const std::array<uint8_t, 32>& wgPrivateKey(Server& s) { return s.wgPrivateKey_; }
  static const std::array<uint8_t, 32>& wgPublicKey(Server& s) { return s.wgPublicKey_; }
  static const std::string& sshPrivateKey(Server& s) { return s.sshPrivateKey_; }
  static const std::string& sshPublicKey(Server& s) { return s.sshPublicKey_; }
  static const std::string& deviceID(Server& s) { return s.deviceID_; }
  static corelib::Result<void> generateWireGuardKeyPair(Server& s) { return s.generateWireGuardKeyPair(); }
  static corelib::Result<void> generateSSHKeyPair(Server& s) { return s.generateSSHKeyPair(); }

  // ---- Manager link ----
  static std::shared_ptr<corelib::rpc::Channel> managerConn(Server& s) {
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
  // The prepare operations expect mu_ held: call them inside locked().
  static corelib::Result<ManagerCall> prepareUnaryClient(Server& s) { return s.prepareUnaryClient(); }
  static corelib::Result<ManagerCall> prepareUnaryClientCtx(Server& s) { return s.prepareUnaryClientCtx(); }
  static corelib::Result<ManagerCall> prepareStreamClient(Server& s) { return s.prepareStreamClient(); }
  static corelib::Result<void> parseAndConnectManager(Server& s, const std::string& addr) {
    return s.parseAndConnectManager(std::chrono::system_clock::now() + std::chrono::seconds(5), addr, {});
  }
  static void initGlobalBypassDNS(Server& s) { s.initGlobalBypassDNS(); }
  static void cleanupGlobalBypassDNS(Server& s) { s.cleanupGlobalBypassDNS(); }

  // ---- Session and sign-in flow ----
  // A copy of the session; nullptr while signed out.
  static std::shared_ptr<authInfo> session(Server& s) {
    std::lock_guard l(s.mu_);
    return s.authInfo_ ? std::make_shared<authInfo>(*s.authInfo_) : nullptr;
  }
  static std::string accessToken(Server& s) {
    std::lock_guard l(s.mu_);
    return s.authInfo_ ? s.authInfo_->accessToken : "";
  }
  static void setSession(Server& s, std::string access, std::string refresh, std::string username = "") {
    std::lock_guard l(s.mu_);
    s.authInfo_ = std::make_shared<authInfo>();
    s.authInfo_->username = std::move(username);
    s.authInfo_->accessToken = std::move(access);
    s.authInfo_->refreshToken = std::move(refresh);
  }
  static std::string flowToken(Server& s) {
    std::lock_guard l(s.mu_);
    return s.loginFlow_ ? s.loginFlow_->flowToken : "";
  }
  static void setFlowToken(Server& s, const std::string& token) {
    std::lock_guard l(s.mu_);
    s.loginFlow_ = std::make_shared<loginFlow>(loginFlow{token});
  }
  static void applyUserInfo(Server& s, const mgr::User_Info& info) {
    std::lock_guard l(s.mu_);
    s.applyUserInfo(info);
  }
  static void syncDeviceInfo(Server& s) {
    std::lock_guard l(s.mu_);
    s.syncDeviceInfo();
  }

  // ---- Selection ----
  struct Selection {
    std::string networkID, networkName, nodeID, nodeName;
    bool autoSelected = false;
  };
  static Selection selection(Server& s) {
    std::lock_guard l(s.mu_);
    return {s.selectedNetworkID_, s.selectedNetworkName_, s.selectedServiceNodeID_, s.selectedServiceNodeName_,
            s.isAutoSelected_};
  }
  // A manual choice of `network` and `node`, with ids "id-<name>".
  static void select(Server& s, const std::string& network, const std::string& node) {
    std::lock_guard l(s.mu_);
    s.selectedNetworkID_ = "id-" + network;
    s.selectedNetworkName_ = network;
    s.selectedServiceNodeID_ = "id-" + node;
    s.selectedServiceNodeName_ = node;
    s.isAutoSelected_ = false;
  }

  // ---- Control stream ----
  // An update-stats order of the control stream, as its handler takes it.
  static void handleUpdateStats(Server& s, const mgr::Connection_Stream& msg) {
    std::lock_guard l(s.mu_);
    s.handleUpdateStatsLocked(msg);
  }

  // ---- Tunnel ----
  static void setTunnelConnected(Server& s, bool up) {
    std::lock_guard l(s.mu_);
    s.tunnelConnected_ = up ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point{};
  }
  // A tunnel as establishTunnel leaves it, with a stand-in provider.
  static void fakeTunnel(Server& s, std::shared_ptr<provider::CTunnelProvider> p, structs::NetworkConfig conf) {
    std::lock_guard l(s.mu_);
    s.provider_ = std::move(p);
    s.networkConf_ = std::make_shared<structs::NetworkConfig>(std::move(conf));
    s.tunnelConnected_ = s.clock_->Now();
    s.selectedNetworkID_ = "net-a";
    s.selectedServiceNodeID_ = "node-1";
  }
  static std::string disconnectReason(Server& s) {
    std::lock_guard l(s.mu_);
    return s.disconnectReason_;
  }
  static void setDisconnectReason(Server& s, const std::string& reason) {
    std::lock_guard l(s.mu_);
    s.disconnectReason_ = reason;
  }
  static std::shared_ptr<::utils::dns::Configurator> dnsConfigurator(Server& s) {
    std::lock_guard l(s.mu_);
    return s.dnsConfigurator_;
  }
  static void setDNS(Server& s, std::shared_ptr<::utils::dns::Configurator> c, bool enabled) {
    std::lock_guard l(s.mu_);
    s.dnsConfigurator_ = std::move(c);
    s.dnsEnabled_ = enabled;
  }
  static bool dnsEnabled(Server& s) {
    std::lock_guard l(s.mu_);
    return s.dnsEnabled_;
  }

  // ---- Control stream and reconnect loops (mu_ held by the caller) ----
  static void startStream(Server& s, std::shared_ptr<ManagerStream<mgr::Connection_Stream>> st) {
    s.startGrpcStreamLocked(std::move(st));
  }
  static void cancelStream(Server& s) { s.disconnectGrpcStream(false); }
  static bool streamDone(Server& s, std::chrono::milliseconds bound) { return s.streamWg_.WaitFor(bound); }
  // As the spawned task does, with what the spawn saw (by default: now).
  static void startContinuousReconnect(Server& s, std::stop_token st) {
    startContinuousReconnect(s, st, userRequests(s));
  }
  static void startContinuousReconnect(Server& s, std::stop_token st, uint64_t seen) {
    s.startContinuousReconnect(st, seen);
  }
  // What spawnContinuousReconnect hands its task.
  static uint64_t userRequests(Server& s) {
    std::lock_guard l(s.mu_);
    return s.userTunnelRequests_;
  }
  static void suppress(Server& s, bool on) { s.reconnectSuppressed_.store(on ? 1 : 0); }
  static bool reconnectRunning(Server& s) {
    std::lock_guard l(s.mu_);
    return s.reconnecting_.Running();
  }
  static void stopLoops(Server& s) {
    std::lock_guard l(s.mu_);
    (void)s.disconnectTunnel();
  }

  // ---- Monitors ----
  static void startPeer(Server& s) { locked(s, [](Server& x) { x.startPeerMonitor(); }); }
  static void startPort(Server& s) { locked(s, [](Server& x) { x.startPortHealthMonitor(); }); }
  static void startDNS(Server& s) { locked(s, [](Server& x) { x.startMonitorDNS(); }); }
  static void stopAllLocked(Server& x) {
    x.stopMonitorDNS();
    x.stopPeerMonitor();
    x.stopPortHealthMonitor();
  }
  static void stopAll(Server& s) { locked(s, [](Server& x) { stopAllLocked(x); }); }
  static bool peerUnhealthy(Server& s) { return locked(s, [](Server& x) { return x.peerUnhealthy_; }); }
  static void setPeerUnhealthy(Server& s, bool v) { locked(s, [v](Server& x) { x.peerUnhealthy_ = v; }); }
  static bool portUnhealthy(Server& s) { return locked(s, [](Server& x) { return x.portUnhealthy_; }); }
  static int fails(Server& s) {
    return locked(s, [](Server& x) {
      std::lock_guard l(x.portHealthMon_->mu);
      return x.portHealthMon_->consecutiveFails;
    });
  }
  static int threshold(Server& s) {
    return locked(s, [](Server& x) {
      std::lock_guard l(x.portHealthMon_->mu);
      return x.portHealthMon_->currentThreshold;
    });
  }
  static bool peerRunning(Server& s) { return locked(s, [](Server& x) { return x.peerMonitor_.Running(); }); }
  static bool dnsRunning(Server& s) { return locked(s, [](Server& x) { return x.dnsMonitor_.Running(); }); }
};

}  // namespace client::daemon::server
