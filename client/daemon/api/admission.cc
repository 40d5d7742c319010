/*
 * Counts what each user's calls hold and refuses what would exceed the limits. A call goes through
 * Admit first and Hold second; each place taken is a shared pointer in the ticket whose deleter
 * gives it back. All counts sit in one state under one mutex, which the deleters lock as well, so
 * a place must not be released while that mutex is held.
 */
#include "client/daemon/api/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace client::daemon::api {

namespace {

Status Refusal(std::string text) { return Status(StatusCode::RESOURCE_EXHAUSTED, std::move(text)); }

}  // namespace

// Returns nullptr for kNothing, which has no count of its own; Hold relies on that to skip the
// extra place.
size_t* Admission::countOf(Held& held, Holds holds) {
  switch (holds) {
    case Holds::kMonitor:
      return &held.monitors;
    case Holds::kTransfer:
      return &held.transfers;
    case Holds::kLogCollection:
      return &held.logCollections;
    case Holds::kNothing:
      break;
  }
  return nullptr;
}

// The ticket is reset before the lock is taken, because dropping an old place runs a deleter that
// locks the same mutex.
std::optional<Status> Admission::Admit(const std::optional<server::Caller>& caller, Ticket* ticket) {
  *ticket = Ticket{};
  const User user = UserOf(caller);
  // Callers without identity are nullopt, which is not equal to 0: they are counted, all together
  // under one key.
  if (user == 0u) return std::nullopt;
  std::lock_guard lock(state_->mu);
  Held& held = state_->users[user];
  if (held.calls >= limits_.callsPerUser) {
    // The lookup above may have just created the record. With a limit of 0 it would otherwise stay
    // behind empty.
    if (held.calls == 0) state_->users.erase(user);
    return Refusal(fmt::format("too many calls of this user at once (at most {})", limits_.callsPerUser));
  }
  ++held.calls;
  // The pointer serves only as a handle; the deleter does the work. Its copy of `state` keeps the
  // counts alive when the ticket outlives the Admission.
  ticket->mine = std::shared_ptr<void>(state_.get(), [state = state_, user](void*) {
    std::lock_guard lock(state->mu);
    auto it = state->users.find(user);
    if (it != state->users.end() && --it->second.calls == 0) state->users.erase(it);
  });
  return std::nullopt;
}

// Expects a ticket whose `holds` and `working` are still empty, since replacing them here would
// run their deleters under the lock. Every limit is checked before anything is counted, so a
// refusal leaves nothing to undo.
std::optional<Status> Admission::Hold(const std::optional<server::Caller>& caller, Holds holds,
                                            Ticket* ticket) {
  const User user = UserOf(caller);
  if (user == 0u) return std::nullopt;
  std::lock_guard lock(state_->mu);
  // The call's own place keeps the user's record.
  Held& held = state_->users[user];
  size_t* extra = countOf(held, holds);
  switch (holds) {
    case Holds::kMonitor:
      if (*extra >= limits_.monitorsPerUser) {
        return Refusal(
            fmt::format("too many open tunnel monitors of this user (at most {})", limits_.monitorsPerUser));
      }
      break;
    case Holds::kTransfer:
      if (*extra >= limits_.transfersPerUser) {
        return Refusal(fmt::format("too many uploads, downloads and feedback streams of this user at once (at most {})",
                                   limits_.transfersPerUser));
      }
      break;
    case Holds::kLogCollection:
      if (*extra >= limits_.logCollectionsPerUser) {
        return Refusal(fmt::format(
            "too many feedback log collections of this user at once (at most {}); wait for one to end",
            limits_.logCollectionsPerUser));
      }
      break;
    case Holds::kNothing:
      break;
  }
  // A monitor's ticks are short and one at a time: it takes no place among
  // the working calls.
  const bool works = holds != Holds::kMonitor;
  if (works && state_->working >= limits_.callsAllUsers) {
    return Refusal(fmt::format("too many calls of local users at once (at most {})", limits_.callsAllUsers));
  }
  if (extra != nullptr) {
    ++*extra;
    ticket->holds = std::shared_ptr<void>(state_.get(), [state = state_, user, holds](void*) {
      std::lock_guard lock(state->mu);
      auto it = state->users.find(user);
      // If the user's record is already gone, its counts went with it and there is nothing to
      // lower.
      if (it != state->users.end()) --*countOf(it->second, holds);
    });
  }
  if (works) {
    ++state_->working;
    ticket->working = std::shared_ptr<void>(state_.get(), [state = state_](void*) {
      std::lock_guard lock(state->mu);
      --state->working;
    });
  }
  if (holds == Holds::kLogCollection) {
    // The user's bytes are split evenly: 100 bytes over 4 collections gives each 25. The lower
    // bound of 1 prevents a division by zero.
    ticket->logBytes = limits_.logBytesPerUser / static_cast<int64_t>(std::max<size_t>(limits_.logCollectionsPerUser, 1));
  }
  return std::nullopt;
}

size_t Admission::CallsOf(const User& user) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->users.find(user);
  return it == state_->users.end() ? 0 : it->second.calls;
}

}  // namespace client::daemon::api
