// The pieces every end-to-end test of the real daemon binary repeats: the
// development manager with a state, service nodes, the daemon process, its
// control socket and a signed-in user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/client_context.h>

#include "client/proto/cli.grpc.pb.h"
#include "client/utils/socket.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace testlib {

inline const std::string kDaemonSocket = client::utils::kSocketPath;
inline const std::string kDaemonRuntimeLog = "/var/log/kelm/client/daemon/zezed_runtime.log";

// A Python TCP server on port 9000 that counts the bytes each client sends
// and answers with the count: traffic checks through a tunnel.
inline constexpr char kByteCountSink[] = R"(
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 9000))
s.listen(4)
while True:
    c, _ = s.accept()
    n = 0
    while True:
        b = c.recv(65536)
        if not b:
            break
        n += len(b)
    c.sendall(str(n).encode())
    c.close()
)";

// The WireGuard network "office" as an entry of a state's network list:
// id net-wg, segment 100.64.0.0/24, the node wg-1 "wg-node" on
// wgHost:51820 (probe port 7007, overlay 100.64.0.1 for the node and
// 100.64.0.2 for the client). A suite sets the parts its checks read.
struct OfficeNetwork {
  std::string proxyCidrs = "10.77.0.0/24";  // the inside of the YAML list
  std::string dns;                           // the same; empty: no DNS servers
  bool typed = true;                         // with encryption and tunnel_type
};
std::string OfficeNetworkYAML(const std::string& wgHost, const OfficeNetwork& values = {});

// A manager state for the end-to-end suites: account alice (password
// alice-pw, a subscription, 100 units of traffic with 7 used), a personal
// space, a network with no node and the WireGuard network "office" whose
// node wg-node listens on `wgHost`. The values a suite's expected output
// depends on are its own.
struct AliceState {
  std::string loginMethods = "[1]";
  int64_t maxFileSize = 3145728;
  int accessTimeUnit = 1;
};
std::string AliceStateYAML(const std::string& wgHost, const AliceState& values = {});

// Loads `stateYaml` into `m` and starts it on loopback, logging nothing; its
// address goes to *addr. A failure is fatal to the calling test.
void StartDevManager(tools::devmanager::Manager& m, const std::string& stateYaml, std::string* addr);

// A node host under `workDir` whose WireGuard nodes keep their control
// sockets to themselves, so that parallel tests do not meet.
std::unique_ptr<tools::devmanager::NodeHost> NewNodeHost(tools::devmanager::Manager& m,
                                                         const std::filesystem::path& workDir);

// Forks and runs the daemon binary `bin`, its standard output and error into
// `outFile`; the child's pid. With ownGroup, the daemon leads a process group
// of its own, as a command a shell runs in a terminal.
pid_t StartDaemon(const std::string& bin, const std::string& outFile, bool ownGroup = false);

// SIGTERM, then the exit status; SIGKILL once `grace` has passed.
int StopDaemon(pid_t pid, std::chrono::seconds grace = std::chrono::seconds(30));

// A stub on a channel of its own to the daemon's socket: a shared channel
// whose connects were refused sits in gRPC's reconnect back-off, which grows
// past a minute.
std::unique_ptr<client::cli::CLI::Stub> FreshDaemonStub();

// The unary calls of a fixture that drives the daemon through its socket,
// on stub_ (the fixture sets it), each with a deadline: `deadline`, or the
// one given to a call.
class DaemonClient {
 public:
  explicit DaemonClient(std::chrono::seconds deadline = std::chrono::seconds(30)) : deadline_(deadline) {}

  template <typename Req, typename Resp>
  grpc::Status Call(grpc::Status (client::cli::CLI::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req, Resp* resp, std::optional<std::chrono::seconds> deadline = std::nullopt) const {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline.value_or(deadline_));
    return (stub_.get()->*method)(&ctx, req, resp);
  }
  // The daemon's Info and GetStats; a failed call fails the test and gives
  // an empty record.
  client::cli::InfoRes Info() const;
  client::cli::Stats Stats() const;

 protected:
  std::unique_ptr<client::cli::CLI::Stub> stub_;

 private:
  std::chrono::seconds deadline_;
};

// Waits until the daemon answers an Info call on its socket; fatal, with the
// daemon's runtime log, once `limit` has passed. The bound is wide: the
// sanitizer build spends over 2 s of processor time before main (5 to 9 s
// on a loaded machine), and a start whose history names a manager that is
// gone waits for that connection before it serves the socket.
void WaitForDaemon(std::chrono::seconds limit = std::chrono::seconds(60));

// `t` in UTC to the second, as the log window flags and fields take it.
std::string Rfc3339(std::chrono::system_clock::time_point t);

// Sets the manager address and signs in with a password straight through the
// socket, for tests whose subject is not the sign-in. Failures are fatal.
void SignInOverSocket(const std::string& managerAddr, const std::string& username = "alice",
                      const std::string& password = "alice-pw");

}  // namespace testlib
