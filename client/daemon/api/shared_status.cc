/*
 * Reads the status outside the lock, while a flag keeps a second read from starting; callers that
 * arrive meanwhile wait until the count of finished reads moves, then take the same result.
 */
#include "client/daemon/api/shared_status.h"

#include <utility>

namespace client::daemon::api {

SharedStatus::SharedStatus(std::function<cli::InfoRes()> read, std::chrono::milliseconds maxAge, Clock now)
    : read_(std::move(read)), maxAge_(maxAge), now_(std::move(now)) {}

cli::InfoRes SharedStatus::Get() {
  std::unique_lock lock(mu_);
  if (reading_) {
    const uint64_t seen = reads_;
    done_.wait(lock, [&] { return reads_ != seen; });
    return latest_;
  }
  const auto at = now_();
  if (readAt_.has_value() && at - *readAt_ < maxAge_) return latest_;
  reading_ = true;
  lock.unlock();
  cli::InfoRes fresh = read_();
  lock.lock();
  latest_ = std::move(fresh);
  // Age counts from the start of the read: with 900 ms, one begun at 0 that took 300 ms is stale
  // at 900, not at 1200.
  readAt_ = at;
  reading_ = false;
  ++reads_;
  done_.notify_all();
  return latest_;
}

}  // namespace client::daemon::api
