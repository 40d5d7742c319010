// kelm-devmanager: the development manager as a program, for scripts, the
// demo and end-to-end runs.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "corelib/base/fd.h"
#include "tools/devmanager/admin.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace dm = tools::devmanager;

namespace {

constexpr char kUsage[] = R"(usage: kelm-devmanager --state FILE [options]
       kelm-devmanager --admin PATH --send COMMAND   (one admin command; exit 1 unless it is ok)

  --state FILE        accounts, networks, nodes and spaces (YAML; see example_state.yaml)
  --listen ADDR       host:port or unix:/path (default 127.0.0.1:50051; port 0 picks one)
  --tls               TLS with a certificate made for --host, signed by a CA made at start
  --self-signed       TLS with a self-signed certificate (clients fail to verify it)
  --cert F --key F    TLS with this certificate and key instead
  --host NAME         the name (or IP address) the certificate is made for (default localhost)
  --ca-out FILE       write the certificate clients should trust here
  --admin PATH        admin socket (one command per line; see admin.h)
  --address-file F    write the address being served here once listening
  --log FILE          append log lines here as well as to standard error
  --min-ping-ms N     smallest interval of client pings accepted (default 5000)
  --nodes             bring up every node that names a netns in the state
  --create-netns      create those namespaces when missing (veth, the endpoint on the node side)
  --work-dir DIR      keys, logs and events of the nodes (default /tmp/kelm-devmanager)
  --ssh-node SCRIPT   the SSH node program (default tests/peers/ssh/service_node.py of the tree)
)";

