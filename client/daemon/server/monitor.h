// The health monitors of a live tunnel: DNS settings, peer handshake and
// the service node's port.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>

#include "client/daemon/server/sync.h"

namespace client::daemon::server {

inline constexpr std::chrono::seconds portHealthCheckInterval{10};
inline constexpr int portHealthFailureThreshold = 4;
inline constexpr int portHealthMaxThreshold = 64;
inline constexpr std::chrono::seconds portProbeTimeout{2};
inline constexpr std::chrono::seconds dnsCheckInterval{10};
// A handshake older than this marks the peer unhealthy (exactly this is healthy).
inline constexpr std::chrono::seconds peerHandshakeTimeout{180};
// The longest a stop, made with the lock of Server held, waits for its
// monitor: a stopped monitor ends at once (a probe in flight takes at most
// portProbeTimeout), and a holder of that lock must never wait unbounded.
inline constexpr std::chrono::seconds monitorStopBound{5};
// Two reports of an unreachable port are at least this far apart.
inline constexpr std::chrono::seconds portReportInterval{60};

// The state of one run of the port-health task, made by each start; only
// lastReportTime is carried over from the run before, so the report limit
// outlives the tunnels. mu guards every field; it is taken after the lock of
// Server and never held while waiting for it.
class portHealthMonitor {
 public:
  std::mutex mu;
  bool running = false;
  std::stop_source stop;    // ends the task and cuts a report in flight short
  WaitGroup wg;             // the task
  int consecutiveFails = 0;
  int currentThreshold = portHealthFailureThreshold;
  std::chrono::system_clock::time_point lastReportTime{};
};

}  // namespace client::daemon::server
