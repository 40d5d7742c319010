// The daemon's control server: gRPC service CLI on the Unix socket
// /run/kelmarc.sock, open to every local user, served by the daemon's own
// gRPC server (corelib/rpc). Each connection's peer credentials are read
// once when it is accepted, and decide its bounds, its memory budget and
// the loop it is served on (root's apart from every other user's).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/daemon/api/service.h"
#include "client/utils/socket.h"
#include "corelib/base/err.h"

namespace corelib::rpc {
class Server;
}

namespace client::daemon::api {

using client::utils::kSocketPath;

class Server {
 public:
  // Serves the daemon core `core` (not owned; it must outlive Shutdown) on
  // kSocketPath. A socket file left by an earlier run is replaced.
  static corelib::Result<std::unique_ptr<Server>> Init(client::daemon::server::Server* core);

  // What Init does, on any path and with any service (tests give their own).
  static corelib::Result<std::unique_ptr<Server>> Listen(const std::string& path, std::unique_ptr<Service> service);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Shuts down when Shutdown was not called.
  ~Server();

  // Stops accepting and sends every connection a GOAWAY, lets open calls
  // end for up to 5 s, then cancels the rest (their stop fires, so a
  // manager call or a wait under it ends) and waits a little more for their
  // work. After it, no handler runs but those it returns the number of,
  // left running on their workers; the server and the core they use must
  // then stay until the process ends. Later calls return the same.
  size_t Shutdown();

  Service& service() { return *service_; }
  // Serves one connected socket (owned from here on) as if it had come on
  // the socket file (tests: a connection without peer credentials).
  void ServeConnection(int fd);

 private:
  Server() = default;
  // Who a new connection is, or the bound it met; on the accepting loop.
  corelib::rpc::Admitted accept(int fd);
  // A warning for connections refused over the bounds.
  void noteRefused(const std::optional<server::Caller>& cred);

  std::unique_ptr<Service> service_;
  std::unique_ptr<corelib::rpc::Server> rpc_;
  std::once_flag shutdownOnce_;
  size_t leftBehind_ = 0;
  std::mutex noteMu_;
  std::optional<std::chrono::steady_clock::time_point> lastRefusalNote_;
  uint64_t refusedSinceNote_ = 0;
};

}  // namespace client::daemon::api
