/*
 * Turns a target's text into a connected socket in two steps. ParseTarget splits the text into a
 * socket path or a host and port without looking anything up; Dial then builds the address, or
 * resolves the host, and has DialOne connect to each candidate until one succeeds. The status code
 * a failed attempt leaves in *failed decides whether the next address is tried.
 */
#include "corelib/rpc/dial.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace corelib::rpc {

namespace {

// A connected, non-blocking stream socket to one address, or -1.
int DialOne(const sockaddr* addr, socklen_t len, const ConnectBound& bound, Status* failed) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failed = Status(StatusCode::UNAVAILABLE, bound.what + ": socket: " + SysErrorText(errno));
    return -1;
  }
  int rv;
  do {
    rv = ::connect(fd, addr, len);
  } while (rv != 0 && errno == EINTR);
  // EINPROGRESS is the usual answer of a non-blocking connect still under way; other errors are
  // final for this address.
  if (rv != 0 && errno != EINPROGRESS) {
    *failed = Status(StatusCode::UNAVAILABLE, bound.what + ": " + SysErrorText(errno));
    ::close(fd);
    return -1;
  }
  if (rv != 0) {
    if (!bound.Wait(fd, POLLOUT, failed)) {
      ::close(fd);
      return -1;
    }
    // Writable means only that the connect has finished, not that it succeeded; SO_ERROR holds its
    // outcome, such as ECONNREFUSED.
    int err = 0;
    socklen_t elen = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
    if (err != 0) {
      *failed = Status(StatusCode::UNAVAILABLE, bound.what + ": " + SysErrorText(err));
      ::close(fd);
      return -1;
    }
  }
  // Turns off Nagle's delay for small writes, an option that exists only for TCP. Its result is
  // ignored because the connection works without it.
  if (addr->sa_family != AF_UNIX) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return fd;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view t) {
  Target out;
  out.text = std::string(t);
  if (t.starts_with("unix:")) {
    t.remove_prefix(5);
    if (t.starts_with("//")) t.remove_prefix(2);
    if (t.empty()) return std::nullopt;
    out.unix = true;
    out.path = std::string(t);
    return out;
  }
  if (t.starts_with("[")) {
    const size_t close = t.find(']');
    // The brackets keep the address's own colons apart from the port's. In "[::1]:443" the bracket
    // closes at index 4, so the host is "::1" and the port starts at index 6. The size check must
    // come before t[close + 1] is read.
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') return std::nullopt;
    out.host = std::string(t.substr(1, close - 1));
    out.port = std::string(t.substr(close + 2));
  } else {
    const size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(t.substr(0, colon));
    out.port = std::string(t.substr(colon + 1));
  }
  // Refuses forms such as ":443" and "host:". The port's digits aren't checked here;
  // AI_NUMERICSERV makes getaddrinfo reject a service name.
  if (out.host.empty() || out.port.empty()) return std::nullopt;
  return out;
}

int Dial(const Target& t, const ConnectBound& bound, Status* failed) {
  if (t.unix) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, since the zeroed last byte has to remain
    // as the terminator.
    if (t.path.size() >= sizeof(a.sun_path)) {
      *failed = Status(StatusCode::UNAVAILABLE, bound.what + ": the socket path is too long");
      return -1;
    }
    std::memcpy(a.sun_path, t.path.data(), t.path.size());
    return DialOne(reinterpret_cast<sockaddr*>(&a), sizeof(a), bound, failed);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rv = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res);
  // getaddrinfo returns its own codes, not errno values; only EAI_SYSTEM means that errno holds
  // the cause.
  if (rv != 0) {
    *failed = Status(StatusCode::UNAVAILABLE,
                     fmt::format("{}: resolve {}: {}", bound.what, t.host,
                                 rv == EAI_SYSTEM ? SysErrorText(errno) : std::string(gai_strerror(rv))));
    return -1;
  }
  int fd = -1;
  // *failed keeps the last failure, even when a later address connects, so success is told by the
  // descriptor alone.
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = DialOne(ai->ai_addr, ai->ai_addrlen, bound, failed);
    // A passed bound or a cancel ends the tries; a refusal tries the next.
    if (fd < 0 && failed->error_code() != StatusCode::UNAVAILABLE) break;
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace corelib::rpc
