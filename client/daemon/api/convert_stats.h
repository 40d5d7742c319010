// The tunnel statistics of the daemon core as the control interface's Stats.
#pragma once

#include <cstdint>

#include "client/daemon/server/server.h"
#include "client/proto/cli.pb.h"

namespace client::daemon::api {

// The seconds of 0001-01-01 00:00:00 UTC: the connection time of a tunnel
// that is not up, which kelmarc reads as "not connected".
inline constexpr int64_t kNotConnectedSeconds = -62135596800;

// The connection time in Unix seconds; the core's zero time point (no
// tunnel) becomes kNotConnectedSeconds.
int64_t toProtoConnectedSeconds(std::chrono::system_clock::time_point connected);

// The tunnel fields only with a network configuration (virtual addresses
// from its WireGuard part, else its SSH part); access only with a rule.
cli::Stats toProtoStats(const server::StatsResult& stats);

}  // namespace client::daemon::api
