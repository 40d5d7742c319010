// The development manager's admin surface for scripts: a unix stream socket
// that takes one command per line and answers each with one JSON line,
// {"ok":true,...} or {"ok":false,"error":"..."}.
//
// Commands (GRPC_CODE is a number or a name such as UNAUTHENTICATED):
//   ping
//   requests [METHOD]                       recorded requests with "authorization"
//   clear-requests
//   script METHOD error GRPC_CODE ERROR_CODE [REASON...]
//   script METHOD status GRPC_CODE MESSAGE...
//   script METHOD reply JSON                the reply message in protobuf JSON
//   script METHOD stall
//   script ClientConnectTunnel disconnect MESSAGE_CODE
//   clear-scripts
//   streams
//   wait-stream TIMEOUT_MS [AFTER_ID]
//   order ID config [JSON]                  JSON: OnlineConfig fields to change
//   order ID node NODE_ID                   move the stream's client to another node of its network
//   order ID disconnect MESSAGE_CODE
//   order ID stats TRAFFIC_USED
//   close ID | stall ID | end ID GRPC_CODE ERROR_CODE [REASON...]
//   sign-in USERNAME                        tokens without a flow
//   expire ACCESS_TOKEN | expire-all
//   code TARGET                             last code sent to a phone (CC+number) or e-mail
//   totp USERNAME                           the account's current TOTP code
//   put-file NAME PATH                      keep a file for downloads; answers its id
//   stop-serving | start-serving            the gRPC side goes away / comes back on its port
//   outage MS                               stop serving for MS milliseconds; answers once back
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "corelib/base/err.h"
#include "corelib/base/fd.h"
#include "tools/devmanager/devmanager.h"

namespace tools::devmanager {

// One command line -> one JSON answer (no newline).
std::string AdminCommand(Manager& m, const std::string& line);

class AdminServer {
 public:
  explicit AdminServer(Manager& m) : m_(m) {}
  ~AdminServer() { Stop(); }
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Listens on `path` (mode 0600; an old socket file there is replaced).
  corelib::Result<void> Start(const std::string& path);
  void Stop();

 private:
  void Serve(int fd);
  Manager& m_;
  std::string path_;
  corelib::Fd listen_fd_;
  corelib::Fd wakeRead_, wakeWrite_;
  std::jthread thread_;
};

}  // namespace tools::devmanager
