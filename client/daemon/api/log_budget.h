// How many API log lines one user's calls may add. Every local user may call
// the daemon, and without a bound one of them could rotate the whole history
// of the API log away within minutes; a burst of commands passes whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace client::daemon::api {

class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // A user is a uid, or nullopt for a caller without identity.
  using User = std::optional<uint32_t>;

  // Each user has a bucket of `burst` lines, refilled at `perSecond`.
  LogBudget(size_t burst, size_t perSecond) : burst_(burst), perSecond_(perSecond) {}

  // Whether `lines` of a call of `user` at `now` are written; the rest are
  // counted for LeftOut. Root is never bounded.
  bool Take(User user, size_t lines, Clock::time_point now = Clock::now());

  // The lines left out since the last time, per user, and forgets them.
  std::vector<std::pair<User, size_t>> LeftOut(Clock::time_point now = Clock::now());

  size_t Burst() const { return burst_; }
  size_t PerSecond() const { return perSecond_; }

 private:
  struct Bucket {
    double lines = 0;
    Clock::time_point at;
    size_t leftOut = 0;
  };
  void refill(Bucket& b, Clock::time_point now) const;

  const size_t burst_;
  const size_t perSecond_;
  std::mutex mu_;
  std::map<User, Bucket> buckets_;
};

}  // namespace client::daemon::api
