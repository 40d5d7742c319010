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

#include "client/daemon/api/log_budget.h"
#include "client/daemon/api/service.h"
#include "corelib/base/err.h"

namespace grpc {
class Server;
}

namespace client::daemon::api {

inline constexpr char kSocketPath[] = "/run/kelmarc.sock";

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
  // and waits for their handlers to return. After it, no handler runs.
  void Shutdown();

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
  void noteRefused(const std::optional<PeerCred>& cred, Admission admission);
  // A started gRPC server of the service with threads for `calls` calls at
  // once; nullptr when it cannot start.
  std::unique_ptr<grpc::Server> build(size_t calls, const std::string& quotaName);
  // The connections of a user whose calls hold too many threads, shut down
  // where their answers wait unread (CallThreadsFactory tells of it).
  void shutDownUnreadOf(std::optional<uint32_t> user);

  client::daemon::server::Server* server_ = nullptr;  // the daemon core, not owned
  std::unique_ptr<Service> service_;
  // The API log lines of each user, over both servers.
  std::unique_ptr<LogBudget> logBudget_;
  // The server threads each user's calls hold (CallThreadsFactory).
  UserSlots callThreads_;
  // Root's connections are served apart, with threads and a completion queue
  // of their own: a flood of another user's calls, or their answers left
  // unwritten, then never leaves root's calls waiting for a thread.
  std::unique_ptr<grpc::Server> grpcServer_;  // every user but root
  std::unique_ptr<grpc::Server> rootServer_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  std::jthread serving_;
  // Shuts down the connections whose peers do not read (PeerTable).
  std::jthread stallWatch_;
  std::once_flag shutdownOnce_;
  std::mutex noteMu_;
  std::optional<std::chrono::steady_clock::time_point> lastRefusalNote_;
  uint64_t refusedSinceNote_ = 0;
};

}  // namespace client::daemon::api
