// The same-host guard: refuses a service node that runs on this machine.
#include "client/daemon/server/loopguard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "client/daemon/server/server.h"
#include "corelib/base/fd.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"
#include "utils/wgctrl/client.h"

namespace client::daemon::server {

using corelib::log::R;

namespace {

// One budget shared by connect, handshake and disconnect together, not a limit for each.
constexpr int kSSHProbeTimeoutMs = 3000;

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

using ProbeClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, 0 once it has passed.
int msLeft(ProbeClock::time_point deadline) {
  // The cast truncates, so 0.4 ms left counts as 0. Clamping matters because poll takes a negative
  // timeout as waiting forever.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A non-blocking TCP connection to 127.0.0.1:port made before `deadline`;
// none on failure.
corelib::Fd dialLoopback(int port, ProbeClock::time_point deadline) {
  corelib::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // On a non-blocking socket EINPROGRESS means the connect is still under way; any other errno
    // is a final failure.
    if (errno != EINPROGRESS) return {};
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    // A ready socket only says that the connect has ended, not that it succeeded: a refused port
    // also wakes poll, and SO_ERROR then holds the reason. A poll result of 0 is the deadline
    // running out.
    if (::poll(&p, 1, msLeft(deadline)) != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      return {};
    }
  }
  return fd;
}

// Runs one non-blocking libssh2 step until it is done or `deadline` has
// passed, waiting on the socket in the directions the session asks for.
template <typename Step>
int untilDeadline(LIBSSH2_SESSION* s, int fd, ProbeClock::time_point deadline, Step step) {
  // The step runs before the clock is looked at, so it gets one try even when the deadline has
  // already passed. Any result but EAGAIN, error or success, goes straight back to the caller.
  for (;;) {
    const int rc = step();
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    const int left = msLeft(deadline);
    if (left == 0) return LIBSSH2_ERROR_TIMEOUT;
    const int dir = libssh2_session_block_directions(s);
    pollfd p{fd, 0, 0};
    if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
    if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
    // With no events requested, poll would report only errors and hang-ups, and arriving data
    // would not wake the loop.
    if (p.events == 0) p.events = POLLIN;
    // An interrupted or timed-out poll just goes round again, and the time left is recomputed from
    // the fixed deadline, so signals cannot stretch the wait.
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return LIBSSH2_ERROR_SOCKET_RECV;
  }
}

// The host key blob in authorized-keys form: its own type name, a blank
// and the Base64 of the blob.
std::string authorizedKey(const char* blob, size_t len) {
  if (len < 4) return "";
  const auto* b = reinterpret_cast<const unsigned char*>(blob);
  // The blob opens with a four-byte big-endian length and then the type name. For an Ed25519 key
  // the bytes 00 00 00 0b give tlen 11, and the next 11 bytes are "ssh-ed25519".
  const size_t tlen = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
  // Keeps the read of the name inside the blob when the length it states is larger than what
  // follows.
  if (tlen == 0 || 4 + tlen > len) return "";
  std::string out(blob + 4, tlen);
  // Base64 needs four characters per started group of three bytes, and EVP_EncodeBlock also writes
  // a closing NUL. A 51-byte Ed25519 blob gets 4 * 17 + 1 = 69 bytes, of which the resize keeps
  // 68.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), b, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return out + " " + b64;
}

}  // namespace

// A control interface that cannot be opened or listed gives the same empty answer as no match, so
// such a failure does not block the connection; the warning tells the two apart.
std::optional<std::string> localWireGuardDevice(const std::string& key) {
  auto client = ::utils::wgctrl::Client::New();
  if (!client.has_value()) {
    R.Warnf("same-host guard: open the WireGuard control interface failed, skipping WireGuard identity check: {}",
            client.error());
    return std::nullopt;
  }
  auto devices = (*client)->Devices();
  std::optional<std::string> found;
  if (!devices.has_value()) {
    R.Warnf("same-host guard: list WireGuard devices failed, skipping WireGuard identity check: {}", devices.error());
  } else {
    for (const auto& d : *devices) {
      if (d.PublicKey.String() == key) {
        found = d.Name;
        break;
      }
    }
  }
  (void)(*client)->Close();
  return found;
}

bool isLocalIP(const corelib::IPAddr& ip) {
  // The unspecified address (0.0.0.0, ::) reaches this host when dialled.
  if (ip.IsLoopback() || ip.IsUnspecified()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    R.Warnf("same-host guard: list interface addresses failed: {}", corelib::ErrnoText(errno));
    // A failed listing counts as not local, leaving the decision to the caller's other checks.
    return false;
  }
  bool local = false;
  for (ifaddrs* a = list; a != nullptr && !local; a = a->ifa_next) {
    // getifaddrs may return an entry without an address, so this must come before the family is
    // read.
    if (a->ifa_addr == nullptr) continue;
    std::optional<corelib::IPAddr> addr;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof(buf));
      addr = corelib::IPAddr::Parse(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof(buf));
      addr = corelib::IPAddr::Parse(buf);
    }
    local = addr.has_value() && *addr == ip;
  }
  ::freeifaddrs(list);
  return local;
}

