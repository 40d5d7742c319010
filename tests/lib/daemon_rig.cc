/*
 * Runs the pieces of an end-to-end test: a device manager fed from YAML text, a daemon forked as a
 * child process, and gRPC calls to that daemon over its Unix socket. A test starts the manager to
 * learn its address, forks the daemon, polls until it answers, then hands it the address and signs
 * in. The YAML builders supply the state that the manager loads. Helpers returning void use fatal
 * assertions, which leave only the helper itself, so a caller that must not go on has to check for
 * the failure.
 */
#include "tests/lib/daemon_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/testlib.h"

namespace testlib {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using namespace std::chrono_literals;

namespace {

// Uses default channel arguments, so gRPC may share one connection among such stubs, along with
// its reconnect back-off. It suits a daemon that already answers.
std::unique_ptr<cli::CLI::Stub> SocketStub() {
  return cli::CLI::NewStub(grpc::CreateChannel("unix:" + kDaemonSocket, grpc::InsecureChannelCredentials()));
}

}  // namespace

// The state is loaded before the manager starts, and `addr` is written only once both steps
// succeed; after a failed assertion it keeps its old value.
void StartDevManager(dm::Manager& m, const std::string& stateYaml, std::string* addr) {
  auto loaded = m.LoadStateYAML(stateYaml);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  dm::Options o;
  o.log = [](const std::string&) {};
  auto started = m.Start(o);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  *addr = *started;
}

std::unique_ptr<dm::NodeHost> NewNodeHost(dm::Manager& m, const std::filesystem::path& workDir) {
  return std::make_unique<dm::NodeHost>(m, dm::NodeHostOptions{.work_dir = workDir, .private_wg_sockets = true});
}

// Returns right after the fork, before the daemon is ready, or -1 if the fork fails. A binary that
// cannot be executed still yields a pid; its child exits with 127.
pid_t StartDaemon(const std::string& bin, const std::string& outFile, bool ownGroup) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ownGroup) ::setpgid(0, 0);
    // Truncation drops an earlier run's output. The exec closes this descriptor, while the copies
    // on 1 and 2 stay open because dup2 does not carry the close-on-exec flag over.
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Both sides set it, so it holds before the caller signals the group.
  if (ownGroup && pid > 0) ::setpgid(pid, pid);
  return pid;
}

// `pid` must be a child not yet reaped, since the result comes from its wait status. A normal exit
// gives its own code, a death by signal 128 plus the signal: 137 after the SIGKILL that follows an
// expired grace.
int StopDaemon(pid_t pid, std::chrono::seconds grace) {
  ::kill(pid, SIGTERM);
  int st = 0;
  const auto end = std::chrono::steady_clock::now() + grace;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The private subchannel pool keeps this channel from inheriting the back-off of an earlier failed
// connection to the same socket.
std::unique_ptr<cli::CLI::Stub> FreshDaemonStub() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return cli::CLI::NewStub(
      grpc::CreateCustomChannel("unix:" + kDaemonSocket, grpc::InsecureChannelCredentials(), args));
}

// A failed call marks the test as failed but does not stop it; the caller then goes on with
// whatever the message holds.
cli::InfoRes DaemonClient::Info() const {
  cli::InfoRes info;
  const grpc::Status st = Call(&cli::CLI::Stub::Info, cli::Empty(), &info);
  EXPECT_TRUE(st.ok()) << "info: " << st.error_code() << " " << st.error_message();
  return info;
}

cli::Stats DaemonClient::Stats() const {
  cli::Stats stats;
  const grpc::Status st = Call(&cli::CLI::Stub::GetStats, cli::Empty(), &stats);
  EXPECT_TRUE(st.ok()) << "stats: " << st.error_code() << " " << st.error_message();
  return stats;
}

