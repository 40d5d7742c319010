// The SSH tunnel device: a layer-3 TUN device whose packets travel, framed,
// in one "tun-l3-v2" channel of an SSH connection to the service node.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/provider/interfaces.h"
#include "client/daemon/provider/vdev/ssh_conn.h"
#include "client/daemon/provider/vdev/ssh_frame.h"
#include "client/daemon/provider/vdev/ssh_key.h"
#include "client/daemon/provider/vdev/ssh_tun.h"
#include "client/daemon/structs/structs.h"

namespace client::daemon::provider::vdev {

inline constexpr char kSSHTunnelName[] = "kelm_client";
inline constexpr char kSSHUser[] = "kelm-client";
inline constexpr char kSSHChannelType[] = "tun-l3-v2";

// Time bounds of the tunnel; tests shorten them.
struct SSHTunnelTimings {
  std::chrono::milliseconds connect{10000};
  // The SSH handshake, authentication and channel opening after the TCP
  // connection, which run under the device's lock: a node that accepts and
  // then stalls must not hold it for ever.
  std::chrono::milliseconds handshake{20000};
  std::chrono::milliseconds keepalive{15000};
};

class SSHTunnel final : public provider::VDev {
 public:
  ~SSHTunnel() override;

  corelib::Result<void> AddAllowedIPs(const std::vector<corelib::IPNet>& allowedIPs,
                                      const std::string& serviceNodePubKey) override;
  corelib::Result<void> ChangePort(const corelib::IPAddr& newServiceIP, int newPort,
                                   const std::string& newPublicKey) override;
  corelib::Result<void> CreateVDev() override;
  corelib::Result<void> DestroyVDev() override;
  provider::HandShake GetPeerHandShake() override;
  provider::Traffic GetTraffic() override;
  std::string GetTunDevName() override { return Name; }
  std::string GetVDevName() override { return Name; }

  void SetTimings(const SSHTunnelTimings& t);
  std::vector<corelib::IPNet> AllowedIPs();

  const std::string Name = kSSHTunnelName;

 private:
  friend corelib::Result<std::unique_ptr<SSHTunnel>> InitSSHTunnel(
      const structs::ProviderSSHConfig& conf);
  SSHTunnel() = default;

  // What lives per connection: one task moves packets both ways and sends
  // the keepalives, so a wake-up serves everything that is ready at once
  // and nothing is shared with another thread per packet.
  struct Session {
    std::unique_ptr<SSHConnection> conn;
    std::jthread pump;
  };

  corelib::Result<void> connectSSHLocked();
  void closeSessionLocked();
  void stopTunLocked();
  // The connection's task (see Pump in ssh_tunnel.cc).
  class Pump;
  void pump(int tunFd, SSHConnection* conn, std::chrono::milliseconds keepalive);

  std::optional<corelib::IPAddr> virIP_;
  std::optional<corelib::IPAddr> endpoint_;
  int endport_ = 0;
  std::shared_ptr<const SSHSigner> clientPrivateKey_;
  std::string serviceNodePubKey_;
  std::vector<corelib::IPNet> allowedIPs_;
  SSHTunnelTimings timings_;

  std::shared_mutex mutex_;
  std::unique_ptr<TunFile> tunFile_;
  std::unique_ptr<Session> session_;

  std::atomic<uint64_t> transmitBytes_{0};
  std::atomic<uint64_t> receiveBytes_{0};
  std::atomic<int64_t> lastActive_{0};
};

// Builds the (not yet created) device from the manager's SSH record. Clears
// a left-over link of the device's name first.
corelib::Result<std::unique_ptr<SSHTunnel>> InitSSHTunnel(const structs::ProviderSSHConfig& conf);

}  // namespace client::daemon::provider::vdev