// Compares the key that the local listener presents with the expected one; every failure on the
// way, from a refused connect to a missed deadline, answers false.
bool sshEndpointIsLocal(int port, const std::string& expectedKey) {
  const std::string want = Trim(expectedKey);
  // Without a key to compare there is no point in dialling.
  if (want.empty()) return false;
  // One deadline for the whole probe: it runs under the daemon's lock.
  const auto deadline = ProbeClock::now() + std::chrono::milliseconds(kSSHProbeTimeoutMs);
  // Declared ahead of the session, so the socket stays open until the session has been freed.
  const corelib::Fd conn = dialLoopback(port, deadline);
  if (!conn) return false;
  const int fd = conn.get();
  // libssh2's global initialisation is not thread-safe, so it runs once per process.
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
  std::string got;
  // Only the key exchange runs: the host key is read and the session ends
  // before any authentication (user "kelm-loopguard" is never sent).
  if (LIBSSH2_SESSION* s = libssh2_session_init()) {
    // Non-blocking mode makes libssh2 return EAGAIN instead of waiting, which is what lets
    // untilDeadline enforce the time limit.
    libssh2_session_set_blocking(s, 0);
    if (untilDeadline(s, fd, deadline, [&] { return libssh2_session_handshake(s, fd); }) == 0) {
      size_t len = 0;
      int type = 0;
      // The blob belongs to the session, so it is turned into a string of its own before the
      // session is freed.
      if (const char* blob = libssh2_session_hostkey(s, &len, &type)) got = Trim(authorizedKey(blob, len));
      (void)untilDeadline(s, fd, deadline, [&] { return libssh2_session_disconnect(s, "host key captured"); });
    }
    libssh2_session_free(s);
  }
  // The whole line must match, so an expected key with a trailing comment would not be equal.
  return !got.empty() && got == want;
}

// Tries the WireGuard key, then the endpoint address, then the SSH host key, and returns at the
// first match with its reason. An empty verdict means that none matched.
Server::SameHostVerdict Server::detectSameHostServiceNode(const mgr::Connection_Stream_OnlineConfig& onlineCfg,
                                                          const std::string& serviceIP, int servicePort) {
  KELM_ASSERT_HELD(mu_);
  if (onlineCfg.has_wireguard() && !onlineCfg.wireguard().service_public_key().empty()) {
    if (auto dev = localWireGuardDevice(onlineCfg.wireguard().service_public_key())) {
      return {fmt::format("its WireGuard public key matches local device {}", corelib::Quote(*dev)), true};
    }
  }
  if (!serviceIP.empty()) {
    // Text that does not parse as an IP address is passed over, and the SSH check still gets its
    // turn.
    if (auto ip = corelib::IPAddr::Parse(serviceIP); ip.has_value() && isLocalIP(*ip)) {
      return {fmt::format("its endpoint {} is a local address", serviceIP), true};
    }
  }
  // Comes last because it is the one check that dials, and it can hold mu_ for up to three
  // seconds.
  if (onlineCfg.tunnel_provider() == "ssh" && onlineCfg.has_ssh() && servicePort > 0 &&
      sshEndpointIsLocal(servicePort, onlineCfg.ssh().service_public_key())) {
    return {fmt::format("its SSH host key matches a local listener on port {}", servicePort), true};
  }
  return {};
}

}  // namespace client::daemon::server
