// Who is at the other end of each of the control socket's connections, and
// what each user holds of them: its open connections, counted against the
// bounds, and the memory budget its connections share. Each accepted
// connection's SO_PEERCRED is read once and goes with every call on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "client/daemon/server/caller_rights.h"
#include "corelib/rpc/budget.h"

namespace client::daemon::api {

// Whether a connection was kept, or which bound it met.
enum class ConnectionVerdict { kKept, kUserFull, kAllUsersFull };

// SO_PEERCRED of a connected socket; nullopt when it cannot be read (not a
// Unix-domain socket, or the option fails).
std::optional<server::Caller> ReadPeerCred(int fd);

// What a kept connection carries: its caller, read once, its place among
// its user's connections and its user's budget, both given back when the
// connection and its last call are gone.
struct Peer {
  std::optional<server::Caller> cred;
  std::shared_ptr<void> place;
  std::shared_ptr<corelib::rpc::Budget> budget;
};

class PeerTable {
 public:
  // `perUser` bytes for the connections of each user but root, `allUsers`
  // for all of them together; root's are counted against no bound.
  PeerTable(size_t memoryPerUser, size_t memoryAllUsers);

  // A connection of `cred`, unless its user already holds perUser open
  // connections or the users together allUsers; root is not counted and
  // never refused, a connection without credentials counts as one more
  // user.
  std::variant<std::shared_ptr<Peer>, ConnectionVerdict> Admit(const std::optional<server::Caller>& cred,
                                                               size_t perUser, size_t allUsers);
  // The open connections of a user (nullopt: those without credentials).
  size_t OpenOf(std::optional<uint32_t> user) const;

 private:
  struct Held {
    size_t connections = 0;
    std::weak_ptr<corelib::rpc::Budget> budget;
  };
  struct State {
    mutable std::mutex mu;
    std::map<std::optional<uint32_t>, Held> users;
    size_t allUsers = 0;  // connections of every user but root
  };
  const size_t memoryPerUser_;
  std::shared_ptr<corelib::rpc::Budget> allUsersBudget_;
  std::shared_ptr<corelib::rpc::Budget> rootBudget_;
  // Shared with the connections' places, which may outlive the table.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace client::daemon::api
