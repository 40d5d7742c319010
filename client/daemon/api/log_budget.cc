#include "client/daemon/api/log_budget.h"

namespace client::daemon::api {

LogBudget::Verdict LogBudget::Take(User user, size_t lines, Clock::time_point now) {
  constexpr auto kWindow = std::chrono::seconds(1);
  Verdict v;
  std::lock_guard lock(mu_);
  // Windows that are over go, so the table holds only this second's callers.
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kWindow) {
      ++it;
      continue;
    }
    if (it->second.dropped > 0) v.leftOut.emplace_back(it->first, it->second.dropped);
    it = windows_.erase(it);
  }
  if (user == User(0)) return v;
  auto [it, fresh] = windows_.try_emplace(user);
  if (fresh) it->second.start = now;
  Window& w = it->second;
  if (w.used + lines <= perSecond_) {
    w.used += lines;
  } else {
    w.dropped += lines;
    v.write = false;
  }
  return v;
}

}  // namespace client::daemon::api
