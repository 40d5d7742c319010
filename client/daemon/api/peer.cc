#include "client/daemon/api/peer.h"

#include <sys/socket.h>

#include <charconv>

namespace client::daemon::api {

std::optional<PeerCred> ReadPeerCred(int fd) {
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 || addr.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return std::nullopt;
  }
  return PeerCred{static_cast<int32_t>(cred.pid), static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid)};
}

void PeerTable::Add(int fd, std::optional<PeerCred> cred) {
  std::lock_guard lock(mu_);
  byFd_[fd] = cred;
}

std::optional<PeerCred> PeerTable::Find(std::string_view peer) const {
  constexpr std::string_view kPrefix = "fd:";
  if (!peer.starts_with(kPrefix)) return std::nullopt;
  peer.remove_prefix(kPrefix.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), fd);
  if (ec != std::errc() || end != peer.data() + peer.size()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = byFd_.find(fd);
  if (it == byFd_.end()) return std::nullopt;
  return it->second;
}

}  // namespace client::daemon::api
