#include "client/daemon/api/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "client/daemon/api/limits.h"
#include "corelib/log/log.h"

namespace client::daemon::api {

namespace {

using corelib::Err;
using corelib::Fail;
using corelib::log::R;
using namespace std::chrono_literals;

constexpr int kMaxMessageSize = 1 << 30;
constexpr int kKeepaliveTimeMs = 5000;
constexpr int kKeepaliveTimeoutMs = 5000;
constexpr int kConnectionAgeGraceMs = 5000;
constexpr int kMinPingIntervalMs = 1000;
constexpr auto kGracefulStop = 5s;
// How long the work of calls cancelled by the forced stop may take to end
// before it is left behind.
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

// An HTTP/2 GOAWAY (ENHANCE_YOUR_CALM) whose debug data is `text`: what a
// refused connection reads before it is closed, so that kelmarc can say
// which bound the user met. No SETTINGS goes before it: a gRPC client then
// fails its connect at once, where after a valid preface it would take the
// close for a lost connection and reconnect until its deadline.
std::string RefusalFrame(const std::string& text) {
  const uint32_t len = 8 + static_cast<uint32_t>(text.size());
  std::string f;
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(7);  // GOAWAY
  f.push_back(0);  // flags
  f.append(4, '\0');  // stream 0
  f.append(4, '\0');  // last stream id: none was processed
  f.append({0, 0, 0, 11});  // ENHANCE_YOUR_CALM
  f += text;
  return f;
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
corelib::Result<int> ListenUnix(const std::string& path) {
  auto fail = [&](const char* step, int e) {
    return Fail(corelib::Wrapf(corelib::OsError(step, "", e), "listen unix {}", path));
  };
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return fail("bind", EINVAL);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, ListenBacklog()) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  return fd;
}

}  // namespace

corelib::Result<std::unique_ptr<Server>> Server::Init(client::daemon::server::Server* core) {
  return Listen(kSocketPath, std::make_unique<Service>(core));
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
  s->path_ = path;
  s->service_->Start();

  grpc::ServerBuilder builder;
  // A request larger than any caller's bounded texts can make is refused
  // unread; the replies go up to the old 1 GiB.
  builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxRequestBytes));
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  // kelmarc never compresses; a compressed request would be inflated before
  // any bound is checked (255 KiB on the wire make a 256 MiB name), so it is
  // refused with its headers.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // Streams a connection may open at once; gRPC advertises no bound
  // otherwise, and each waiting stream costs memory.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(limits.streamsPerConnection));
  // Ping an idle peer every 5 s, drop it after 5 s without an answer, also
  // while no call is open; accept peer pings down to 1 s apart. A peer that
  // stops reading (a stopped kelmarc) is dropped so, and its client
  // reconnects.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, kMinPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, kConnectionAgeGraceMs);
  // A connection that holds no call costs a descriptor and buffers and
  // nothing else stops it from staying for good.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(limits.connectionIdle.count()));
  builder.RegisterCallbackGenericService(s->service_.get());
  s->grpcServer_ = builder.BuildAndStart();
  if (s->grpcServer_ == nullptr) {
    s->Shutdown();
    return Fail(corelib::Errorf("failed to start gRPC server"));
  }

  auto fd = ListenUnix(path);
  if (!fd.has_value()) {
    s->Shutdown();
    return Fail(corelib::Wrapf(fd.error(), "failed to listen gRPC addr <{}>", path));
  }
  s->listenFd_ = *fd;
  if (::chmod(path.c_str(), 0777) != 0) {
    Err cause = corelib::OsError("chmod", path, errno);
    s->Shutdown();
    return Fail(corelib::Wrapf(cause, "failed to chmod gRPC addr <{}>", path));
  }
  s->wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (s->wakeFd_ < 0) {
    Err cause = corelib::OsError("eventfd", "", errno);
    s->Shutdown();
    return Fail(corelib::Wrapf(cause, "failed to listen gRPC addr <{}>", path));
  }
  s->serving_ = std::jthread([raw = s.get()](std::stop_token stop) { raw->serve(stop); });
  return s;
}

Server::~Server() { Shutdown(); }

void Server::serve(std::stop_token stop) {
  R.Infof("gRPC server listening on {}", path_);
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Everything pending, not one connection per wake-up: a user who
    // connects in a loop would otherwise keep the backlog full. A stop is
    // seen between two connections.
    while (!stop.stop_requested()) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ServeConnection(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors and the like: try again a little later rather
      // than spin; the listener itself stays.
      if (errno != EAGAIN) std::this_thread::sleep_for(100ms);
      break;
    }
  }
}

void Server::ServeConnection(int fd) {
  // A peer that has closed already (a user connecting and closing in a
  // loop) is dropped for one system call, not handed to gRPC: the accept
  // loop keeps up with such a flood, and the backlog keeps room for others.
  char byte;
  if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
    ::close(fd);
    return;
  }
  const std::optional<server::Caller> cred = ReadPeerCred(fd);
  const Limits& limits = service_->limits();
  const ConnectionVerdict verdict =
      service_->peers().Admit(fd, cred, limits.connectionsPerUser, limits.connectionsAllUsers);
  if (verdict != ConnectionVerdict::kKept) {
    // Closed at once: the user's descriptors stay bounded, and root's next
    // connection is accepted behind it. The frame fits the socket's buffer
    // of a new connection; a failed write loses only the reason.
    const std::string frame = RefusalFrame(RefusalText(verdict, limits));
    (void)!::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
    noteRefused(cred);
    return;
  }
  // gRPC's poller reads and writes it without blocking.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  grpc::AddInsecureChannelFromFd(grpcServer_.get(), fd);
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
    if (serving_.joinable()) {
      serving_.request_stop();
      uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof(one));
      serving_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    if (grpcServer_ != nullptr) {
      // gRPC lets open calls run until the deadline, then cancels them; a
      // cancelled call is answered at once, whatever its work is doing, so
      // this returns soon after.
      const auto deadline = std::chrono::system_clock::now() + kGracefulStop;
      auto stopped = std::async(std::launch::async, [this, deadline] { grpcServer_->Shutdown(deadline); });
      if (stopped.wait_until(deadline) == std::future_status::timeout) {
        R.Warn("gRPC server did not shutdown gracefully in time, forcefully shutting down...");
      }
      stopped.wait();
    }
    // The work of the cancelled calls sees its stop; what is stuck in the
    // kernel is left behind.
    if (service_ != nullptr) leftBehind_ = service_->Stop(kWorkAfterStop);
    if (leftBehind_ > 0) R.Warnf("left {} control call(s) behind, stuck in the kernel", leftBehind_);
  });
  return leftBehind_;
}

}  // namespace client::daemon::api
