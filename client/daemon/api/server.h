// The daemon's control server: gRPC service CLI on the Unix socket
// /run/kelmarc.sock, open to every local user. It accepts connections
// itself so that each one's peer credentials are read once and every call
// can learn its caller (Service::callerFromContext).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/daemon/api/service.h"
#include "client/utils/socket.h"
#include "corelib/base/err.h"

namespace grpc {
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

  // Stops accepting, lets open calls end for up to 5 s, then cancels the rest
  // and waits a little more for their work. After it, no handler runs but
  // those it returns the number of: work stuck in the kernel (a caller's
  // file on a mount that never answers), left behind on its worker; the
  // server and the core it uses must then stay until the process ends.
  // Later calls do nothing and return the same.
  size_t Shutdown();

  // Hands one connected socket (owned from here on) to gRPC, with its peer
  // credentials read once, or closes it: at once when its peer has gone
  // already, after a GOAWAY frame naming the bound when its user holds as
  // many connections as the service's limits allow. The accept loop calls it
  // for every connection.
  void ServeConnection(int fd);

  Service& service() { return *service_; }

 private:
  Server() = default;
  void serve(std::stop_token stop);
  // A warning for connections refused over the bounds; accept loop only.
  void noteRefused(const std::optional<server::Caller>& cred);

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> grpcServer_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  std::jthread serving_;
  std::once_flag shutdownOnce_;
  size_t leftBehind_ = 0;
  std::mutex noteMu_;
  std::optional<std::chrono::steady_clock::time_point> lastRefusalNote_;
  uint64_t refusedSinceNote_ = 0;
};

}  // namespace client::daemon::api