// Sends one admin command to a running manager and prints its answer.
int SendAdmin(const std::string& path, const std::string& command) {
  // Zero-filling keeps the path NUL-terminated, since the memcpy below copies no terminator.
  sockaddr_un addr{};
  // A path of exactly the array's size is refused too, because no byte would be left for the
  // terminator.
  if (path.size() >= sizeof addr.sun_path) return 2;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const corelib::Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fmt::print(stderr, "kelm-devmanager: connect {}: {}\n", path, strerror(errno));
    return 1;
  }
  const std::string line = command + "\n";
  // MSG_NOSIGNAL is needed because main gets here before it ignores SIGPIPE: a peer that has
  // closed the socket then gives exit code 1 instead of killing the process. A partial send also
  // counts as failure.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return 1;
  std::string answer;
  char buf[4096];
  // A stream socket may deliver the answer in pieces, so reads are joined until a newline shows
  // up. End of file or a read error ends the loop as well, and whatever arrived is still printed.
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  fmt::print("{}", answer);
  // Success is a text match, not a JSON parse: {"ok":true} gives 0, while {"ok": true} with a
  // space, or an empty answer, gives 1.
  return answer.find(R"("ok":true)") != std::string::npos ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state, address_file, log_file, admin, send_cmd;
  // Kept apart from send_cmd so that an empty command still counts as send mode.
  bool send_mode = false;
  dm::Options opt;
  opt.listen = "127.0.0.1:50051";
  bool nodes = false;
  dm::NodeHostOptions nopt;
  nopt.work_dir = "/tmp/kelm-devmanager";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i onto the value it returns, so the loop's own ++i lands on the next option: for
    // "--state s.yaml --nodes", i goes from 1 to 2 here and then to 3. Call it once per value.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "kelm-devmanager: {} needs a value\n{}", a, kUsage);
        exit(2);
      }
      return argv[++i];
    };
    // Options apply left to right and a repeated one replaces the earlier value. --cert also sets
    // the TLS mode, so a later --self-signed changes the mode but leaves cert_file filled in.
    if (a == "--state") state = value();
    else if (a == "--listen") opt.listen = value();
    else if (a == "--tls") opt.tls = dm::TlsMode::kCA;
    else if (a == "--self-signed") opt.tls = dm::TlsMode::kSelfSigned;
    else if (a == "--cert") { opt.cert_file = value(); opt.tls = dm::TlsMode::kCA; }
    else if (a == "--key") opt.key_file = value();
    else if (a == "--host") opt.host = value();
    else if (a == "--ca-out") opt.ca_file = value();
    else if (a == "--admin") admin = value();
    else if (a == "--send") { send_cmd = value(); send_mode = true; }
    else if (a == "--address-file") address_file = value();
    else if (a == "--log") log_file = value();
    else if (a == "--min-ping-ms") opt.min_ping_interval_ms = std::stoi(value());
    else if (a == "--nodes") nodes = true;
    else if (a == "--create-netns") nopt.create_netns = true;
    else if (a == "--work-dir") nopt.work_dir = value();
    else if (a == "--ssh-node") nopt.ssh_node_script = value();
    else if (a == "-h" || a == "--help") { fmt::print("{}", kUsage); return 0; }
    else {
      fmt::print(stderr, "kelm-devmanager: unknown option {}\n{}", a, kUsage);
      return 2;
    }
  }
  // Comes before the --state check, since sending a command loads no state.
  if (send_mode) {
    if (admin.empty()) {
      fmt::print(stderr, "kelm-devmanager: --send needs --admin PATH\n");
      return 2;
    }
    return SendAdmin(admin, send_cmd);
  }
  if (state.empty()) {
    fmt::print(stderr, "kelm-devmanager: --state is required\n{}", kUsage);
    return 2;
  }

  // Held by shared_ptr because std::function needs a copyable callable and a mutex is not one;
  // copies of opt.log then share one lock and one file.
  auto log_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::ofstream> log_out;
  if (!log_file.empty()) log_out = std::make_shared<std::ofstream>(log_file, std::ios::app);
  opt.log = [log_mu, log_out](const std::string& line) {
    const std::string text =
        fmt::format("{:%Y-%m-%dT%H:%M:%SZ} devmanager: {}\n", fmt::gmtime(std::time(nullptr)), line);
    // One lock spans both outputs, so lines from different threads stay whole and keep the same
    // order in each.
    std::lock_guard lk(*log_mu);
    fmt::print(stderr, "{}", text);
    if (log_out) {
      *log_out << text;
      log_out->flush();
    }
  };

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t set;
  // This has to happen before anything below can start a thread. A thread with these signals
  // unblocked could receive SIGTERM with its default action, ending the process without the stops
  // at the end of main.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  dm::Manager m;
  if (auto r = m.LoadStateFile(state); !r.has_value()) {
    fmt::print(stderr, "kelm-devmanager: {}\n", r.error().Message());
    return 1;
  }
  std::unique_ptr<dm::NodeHost> host;
  // Nodes come up before the manager starts listening, so a failure here ends the program before
  // an address is published.
  if (nodes) {
    host = std::make_unique<dm::NodeHost>(m, nopt);
    if (auto r = host->StartAll(); !r.has_value()) {
      fmt::print(stderr, "kelm-devmanager: nodes: {}\n", r.error().Message());
      return 1;
    }
  }
  auto addr = m.Start(opt);
  if (!addr.has_value()) {
    fmt::print(stderr, "kelm-devmanager: {}\n", addr.error().Message());
    return 1;
  }
  dm::AdminServer adm(m);
  if (!admin.empty()) {
    if (auto r = adm.Start(admin); !r.has_value()) {
      fmt::print(stderr, "kelm-devmanager: {}\n", r.error().Message());
      return 1;
    }
  }
  if (!address_file.empty()) {
    // Written under a temporary name and renamed, so a script polling for address_file never reads
    // a half-written one. The unnamed stream is closed at the end of its statement, before the
    // rename.
    const std::string tmp = address_file + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << *addr << "\n";
    std::filesystem::rename(tmp, address_file);
  }
  int sig = 0;
  sigwait(&set, &sig);
  opt.log(fmt::format("signal {}, stopping", sig));
  // Shutdown runs in the reverse order of startup: admin commands stop first, then the manager,
  // then the nodes it hands out.
  adm.Stop();
  m.Stop();
  if (host) host->StopAll();
  return 0;
}
