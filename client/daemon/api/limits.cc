#include "client/daemon/api/limits.h"

#include <fmt/format.h>

namespace client::daemon::api {

std::optional<grpc::Status> TooLong(std::initializer_list<BoundedText> texts) {
  for (const BoundedText& t : texts) {
    if (t.text.size() <= t.max) continue;
    return grpc::Status(grpc::StatusCode::UNKNOWN,
                        fmt::format("{} is too long: {} bytes, at most {}", t.what, t.text.size(), t.max));
  }
  return std::nullopt;
}

UserSlots::Slot UserSlots::Acquire(std::optional<uint32_t> user, size_t max) {
  std::lock_guard lock(state_->mu);
  size_t& held = state_->held[user];
  if (held >= max) return nullptr;
  ++held;
  // Points at the counts only to be non-null; the deleter gives the slot
  // back and keeps the counts alive on its own.
  return Slot(static_cast<void*>(state_.get()), [state = state_, user](void*) {
    std::lock_guard lock(state->mu);
    auto it = state->held.find(user);
    if (it != state->held.end() && --it->second == 0) state->held.erase(it);
  });
}

size_t UserSlots::Held(std::optional<uint32_t> user) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find(user);
  return it == state_->held.end() ? 0 : it->second;
}

}  // namespace client::daemon::api
