#include "client/daemon/api/peer.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <utility>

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

Admission PeerTable::Admit(int fd, std::optional<PeerCred> cred, size_t perUser, size_t allUsers) {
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
    if (auto held = heldUntil_.find(user); held != heldUntil_.end()) {
      if (std::chrono::steady_clock::now() < held->second) return Admission::kUserHeld;
      heldUntil_.erase(held);
    }
    auto [mine, all] = countLocked(user);
    if (mine >= perUser || all >= allUsers) {
      // Only now look for connections gRPC has closed meanwhile: the common
      // case costs no system call per connection.
      sweepLocked();
      std::tie(mine, all) = countLocked(user);
      if (mine >= perUser) return Admission::kUserFull;
      if (all >= allUsers) return Admission::kAllUsersFull;
    }
  }
  byFd_[fd] = conn;
  return Admission::kAdmitted;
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

std::optional<PeerCred> PeerTable::Find(std::string_view peer) const {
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

PeerTable::Copy PeerTable::copyOf(int fd, const Conn& c) {
  // Looked at and shut down through a copy of the descriptor: gRPC may close
  // the number meanwhile and another socket take it, but the copy still
  // names the file whose identity was checked.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return {-1, errno == EBADF};
  struct stat st{};
  if (::fstat(copy, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != c.dev || st.st_ino != c.ino) {
    ::close(copy);
    return {-1, true};
  }
  return {copy, false};
}

bool PeerTable::unread(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

bool PeerTable::Unread(std::string_view peer) const {
  const std::optional<int> fd = fdOf(peer);
  if (!fd.has_value()) return false;
  std::lock_guard lock(mu_);
  auto it = byFd_.find(*fd);
  if (it == byFd_.end()) return false;
  const Copy copy = copyOf(it->first, it->second);
  if (copy.fd < 0) return false;
  const bool waiting = unread(copy.fd);
  ::close(copy.fd);
  return waiting;
}

size_t PeerTable::ShutDownStalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds stall,
                                  std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto it = byFd_.begin(); it != byFd_.end();) {
    auto& [fd, c] = *it;
    const Copy copy = copyOf(fd, c);
    if (copy.gone) {
      it = byFd_.erase(it);  // closed by gRPC since
      continue;
    }
    if (copy.fd < 0) {
      ++it;  // out of descriptors: again at the next sweep
      continue;
    }
    if (!unread(copy.fd)) {
      c.unreadSince.reset();
    } else if (!c.unreadSince.has_value()) {
      c.unreadSince = now;
    } else if (now - *c.unreadSince >= stall) {
      // gRPC sees the connection fail, ends its calls and closes it.
      ::shutdown(copy.fd, SHUT_RDWR);
      c.unreadSince.reset();
      if (userOf(c) != 0u) heldUntil_[userOf(c)] = now + hold;
      ++n;
    }
    ::close(copy.fd);
    ++it;
  }
  return n;
}

size_t PeerTable::ShutDownUnread(std::optional<uint32_t> user, std::chrono::steady_clock::time_point now,
                                 std::chrono::milliseconds hold) {
  if (user == 0u) return 0;
  std::lock_guard lock(mu_);
  // Once in a while: every call of such a user past the bound asks.
  constexpr auto kEvery = std::chrono::milliseconds(50);
  if (auto last = lastUnreadCheck_.find(user); last != lastUnreadCheck_.end() && now - last->second < kEvery) {
    return 0;
  }
  lastUnreadCheck_[user] = now;
  size_t n = 0;
  for (auto it = byFd_.begin(); it != byFd_.end();) {
    auto& [fd, c] = *it;
    if (userOf(c) != user) {
      ++it;
      continue;
    }
    const Copy copy = copyOf(fd, c);
    if (copy.gone) {
      it = byFd_.erase(it);
      continue;
    }
    if (copy.fd >= 0) {
      if (unread(copy.fd)) {
        ::shutdown(copy.fd, SHUT_RDWR);
        c.unreadSince.reset();
        ++n;
      }
      ::close(copy.fd);
    }
    ++it;
  }
  if (n > 0) heldUntil_[user] = now + hold;
  return n;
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
