/*
 * Keeps a bucket of log lines per user under one mutex: Take spends from it or counts what was
 * refused, and LeftOut hands those counts over and drops full buckets.
 */
#include "client/daemon/api/log_budget.h"

#include <algorithm>

namespace client::daemon::api {

void LogBudget::refill(Bucket& b, Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - b.at).count();
  // A time read before the lock may be older than b.at; it adds nothing and never moves b.at back.
  if (seconds > 0) b.lines = std::min<double>(static_cast<double>(burst_), b.lines + seconds * perSecond_);
  b.at = std::max(b.at, now);
}

bool LogBudget::Take(User user, size_t lines, Clock::time_point now) {
  if (user == User(0)) return true;
  std::lock_guard lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(user);
  Bucket& b = it->second;
  if (fresh) {
    b.lines = static_cast<double>(burst_);
    b.at = now;
  }
  refill(b, now);
  // All or nothing: with 1.2 lines left, a request for 2 spends none.
  if (b.lines >= static_cast<double>(lines)) {
    b.lines -= static_cast<double>(lines);
    return true;
  }
  b.leftOut += lines;
  return false;
}

std::vector<std::pair<LogBudget::User, size_t>> LogBudget::LeftOut(Clock::time_point now) {
  std::vector<std::pair<User, size_t>> out;
  std::lock_guard lock(mu_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Bucket& b = it->second;
    // Taken before the erase below, which would lose the count.
    if (b.leftOut > 0) out.emplace_back(it->first, std::exchange(b.leftOut, 0));
    refill(b, now);
    // A full bucket is what a new one would be: the table keeps only users
    // that called lately.
    it = b.lines >= static_cast<double>(burst_) ? buckets_.erase(it) : std::next(it);
  }
  return out;
}

}  // namespace client::daemon::api
