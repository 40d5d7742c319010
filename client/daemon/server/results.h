// The records Server's operations return and the session records it keeps:
// plain data, read by the control server's adapters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "proto/manager/client/message.pb.h"

namespace client::daemon::structs {
struct AccessRule;
struct NetworkConfig;
}  // namespace client::daemon::structs

namespace client::daemon::server {

namespace mgr = ::manager::v25::client;

// The error of a call that needs a signed-in user.
inline constexpr char kNotLoggedIn[] = "not logged in yet";

// What an operation returns that its control call's stop ended before it
// acted: gRPC's CANCELLED (the caller is gone and reads no answer).
inline const corelib::Err errCallCancelled = corelib::Err("the call was cancelled").WithCode(1);

// The account data of a subscription, passed on unchanged.
struct subscriptionInfo {
  std::string subscriptionMethod;
  std::string subscriptionType;
  std::string subscriptionStart;
  std::string subscriptionEnd;
};

// The signed-in session.
struct authInfo {
  std::string username;  // empty until the user record has been read
  std::string accessToken;
  std::string refreshToken;
  std::shared_ptr<structs::AccessRule> accessControl;  // set once a user record was applied
  std::shared_ptr<subscriptionInfo> subscription;      // only while subscribed
};

// A sign-in flow in progress.
struct loginFlow {
  std::string flowToken;
};

// The status summary of Info.
struct InfoResult {
  std::string managerAddr;
  bool managerTls = false;
  bool subscriptionEnabled = false;
  std::string username;
  std::string networkName;
  std::string serviceName;
  bool autoSelected = false;
  bool tunnelConnected = false;
  std::vector<mgr::Network_Info> availableNetworks;
  std::vector<std::vector<mgr::ServiceNode_Info>> availableServiceNodes;
};

struct FileConfig {
  int32_t maxFileSize = 0;
  std::vector<std::string> supportedExtensions;
};

// The networks of the signed-in user with the service nodes of each, in
// the same order.
struct NetworkListing {
  std::vector<mgr::Network_Info> networks;
  std::vector<std::vector<mgr::ServiceNode_Info>> serviceNodes;
};

// The statistics of GetStats. The tunnel fields (TunnelConnected,
// NetworkConf, PeerUnhealthy, Transmit, Receive) are filled only while a
// tunnel is up.
struct StatsResult {
  std::chrono::system_clock::time_point TunnelConnected{};
  std::shared_ptr<const structs::NetworkConfig> NetworkConf;
  bool PeerUnhealthy = false;  // the peer's handshake or the node's port
  std::string DisconnectReason;
  bool Reconnecting = false;
  bool GrpcOnlyReconnecting = false;
  std::shared_ptr<const structs::AccessRule> AccessControl;  // a copy; absent while signed out
  int64_t Transmit = 0;
  int64_t Receive = 0;
  bool HasSubscription = false;
  std::string SubscriptionMethod;
  std::string SubscriptionType;
  std::string SubscriptionStart;
  std::string SubscriptionEnd;
};

}  // namespace client::daemon::server
