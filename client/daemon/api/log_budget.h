// How many API log lines one user's calls may add per second. Every local
// user may call the daemon, and without a bound one of them could rotate the
// whole history of the API log away within minutes.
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

  explicit LogBudget(size_t linesPerSecond) : perSecond_(linesPerSecond) {}

  struct Verdict {
    // Whether the call's lines are written.
    bool write = true;
    // Users whose second ended with lines left out, and how many: each is
    // reported once, on the next line anyone writes.
    std::vector<std::pair<User, size_t>> leftOut;
  };
  // Takes `lines` for a call of `user` at `now`; root is never bounded.
  Verdict Take(User user, size_t lines, Clock::time_point now = Clock::now());

  size_t PerSecond() const { return perSecond_; }

 private:
  struct Window {
    Clock::time_point start;
    size_t used = 0;
    size_t dropped = 0;
  };
  const size_t perSecond_;
  std::mutex mu_;
  std::map<User, Window> windows_;
};

}  // namespace client::daemon::api
