#include "client/daemon/api/server.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "client/daemon/api/limits.h"
#include "corelib/base/fd.h"
#include "corelib/log/log.h"
#include "corelib/rpc/server.h"

namespace client::daemon::api {

namespace {

using corelib::Err;
using corelib::Fail;
using corelib::log::R;
using namespace std::chrono_literals;

constexpr int kKeepaliveTimeMs = 5000;
constexpr int kKeepaliveTimeoutMs = 5000;
constexpr int kConnectionAgeGraceMs = 5000;
constexpr int kMinPingIntervalMs = 1000;
constexpr auto kGracefulStop = 5s;
// How long the work of calls cancelled by the forced stop may take to end
// before it is left behind: a manager call or a wait for the core's lock
// under a cancelled call ends at once.
constexpr auto kWorkAfterStop = 2s;

// The largest listen backlog the kernel grants (it cuts a larger one down to
// this): a user who connects in a loop fills a short queue before the accept
// loop comes round, and every other user's connect is refused meanwhile.
int ListenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > SOMAXCONN) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  return SOMAXCONN;
}

// The bound a refused connection met, as its user is told it.
std::string RefusalText(ConnectionVerdict verdict, const Limits& limits) {
  switch (verdict) {
    case ConnectionVerdict::kUserFull:
      return fmt::format("too many open control connections of this user (at most {})", limits.connectionsPerUser);
    case ConnectionVerdict::kAllUsersFull:
      return fmt::format("too many open control connections of all users but root (at most {})",
                         limits.connectionsAllUsers);
    case ConnectionVerdict::kKept:
      break;
  }
  return {};
}

// A listening Unix stream socket at path; a stale file there is removed first.
corelib::Result<corelib::Fd> ListenUnix(const std::string& path) {
  auto fail = [&](const char* step, int e) {
    return Fail(corelib::Wrapf(corelib::OsError(step, "", e), "listen unix {}", path));
  };
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return fail("bind", EINVAL);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  corelib::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind", errno);
  if (::listen(fd.get(), ListenBacklog()) != 0) return fail("listen", errno);
  return fd;
}

}  // namespace

corelib::Result<std::unique_ptr<Server>> Server::Init(client::daemon::server::Server* core) {
  return Listen(kSocketPath, std::make_unique<CoreService>(core));
}

corelib::Result<std::unique_ptr<Server>> Server::Listen(const std::string& path, std::unique_ptr<Service> service) {
  const Limits limits = service->limits();
  R.Debugf("grpc keep-alive params: {{MaxConnectionIdle:{}s MaxConnectionAge:0s MaxConnectionAgeGrace:{}s Time:{}s "
           "Timeout:{}s}}",
           limits.connectionIdle.count() / 1000, kConnectionAgeGraceMs / 1000, kKeepaliveTimeMs / 1000,
           kKeepaliveTimeoutMs / 1000);
  R.Debugf("grpc keep-alive enforcement policy: {{MinTime:{}s PermitWithoutStream:true}}", kMinPingIntervalMs / 1000);

  std::unique_ptr<Server> s(new Server);
  s->service_ = std::move(service);
  s->service_->Start();

  auto fd = ListenUnix(path);
  if (!fd.has_value()) return Fail(corelib::Wrapf(fd.error(), "failed to listen gRPC addr <{}>", path));
  if (::chmod(path.c_str(), 0777) != 0) {
    return Fail(corelib::Wrapf(corelib::OsError("chmod", path, errno), "failed to chmod gRPC addr <{}>", path));
  }

  corelib::rpc::ServerOptions o;
  o.maxConcurrentStreams = limits.streamsPerConnection;
  o.maxHeaderListBytes = limits.headerListBytes;
  // A request larger than any caller's bounded texts can make is refused
  // at its prefix, unread.
  o.maxReceiveMessageBytes = kMaxRequestBytes;
  // Ping an idle peer every 5 s, drop it after 5 s without an answer, also
  // while no call is open; accept peer pings down to 1 s apart. A peer that
  // stops reading (a stopped kelmarc) is dropped so, and its client
  // reconnects.
  o.keepaliveTime = std::chrono::milliseconds(kKeepaliveTimeMs);
  o.keepaliveTimeout = std::chrono::milliseconds(kKeepaliveTimeoutMs);
  o.minPingInterval = std::chrono::milliseconds(kMinPingIntervalMs);
  // A connection that holds no call costs a descriptor and buffers and
  // nothing else stops it from staying for good.
  o.idle = limits.connectionIdle;
  o.requestWait = limits.requestWait;
  auto served = corelib::rpc::Server::Start(
      fd->release(), [raw = s.get()](int conn) { return raw->accept(conn); }, s->service_.get(), o);
  if (!served.has_value()) return Fail(corelib::Wrapf(served.error(), "failed to listen gRPC addr <{}>", path));
  s->rpc_ = std::move(*served);
  R.Infof("gRPC server listening on {}", path);
  return s;
}

Server::~Server() { Shutdown(); }

corelib::rpc::Admitted Server::accept(int fd) {
  const std::optional<server::Caller> cred = ReadPeerCred(fd);
  const Limits& limits = service_->limits();
  auto admitted = service_->peers().Admit(cred, limits.connectionsPerUser, limits.connectionsAllUsers);
  corelib::rpc::Admitted a;
  if (auto* verdict = std::get_if<ConnectionVerdict>(&admitted)) {
    // Closed at once: the user's descriptors stay bounded, and root's next
    // connection is accepted behind it.
    a.refusal = RefusalText(*verdict, limits);
    noteRefused(cred);
    return a;
  }
  auto peer = std::get<std::shared_ptr<Peer>>(std::move(admitted));
  a.root = UserOf(cred) == 0u;
  a.budget = peer->budget;
  a.peer = std::move(peer);
  return a;
}

void Server::noteRefused(const std::optional<server::Caller>& cred) {
  // One line per 10 s at most, however fast a user reconnects.
  std::lock_guard lock(noteMu_);
  const auto now = std::chrono::steady_clock::now();
  ++refusedSinceNote_;
  if (lastRefusalNote_.has_value() && now - *lastRefusalNote_ < 10s) return;
  lastRefusalNote_ = now;
  const Limits& limits = service_->limits();
  const std::string who = cred.has_value() ? fmt::format("uid {}", cred->uid) : std::string("an unknown user");
  R.Warnf("refused {} control connection(s) of {}: at most {} per user and {} of all users but root are kept open",
          refusedSinceNote_, who, limits.connectionsPerUser, limits.connectionsAllUsers);
  refusedSinceNote_ = 0;
}

size_t Server::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    if (rpc_ != nullptr && !rpc_->Shutdown(kGracefulStop)) {
      R.Warn("gRPC server did not shutdown gracefully in time, forcefully shutting down...");
    }
    // The work of the cancelled calls sees its stop; what waits is dropped.
    if (service_ != nullptr) leftBehind_ = service_->Stop(kWorkAfterStop);
    if (leftBehind_ > 0) R.Warnf("left {} control call(s) behind, still running after the stop", leftBehind_);
  });
  return leftBehind_;
}

void Server::ServeConnection(int fd) {
  corelib::Fd conn(fd);
  if (rpc_ != nullptr) rpc_->Serve(conn.release());
}

}  // namespace client::daemon::api
