// Peer credentials of the control socket's connections. Each accepted
// connection's SO_PEERCRED is read once and kept under the peer text gRPC
// gives its calls ("fd:N"), so every call can learn who is calling. The same
// table counts the connections each user holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "client/daemon/server/caller_rights.h"

namespace client::daemon::api {

// Whether a connection was kept, or which bound it met.
enum class ConnectionVerdict { kKept, kUserFull, kAllUsersFull };

// SO_PEERCRED of a connected socket; nullopt when it cannot be read (not a
// Unix-domain socket, or the option fails).
std::optional<server::Caller> ReadPeerCred(int fd);

class PeerTable {
 public:
  // Records the connection on fd, unless its user already holds perUser
  // open connections or the users together allUsers; root is not counted
  // and never refused, a connection without credentials counts as one more
  // user. When refused, nothing is recorded and the answer names the bound.
  // A descriptor number is reused only after gRPC has closed the connection
  // that held it, and no call of that one is left.
  ConnectionVerdict Admit(int fd, std::optional<server::Caller> cred, size_t perUser, size_t allUsers);
  // The credentials of the connection behind a call's peer text.
  std::optional<server::Caller> Find(std::string_view peer) const;
  // The open connections of a user (nullopt: those without credentials).
  size_t OpenOf(std::optional<uint32_t> user);
  // Counts a call open on the connection behind `peer` until the returned
  // token goes (its answer written, or the call cancelled). A connection
  // with more than `max` open calls is shut down: its peer took no notice of
  // the bound on its streams (gRPC enforces that bound only once the peer
  // has acknowledged it), and each call costs memory until its answer is
  // written, which such a peer may never let happen.
  std::shared_ptr<void> OpenCall(std::string_view peer, size_t max);

 private:
  struct Conn {
    std::optional<server::Caller> cred;
    // The socket's identity: a number that gRPC closed and the daemon
    // reused for another file shows another one.
    dev_t dev = 0;
    ino_t ino = 0;
    size_t calls = 0;
  };
  static std::optional<uint32_t> userOf(const Conn& c) {
    return c.cred.has_value() ? std::optional<uint32_t>(c.cred->uid) : std::nullopt;
  }
  // The descriptor number of a peer text "fd:N".
  static std::optional<int> fdOf(std::string_view peer);
  // Shuts the connection recorded as c on fd down both ways, through a copy
  // of the descriptor whose identity is checked first: gRPC may close the
  // number meanwhile and another socket take it.
  static void shutDown(int fd, const Conn& c);
  // Drops the connections that gRPC has closed since they were recorded.
  void sweepLocked();
  // Open connections of `user`, and of every user but root.
  std::pair<size_t, size_t> countLocked(std::optional<uint32_t> user) const;

  mutable std::mutex mu_;
  std::map<int, Conn> byFd_;
};

}  // namespace client::daemon::api
