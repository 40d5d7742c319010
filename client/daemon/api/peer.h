// Peer credentials of the control socket's connections. Each accepted
// connection's SO_PEERCRED is read once and kept under the peer text gRPC
// gives its calls ("fd:N"), so every call can learn who is calling.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace client::daemon::api {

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
  // The connection on fd: a descriptor number is reused only after gRPC has
  // closed the connection that held it, and no call of that one is left.
  void Add(int fd, std::optional<PeerCred> cred);
  // The credentials of the connection behind a call's peer text.
  std::optional<PeerCred> Find(std::string_view peer) const;

 private:
  mutable std::mutex mu_;
  std::map<int, std::optional<PeerCred>> byFd_;
};

}  // namespace client::daemon::api
