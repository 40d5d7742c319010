/*
 * Measures whether a UDP service answers at an address and how long the answer takes. ProbeUDPEcho
 * connects a non-blocking datagram socket to the target, sends one stamp and waits for a reply,
 * with WaitFor holding the send and all reads to one shared deadline. Connecting matters: the
 * kernel then delivers only datagrams from that peer and reports an ICMP refusal as a socket
 * error. A reply is judged by its length alone; its content is not compared with the stamp.
 */
#include "utils/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corelib/base/fd.h"
#include "corelib/base/ip.h"

namespace utils {

using corelib::Fd;
namespace {

// Waits for `events` until the deadline; false on time-out or failure.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The remainder is computed anew on each pass, so an interrupted poll does not stretch the
    // total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast truncates toward zero, so a deadline missed by less than 1 ms gives 0, not a
    // negative count, and still gets a 1 ms poll.
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    // Round up so a sub-millisecond remainder still waits.
    int n = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // poll also returns for an error on the socket, so true does not promise data; the caller's
    // recv then picks up the error.
    return true;
  }
}

bool ConnectedToItself(int fd, const sockaddr_storage& peer, socklen_t peerLen) {
  sockaddr_storage own{};
  socklen_t ownLen = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0 || ownLen != peerLen) return false;
  if (own.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(own);
    const auto& b = reinterpret_cast<const sockaddr_in&>(peer);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(own);
  const auto& b = reinterpret_cast<const sockaddr_in6&>(peer);
  return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

}  // namespace

ProbeResult ProbeUDPEcho(const std::string& virIP, int port, std::chrono::nanoseconds timeout) {
  std::optional<corelib::IPAddr> ip = corelib::IPAddr::Parse(virIP);
  if (!ip.has_value() || port < 0 || port > 65535) return {};

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip->Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, ip->Bytes().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, ip->Bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  Fd s(socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return {};
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
  // A target on a local address whose port the kernel also gave this socket
  // would read back the probe's own datagram; nothing else can listen there.
  if (ConnectedToItself(s.get(), ss, len)) return {};

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The wall clock only fills the stamp; the deadline and the round trip use the steady clock,
  // which clock adjustments cannot shift.
  const auto start_wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  const int64_t stamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start_wall.time_since_epoch()).count();
  uint8_t out[8];
  // The shift runs from 56 for the first byte down to 0 for the last, which puts the most
  // significant byte first on any host.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(stamp) >> (56 - 8 * i));
  if (!WaitFor(s.get(), POLLOUT, deadline)) return {};
  if (send(s.get(), out, sizeof out, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof out)) return {};

  for (;;) {
    if (!WaitFor(s.get(), POLLIN, deadline)) return {};
    uint8_t in[8];
    // MSG_TRUNC reports the datagram's full length; a longer one counts.
    ssize_t n = recv(s.get(), in, sizeof in, MSG_TRUNC);
    if (n < 0) {
      // Readiness can prove false by the time of the read, so wait again under the same deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      return {};  // e.g. a refusal (ICMP port unreachable)
    }
    // A short datagram ends the probe at once, even if time is left for a longer one.
    if (n < 8) return {};
    return {std::chrono::steady_clock::now() - start, true};
  }
}

}  // namespace utils
