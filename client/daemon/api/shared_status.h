// The status that the open MonitorTunnel streams send. Each stream keeps its
// own one-second tick, but however many streams tick, the core's status (a
// manager call under the core's lock) is read at most once per `maxAge`: a
// stream whose tick finds a read running waits for it, one that finds a read
// younger than `maxAge` sends that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "client/proto/cli.pb.h"

namespace client::daemon::api {

class SharedStatus {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Under a tick of a second, so that one stream alone reads afresh on each
  // of its ticks.
  static constexpr std::chrono::milliseconds kMaxAge{900};

  explicit SharedStatus(std::function<cli::InfoRes()> read, std::chrono::milliseconds maxAge = kMaxAge,
                        Clock now = [] { return std::chrono::steady_clock::now(); });

  cli::InfoRes Get();

 private:
  std::function<cli::InfoRes()> read_;
  std::chrono::milliseconds maxAge_;
  Clock now_;

  std::mutex mu_;
  std::condition_variable done_;
  bool reading_ = false;
  uint64_t reads_ = 0;  // completed reads
  std::optional<std::chrono::steady_clock::time_point> readAt_;  // when the last read began
  cli::InfoRes latest_;
};

}  // namespace client::daemon::api