// The limit is checked after each attempt, so even a zero limit gets one try, and a call begun
// just before the end can overrun it by up to its own 5 s.
void WaitForDaemon(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A call before the socket exists would put the channel into its
    // reconnect back-off (a second and more): look for the file first, and
    // give each attempt a channel of its own.
    if (std::filesystem::exists(kDaemonSocket)) {
      auto stub = FreshDaemonStub();
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 5s);
      cli::InfoRes info;
      if (stub->Info(&ctx, cli::Empty(), &info).ok()) return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the daemon did not answer on " << kDaemonSocket << "\n"
                                                     << ReadFile(kDaemonRuntimeLog);
    std::this_thread::sleep_for(20ms);
  }
}

// Gives one list item, indented to sit under a `networks:` key. The values are pasted in unquoted:
// `proxyCidrs` and `dns` are comma-separated items without brackets, and `wgHost` carries no port.
// An empty `dns` leaves its key out.
std::string OfficeNetworkYAML(const std::string& wgHost, const OfficeNetwork& values) {
  std::string out = "  - id: net-wg\n    name: office\n";
  if (values.typed) out += "    encryption: chacha20poly1305\n    tunnel_type: wireguard\n";
  out += "    segment: 100.64.0.0/24\n    proxy_cidrs: [" + values.proxyCidrs + "]\n";
  if (!values.dns.empty()) out += "    dns: [" + values.dns + "]\n";
  return out + R"(    nodes:
      - id: wg-1
        name: wg-node
        kind: wireguard
        endpoint: )" + wgHost + R"(:51820
        probe_port: 7007
        service_virtual_ip: 100.64.0.1
        client_virtual_ip: 100.64.0.2
)";
}

// `networks` must stay the last key, because the office network's item is appended straight after
// `net-empty`.
std::string AliceStateYAML(const std::string& wgHost, const AliceState& values) {
  return R"(
global:
  login_methods: )" + values.loginMethods + R"(
  subscription_enabled: true
  max_file_size: )" + std::to_string(values.maxFileSize) + R"(
  supported_file_extensions: [".txt", ".log"]
accounts:
  - username: alice
    password: alice-pw
    display_name: Alice A.
    email: alice@example.test
    phone: {country_code: "44", number: "7700900123"}
    is_network_admin: true
    device_limit: 3
    access: {unlimited: false, repeat: true, time_num: 30, time_unit: )" + std::to_string(values.accessTimeUnit) + R"(, traffic_num: 100, traffic_unit: 4, traffic_used: 7}
    subscription: {has_subscription: true, method: stripe, type: monthly, start: "2026-01-01T00:00:00Z", end: "2027-01-01T00:00:00Z"}
spaces:
  - id: sp-1
    name: home
    type: personal
    num_users: 2
    num_networks: 1
networks:
  - id: net-empty
    name: nothing here
)" + OfficeNetworkYAML(wgHost);
}

// Writes UTC in whole seconds, so the epoch becomes 1970-01-01T00:00:00Z; those 20 characters and
// the terminator fit the buffer.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void SignInOverSocket(const std::string& managerAddr, const std::string& username, const std::string& password) {
  auto stub = SocketStub();
  {
    // A client context serves a single call, hence this scope and a second context for the login.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    cli::ManagerAddr req;
    req.set_address(managerAddr);
    cli::Empty res;
    const grpc::Status st = stub->SetManagerAddr(&ctx, req, &res);
    ASSERT_TRUE(st.ok()) << "set manager: " << st.error_code() << " " << st.error_message() << "\n"
                         << ReadFile(kDaemonRuntimeLog);
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  cli::Login_PasswordReq req;
  req.set_username(username);
  req.set_password(password);
  cli::Login_Res res;
  const grpc::Status st = stub->LoginWithPassword(&ctx, req, &res);
  ASSERT_TRUE(st.ok()) << "sign-in: " << st.error_code() << " " << st.error_message() << "\n"
                       << ReadFile(kDaemonRuntimeLog);
}

}  // namespace testlib
