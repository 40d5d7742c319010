// What a call of one user may take before it reaches the core: the one place
// the bounds of limits.h are counted and refused. Every call passes here
// once, with its caller read once from its connection.
#pragma once

#include "corelib/rpc/status.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "client/daemon/api/limits.h"
#include "client/daemon/api/work.h"
#include "client/daemon/server/caller_rights.h"

namespace client::daemon::api {

using corelib::rpc::Status;
using corelib::rpc::StatusCode;

// The user a caller counts as: its uid, nullopt without identity.
inline User UserOf(const std::optional<server::Caller>& caller) {
  return caller.has_value() ? User(caller->uid) : std::nullopt;
}

// What a call holds besides its place among its user's calls.
enum class Holds { kNothing, kMonitor, kTransfer, kLogCollection };

// A call's places; each goes back when the last copy of it goes.
struct Ticket {
  // Among its user's calls, taken with its headers: kept until the call is
  // done and its work has ended.
  std::shared_ptr<void> mine;
  // What it holds besides, taken with its request: kept as long.
  std::shared_ptr<void> holds;
  // Among the calls of all users that wait for a worker or run on one:
  // dropped when its work ends, also while its answer waits for its peer.
  std::shared_ptr<void> working;
  // The most a feedback log slice of the call may hold.
  int64_t logBytes = INT64_MAX;
};

class Admission {
 public:
  explicit Admission(const Limits& limits) : limits_(limits) {}

  // A call's place among its user's calls in ticket->mine, when its headers
  // come; then, when its request has come, what it holds besides and its
  // place among the working calls in the rest of *ticket. Each answers with
  // the refusal instead: RESOURCE_EXHAUSTED with a text that names the
  // bound. Root is never refused and never counted.
  std::optional<Status> Admit(const std::optional<server::Caller>& caller, Ticket* ticket);
  std::optional<Status> Hold(const std::optional<server::Caller>& caller, Holds holds, Ticket* ticket);

  // What a user holds now (tests).
  size_t CallsOf(const User& user) const;

 private:
  struct Held {
    size_t calls = 0;
    size_t monitors = 0;
    size_t transfers = 0;
    size_t logCollections = 0;
  };
  struct State {
    mutable std::mutex mu;
    std::map<User, Held> users;
    size_t working = 0;
  };
  static size_t* countOf(Held& held, Holds holds);

  const Limits limits_;
  // Shared with the tickets, which may outlive the server.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace client::daemon::api
