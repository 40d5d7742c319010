#include "client/daemon/api/peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <utility>

namespace client::daemon::api {

std::optional<server::Caller> ReadPeerCred(int fd) {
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
  return server::Caller{cred.uid, cred.gid, cred.pid};
}

ConnectionVerdict PeerTable::Admit(int fd, std::optional<server::Caller> cred, size_t perUser, size_t allUsers) {
  Conn conn;
  conn.cred = cred;
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    conn.dev = st.st_dev;
    conn.ino = st.st_ino;
  }
  const std::optional<uint32_t> user = userOf(conn);
  std::lock_guard lock(mu_);
  // Whatever held this number before has been closed.
  byFd_.erase(fd);
  if (user != 0u) {
    auto [mine, all] = countLocked(user);
    if (mine >= perUser || all >= allUsers) {
      // Only now look for connections gRPC has closed meanwhile: the common
      // case costs no system call per connection.
      sweepLocked();
      std::tie(mine, all) = countLocked(user);
      if (mine >= perUser) return ConnectionVerdict::kUserFull;
      if (all >= allUsers) return ConnectionVerdict::kAllUsersFull;
    }
  }
  byFd_[fd] = conn;
  return ConnectionVerdict::kKept;
}

std::optional<int> PeerTable::fdOf(std::string_view peer) {
  constexpr std::string_view kPrefix = "fd:";
  if (!peer.starts_with(kPrefix)) return std::nullopt;
  peer.remove_prefix(kPrefix.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), fd);
  if (ec != std::errc() || end != peer.data() + peer.size()) return std::nullopt;
  return fd;
}

std::optional<server::Caller> PeerTable::Find(std::string_view peer) const {
  const std::optional<int> fd = fdOf(peer);
  if (!fd.has_value()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = byFd_.find(*fd);
  if (it == byFd_.end()) return std::nullopt;
  return it->second.cred;
}

size_t PeerTable::OpenOf(std::optional<uint32_t> user) {
  std::lock_guard lock(mu_);
  sweepLocked();
  return countLocked(user).first;
}

std::shared_ptr<void> PeerTable::OpenCall(std::string_view peer, size_t max) {
  const std::optional<int> fd = fdOf(peer);
  if (!fd.has_value()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = byFd_.find(*fd);
  if (it == byFd_.end()) return nullptr;
  if (++it->second.calls == max + 1) shutDown(*fd, it->second);
  const ino_t ino = it->second.ino;
  return std::shared_ptr<void>(this, [this, fd = *fd, ino](void*) {
    std::lock_guard lock(mu_);
    auto c = byFd_.find(fd);
    if (c != byFd_.end() && c->second.ino == ino && c->second.calls > 0) --c->second.calls;
  });
}

void PeerTable::shutDown(int fd, const Conn& c) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  struct stat st{};
  if (::fstat(copy, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == c.dev && st.st_ino == c.ino) {
    // gRPC sees the connection fail, ends its calls and closes it.
    ::shutdown(copy, SHUT_RDWR);
  }
  ::close(copy);
}

void PeerTable::sweepLocked() {
  for (auto it = byFd_.begin(); it != byFd_.end();) {
    struct stat st{};
    const bool open = ::fstat(it->first, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == it->second.dev &&
                      st.st_ino == it->second.ino;
    it = open ? std::next(it) : byFd_.erase(it);
  }
}

std::pair<size_t, size_t> PeerTable::countLocked(std::optional<uint32_t> user) const {
  size_t mine = 0, all = 0;
  for (const auto& [fd, c] : byFd_) {
    const std::optional<uint32_t> u = userOf(c);
    if (u == 0u) continue;
    ++all;
    if (u == user) ++mine;
  }
  return {mine, all};
}

}  // namespace client::daemon::api
