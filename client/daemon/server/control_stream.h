// The control stream's events and the comparisons of online configurations
// that decide how a new configuration is applied.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "corelib/base/err.h"
#include "proto/manager/client/message.pb.h"

namespace client::daemon::structs {
struct NetworkConfig;
}

namespace client::daemon::server {

// Room of the stream queue: the receiver keeps reading while the handler is
// busy and waits only with this many events pending, or with this much of
// the manager's messages (their encoded size) pending: a count alone would
// let a manager make the root daemon hold that many of its largest messages.
// Orders are a few hundred bytes; a message larger than the bound still
// passes alone.
inline constexpr size_t streamQueueSize = 101;
inline constexpr size_t streamQueueBytes = 4 << 20;

// The least time between two reads of the user record that the stream's
// update-stats orders ask for: a manager sending orders in a burst costs one
// call per pause, not one each, and the core's lock is not held by them.
inline constexpr std::chrono::seconds statsRefreshPause{3};

// One item of the stream queue; exactly one of the two is set.
struct tunnelStreamEvent {
  std::optional<::manager::v25::client::Connection_Stream> msg;
  std::optional<corelib::Err> err;
};

// The gRPC-only reconnect met a new service node and hands over to the full
// loop. Recognised with corelib::Is.
inline const corelib::Err errServiceNodeChanged("service node changed");

// Whether the overlay addresses (of the WireGuard part, else the SSH part)
// or the kind of tunnel changed; keys and endpoints do not count.
bool serviceNodeChanged(const structs::NetworkConfig* cur,
                        const ::manager::v25::client::Connection_Stream_OnlineConfig& next);

// The old and new overlay addresses of a log line (the WireGuard parts when
// the current configuration has one, else the SSH parts), each one cut and
// escaped.
struct OverlayChange {
  std::string provider, oldSvc, newSvc, oldCli, newCli;
};
OverlayChange overlayChange(const structs::NetworkConfig& cur,
                            const ::manager::v25::client::Connection_Stream_OnlineConfig& next);

// A refusal of the manager in the error of a stream's opening: a status
// other than UNAVAILABLE, on a network that was reached.
struct ManagerRejection {
  int code = 0;
  std::string reason;  // the manager's text, else one made of the code
};
std::optional<ManagerRejection> managerRejection(const corelib::Err& err);

// Whether the endpoint, encryption, provider, probe port, routed networks
// and DNS servers are all the same; false when either is absent.
bool routedConfigUnchanged(const structs::NetworkConfig* cur,
                           const ::manager::v25::client::Connection_Stream_OnlineConfig* next);

}  // namespace client::daemon::server
