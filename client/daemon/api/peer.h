// Peer credentials of the control socket's connections. Each accepted
// connection's SO_PEERCRED is read once and kept under the peer text gRPC
// gives its calls ("fd:N"), so every call can learn who is calling. The same
// table counts the connections each user holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace client::daemon::api {

// Whether a connection was kept, or which bound it met.
// kUserHeld: a connection of this user left the daemon's writes unread a
// moment ago, and its new ones are refused for a while.
enum class Admission { kAdmitted, kUserFull, kAllUsersFull, kUserHeld };

struct PeerCred {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// SO_PEERCRED of a connected socket; nullopt when it cannot be read (not a
// Unix-domain socket, or the option fails).
std::optional<PeerCred> ReadPeerCred(int fd);

class PeerTable {
 public:
  // Records the connection on fd, unless its user already holds perUser
  // open connections or the users together allUsers; root is not counted
  // and never refused, a connection without credentials counts as one more
  // user. When refused, nothing is recorded and the answer names the bound.
  // A descriptor number is reused only after gRPC has closed the connection
  // that held it, and no call of that one is left.
  Admission Admit(int fd, std::optional<PeerCred> cred, size_t perUser, size_t allUsers);
  // The credentials of the connection behind a call's peer text.
  std::optional<PeerCred> Find(std::string_view peer) const;
  // The user bounds count a call under: the uid of its connection, nullopt
  // when its credentials are unknown.
  std::optional<uint32_t> FindUser(std::string_view peer) const {
    const std::optional<PeerCred> cred = Find(peer);
    return cred.has_value() ? std::optional<uint32_t>(cred->uid) : std::nullopt;
  }
  // The open connections of a user (nullopt: those without credentials).
  size_t OpenOf(std::optional<uint32_t> user);
  // Shuts down, both ways, each open connection whose send queue has not
  // been empty at any call since `stall` ago: its peer leaves the daemon's
  // writes unread. gRPC can end no call that waits on such a write (not even
  // by cancelling it), and each holds a server thread. Called a few times
  // a second; the number shut down.
  // Its user (other than root) is refused new connections for `hold`
  // after: reconnecting at once would take the threads again.
  size_t ShutDownStalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds stall,
                         std::chrono::milliseconds hold);
  // Whether the connection behind a call's peer text holds answers its peer
  // has not read yet.
  bool Unread(std::string_view peer) const;
  // Shuts down at once every open connection of `user` (never root) whose
  // answers wait unread, and refuses its new ones for `hold`: its calls hold
  // more server threads than its bounds let it have, as their answers
  // cannot be written. Looks at most once in 50 ms a user; the number shut
  // down.
  size_t ShutDownUnread(std::optional<uint32_t> user, std::chrono::steady_clock::time_point now,
                        std::chrono::milliseconds hold);

 private:
  struct Conn {
    std::optional<PeerCred> cred;
    // The socket's identity: a number that gRPC closed and the daemon
    // reused for another file shows another one.
    dev_t dev = 0;
    ino_t ino = 0;
    // Since when its send queue has not been seen empty.
    std::optional<std::chrono::steady_clock::time_point> unreadSince;
  };
  static std::optional<uint32_t> userOf(const Conn& c) {
    return c.cred.has_value() ? std::optional<uint32_t>(c.cred->uid) : std::nullopt;
  }
  // A descriptor of its own for the connection recorded as c on fd, or
  // gone when fd no longer holds that socket (or fd < 0 without gone:
  // out of descriptors).
  struct Copy {
    int fd;
    bool gone;
  };
  static Copy copyOf(int fd, const Conn& c);
  // Whether the socket's send queue holds answers its peer has not read.
  static bool unread(int fd);
  // The descriptor number of a peer text "fd:N".
  static std::optional<int> fdOf(std::string_view peer);
  // Drops the connections that gRPC has closed since they were recorded.
  void sweepLocked();
  // Open connections of `user`, and of every user but root.
  std::pair<size_t, size_t> countLocked(std::optional<uint32_t> user) const;

  mutable std::mutex mu_;
  std::map<int, Conn> byFd_;
  // Users refused until then: a connection of theirs left writes unread.
  std::map<std::optional<uint32_t>, std::chrono::steady_clock::time_point> heldUntil_;
  std::map<std::optional<uint32_t>, std::chrono::steady_clock::time_point> lastUnreadCheck_;
};

}  // namespace client::daemon::api
