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

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "corelib/rpc/first_frame.h"

namespace client::cli::handler {

namespace {

using Clock = std::chrono::steady_clock;

// A refusal's text is a short sentence; anything longer is not the daemon's.
constexpr size_t kMaxRefusal = 1024;
// The most the probe reads: a GOAWAY of the longest refusal.
constexpr size_t kMaxRead = 9 + 8 + kMaxRefusal;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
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

  // Read until the first frame tells, before the deadline.
  std::string got;
  corelib::rpc::FirstFrame first;
  char buf[kMaxRead];
  while (first.kind == corelib::rpc::FirstFrame::Kind::kIncomplete && got.size() < kMaxRead) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t k = ::recv(fd, buf, kMaxRead - got.size(), MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
    first = corelib::rpc::ReadFirstFrame(got, kMaxRefusal);
  }
  if (first.kind == corelib::rpc::FirstFrame::Kind::kSettings) {
    out.kind = Probe::kServed;
    out.fd = std::move(sock);
    out.received = std::move(got);
    return out;
  }
  if (first.kind == corelib::rpc::FirstFrame::Kind::kGoaway) {
    out.kind = Probe::kRefused;
    out.refusal = std::move(first.debugData);
    // A refusal that gives no reason still says what happened.
    if (out.refusal.empty()) {
      out.refusal = fmt::format("the daemon refused the connection ({})", nghttp2_http2_strerror(first.errorCode));
    }
  }
  return out;
}

}  // namespace client::cli::handler
