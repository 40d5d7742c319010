#include "client/daemon/server/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "corelib/log/log.h"

namespace client::daemon::server {
namespace {

using corelib::log::R;

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "?";
}

// c-ares's socket layer with the mark applied before every connect: a socket
// that cannot be marked is not used at all.
ares_socket_t MarkedSocket(int domain, int type, int protocol, void*) {
  return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int MarkedClose(ares_socket_t fd, void*) { return close(fd); }

int MarkedConnect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* user) {
  const int mark = *static_cast<const int*>(user);
  R.Tracef("[DNS-Bypass] Intercepted DNS query to {}, applying mark {}", SockaddrText(addr), mark);
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return -1;
  return connect(fd, addr, len);
}

ares_ssize_t MarkedRecvfrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                            ares_socklen_t* fromlen, void*) {
  return recvfrom(fd, buf, len, flags, from, fromlen);
}

ares_ssize_t MarkedSendv(ares_socket_t fd, const iovec* iov, int iovcnt, void*) {
  return writev(fd, iov, iovcnt);
}

const ares_socket_functions kMarkedFunctions = {MarkedSocket, MarkedClose, MarkedConnect, MarkedRecvfrom,
                                                MarkedSendv};

struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<corelib::IPAddr> addrs;
};

void OnAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* st = static_cast<LookupState*>(arg);
  st->done = true;
  st->status = status;
  if (status != ARES_SUCCESS || res == nullptr) {
    if (res != nullptr) ares_freeaddrinfo(res);
    return;
  }
  for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (n->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (auto ip = corelib::IPAddr::Parse(buf); ip && std::find(st->addrs.begin(), st->addrs.end(), *ip) == st->addrs.end()) {
      st->addrs.push_back(*ip);
    }
  }
  ares_freeaddrinfo(res);
  std::stable_partition(st->addrs.begin(), st->addrs.end(), [](const corelib::IPAddr& a) { return a.Is4(); });
}

// Runs the channel until the lookup is done or `deadline` has passed (then
// false).
// c-ares ends each exchange at its own time-out but then tries again, the
// next server and the next search name: only the deadline bounds the sum.
bool RunChannel(ares_channel channel, const LookupState& st, std::chrono::steady_clock::time_point deadline) {
  while (!st.done) {
    // Rounded up: poll waits in whole milliseconds, and a remainder cut
    // down to zero would end the lookup before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval tv{};
    timeval* tvp = ares_timeout(channel, nullptr, &tv);
    int timeout_ms = tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 1000;
    timeout_ms = static_cast<int>(std::min<long long>(timeout_ms, left));
    int rc = poll(fds, n, timeout_ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
  return true;
}

}  // namespace

MarkedResolver::MarkedResolver(MarkedResolverOptions options) : options_(std::move(options)) { LibraryInit(); }

corelib::Result<std::vector<corelib::IPAddr>> MarkedResolver::LookupHost(const std::string& host) const {
  ares_options opts{};
  opts.timeout = static_cast<int>(options_.timeout.count());
  ares_channel channel = nullptr;
  if (int rc = ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS); rc != ARES_SUCCESS) {
    return corelib::Fail(corelib::Errorf("lookup {}: {}", host, ares_strerror(rc)));
  }
  int mark = options_.mark;
  ares_set_socket_functions(channel, &kMarkedFunctions, &mark);
  if (!options_.servers.empty()) {
    std::string csv;
    for (const auto& s : options_.servers) csv += (csv.empty() ? "" : ",") + s;
    if (int rc = ares_set_servers_ports_csv(channel, csv.c_str()); rc != ARES_SUCCESS) {
      ares_destroy(channel);
      return corelib::Fail(corelib::Errorf("lookup {}: dns servers {}: {}", host, csv, ares_strerror(rc)));
    }
  }
  LookupState st;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAddrInfo, &st);
  const bool inTime = RunChannel(channel, st, std::chrono::steady_clock::now() + options_.deadline);
  if (!st.done) {
    // Past the deadline or a failed poll: cancelling runs the callback with
    // ARES_ECANCELLED.
    ares_cancel(channel);
  }
  ares_destroy(channel);
  if (!inTime) {
    return corelib::Fail(corelib::Errorf("lookup {}: no answer within {}ms", host, options_.deadline.count()));
  }
  if (st.status != ARES_SUCCESS) return corelib::Fail(corelib::Errorf("lookup {}: {}", host, ares_strerror(st.status)));
  if (st.addrs.empty()) return corelib::Fail(corelib::Errorf("lookup {}: no such host", host));
  return st.addrs;
}

::utils::Resolver MarkedResolver::AsResolver() const {
  MarkedResolver copy = *this;
  return [copy](const std::string& host) { return copy.LookupHost(host); };
}

}  // namespace client::daemon::server
