#include "client/cli/handler/probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace client::cli::handler {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFrameHeader = 9;
constexpr uint8_t kTypeSettings = 4;
constexpr uint8_t kTypeGoaway = 7;
// A refusal's text is a short sentence; anything longer is not the daemon's.
constexpr size_t kMaxRefusal = 1024;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The next n bytes of the socket into buf, before the deadline; peeked (left
// unread) when peek is set. False on end of stream, failure or time out.
bool Recv(int fd, char* buf, size_t n, bool peek, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t k = peek ? ::recv(fd, buf, n, MSG_PEEK | MSG_DONTWAIT) : ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k <= 0) return false;
    if (!peek) {
      got += static_cast<size_t>(k);
    } else if (static_cast<size_t>(k) == n) {
      return true;
    } else {
      // Part of it is there, so poll would not wait for the rest.
      ::usleep(1000);
    }
  }
  return true;
}

}  // namespace

Probe ProbeDaemon(const std::string& path, std::chrono::milliseconds wait) {
  const Clock::time_point deadline = Clock::now() + wait;
  Probe out;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return out;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  corelib::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return out;
  const int fd = sock.get();
  // A blocking connect to a full backlog sleeps until the daemon accepts
  // (or this time out passes) instead of failing at once.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR && MsLeft(deadline) > 0);
  if (rc != 0) return out;
  const timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));

  unsigned char h[kFrameHeader];
  if (!Recv(fd, reinterpret_cast<char*>(h), sizeof(h), true, deadline)) return out;
  const size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
  const bool stream0 = (h[5] & 0x7f) == 0 && h[6] == 0 && h[7] == 0 && h[8] == 0;
  if (h[3] == kTypeSettings && stream0) {
    out.kind = Probe::kServed;
    out.fd = std::move(sock);
    return out;
  }
  std::string frame(kFrameHeader + len, '\0');
  if (h[3] == kTypeGoaway && stream0 && len >= 8 && len - 8 <= kMaxRefusal &&
      Recv(fd, frame.data(), frame.size(), false, deadline)) {
    out.kind = Probe::kRefused;
    out.refusal = frame.substr(kFrameHeader + 8);
  }
  return out;
}

}  // namespace client::cli::handler
