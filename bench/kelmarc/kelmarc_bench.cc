// kelmarc's round trip to the daemon against `wg show all dump` talking to a
// userspace WireGuard device on the same machine, and kelmarc's start-up
// (`kelmarc version`) against `wg --version`, in alternating pairs (medians).
// Runs inside kelm_sandbox: the daemon and the device live in its namespaces.
// KELMARC=path measures that kelmarc instead of this build's.
//
// Given the daemon's path, the bench also brings up the development manager
// (in this process) with a WireGuard node in a peer namespace, and measures
// these commands against the same reference:
//   show config            the daemon still signed out: Info and the file
//                          limits, both answered from memory; then signed in
//                          and connected, where Info lists the networks
//                          through the manager: that share (the socket's
//                          Info beyond its signed-out time) is told apart
//   show networks          signed in: the daemon asks the manager
//   connect + disconnect   a WireGuard tunnel to the node built and torn down
// and then, with the manager behind a relay that makes its round trip
// kFarRoundTrip long and a state of kManyNetworks networks (those added have
// two nodes each), `show config` and `show networks`, whose answers list every
// network with its nodes: one manager call for the networks and one for the
// nodes of each.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelmarc/delay_relay.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace dm = ::tools::devmanager;

constexpr int kRuns = 50;
// Each connect starts a userspace device and the manager's grant.
constexpr int kConnectRuns = 20;
// The far manager: its round trip, the networks it lists, and the runs (a run
// took seconds when the node lists were asked for one after another).
constexpr std::chrono::milliseconds kFarRoundTrip{20};
constexpr int kManyNetworks = 100;
constexpr int kFarRuns = 10;

// Wall time of one run of argv with its output discarded, in milliseconds;
// negative when it failed. Spawned without copying this process, whose
// manager and threads would make a fork cost more than the runs measured.
double timed(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return (rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? ms : -ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool waitFor(const char* path, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (access(path, F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Until kelmarc's call succeeds (the socket may exist before it serves).
bool waitServing(const std::vector<std::string>& call, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (timed(call) >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

const std::vector<std::string> kReference = {"wg", "show", "all", "dump"};

struct Medians {
  double ours = 0, ref = 0;
};

// `runs` alternating pairs: the steps (timed together, one after the other)
// and the reference; prints both medians and their ratio.
Medians compare(const std::string& what, const std::vector<std::vector<std::string>>& steps, int runs,
                const std::vector<std::string>& reference = kReference) {
  std::vector<double> ours, ref;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    double total = 0;
    bool ok = true;
    for (const auto& s : steps) {
      double t = timed(s);
      ok = ok && t >= 0;
      total += t < 0 ? -t : t;
    }
    double b = timed(reference);
    if (!ok || b < 0) ++failed;
    ours.push_back(total);
    ref.push_back(b < 0 ? -b : b);
  }
  double m1 = median(ours), m2 = median(ref);
  std::string refName;
  for (const auto& a : reference) refName += (refName.empty() ? "" : " ") + a;
  std::printf("kelmarc %s:  median %.2f ms of %d\n", what.c_str(), m1, runs);
  std::printf("  %s:  median %.2f ms of %d\n", refName.c_str(), m2, runs);
  std::printf("  ratio kelmarc / wg:  %.2f\n", m1 / m2);
  if (failed) std::printf("  %d runs failed\n", failed);
  std::fflush(stdout);
  return {m1, m2};
}

// `runs` runs of argv, then as many of the daemon's call behind it made
// straight on the socket from here (`socketCall`, without kelmarc's own
// start-up, which a loaded machine makes vary by hundreds of milliseconds);
// the medians in milliseconds, the call's also in round trips of the far
// manager.
void measureFar(const std::string& what, const std::vector<std::string>& argv,
                const std::function<bool(client::cli::CLI::Stub&)>& socketCall, int runs) {
  std::vector<double> t, call;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    double ms = timed(argv);
    if (ms < 0) ++failed;
    t.push_back(ms < 0 ? -ms : ms);
  }
  auto stub = testlib::FreshDaemonStub();
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!socketCall(*stub)) ++failed;
    call.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const double rtt = static_cast<double>(kFarRoundTrip.count());
  std::printf("kelmarc %s, %d networks, manager %.0f ms away:  median %.2f ms of %d\n", what.c_str(), kManyNetworks,
              rtt, median(t), runs);
  std::printf("  its call on the socket alone:  median %.2f ms of %d (%.1f round trips)\n", median(call), runs,
              median(call) / rtt);
  if (failed) std::printf("  %d runs failed\n", failed);
  std::fflush(stdout);
}

template <typename Resp>
std::function<bool(client::cli::CLI::Stub&)> socketCall(
    grpc::Status (client::cli::CLI::Stub::*method)(grpc::ClientContext*, const client::cli::Empty&, Resp*)) {
  return [method](client::cli::CLI::Stub& stub) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    Resp resp;
    return (stub.*method)(&ctx, client::cli::Empty(), &resp).ok();
  };
}

// The median of `runs` calls made straight on the socket from here.
double socketMedian(const std::function<bool(client::cli::CLI::Stub&)>& call, int runs) {
  auto stub = testlib::FreshDaemonStub();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    (void)call(*stub);
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return median(t);
}

// `show config` once the daemon asks the manager for its answer: against
// wg as signed out, and with the manager's share (what `Info` on the socket
// takes beyond its signed-out time) taken apart.
void compareWithManager(const std::string& what, const std::string& kelmarc, double infoSignedOut) {
  const Medians m = compare("show config (" + what + ")", {{kelmarc, "show", "config"}}, kRuns);
  const double info = socketMedian(socketCall(&client::cli::CLI::Stub::Info), kRuns);
  const double share = std::max(0.0, info - infoSignedOut);
  std::printf("  Info on the socket:  median %.2f ms (signed out %.2f ms): the manager's share %.2f ms\n", info,
              infoSignedOut, share);
  std::printf("  ratio without the manager's share:  %.2f\n", (m.ours - share) / m.ref);
  std::fflush(stdout);
}

// The suite's state (two networks) with networks of two nodes each added up
// to kManyNetworks.
std::string manyNetworksYAML(const std::string& wgHost) {
  std::string out = testlib::AliceStateYAML(wgHost);
  for (int i = 2; i < kManyNetworks; ++i) {
    const std::string n = std::to_string(i);
    out += "  - id: net-" + n + "\n    name: branch " + n + "\n    nodes:\n";
    for (const char* k : {"a", "b"}) {
      out += std::string("      - id: node-") + n + "-" + k + "\n        name: node " + k +
             "\n        kind: wireguard\n        endpoint: 127.0.0.1:51820\n";
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 1; i < argv.size(); ++i) out += (i > 1 ? " " : "") + argv[i];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // KELMARC names another build's program, to compare two on one machine
  // under the same load.
  const char* other = std::getenv("KELMARC");
  const std::string kelmarc = other != nullptr && *other != '\0' ? other : KELMARC_BIN;
  testlib::TempDir dir;
  dm::Manager manager;
  std::string managerAddr;
  std::unique_ptr<testlib::PeerNetns> wgNs;
  std::unique_ptr<dm::NodeHost> nodes;
  pid_t daemon = -1;
  if (argc > 1) {
    wgNs = testlib::PeerNetns::Create();
    if (auto loaded = manager.LoadStateYAML(testlib::AliceStateYAML(wgNs->peer_addr())); !loaded.has_value()) {
      std::fprintf(stderr, "manager state: %s\n", loaded.error().Message().c_str());
      return 1;
    }
    dm::Options o;
    o.log = [](const std::string&) {};
    auto started = manager.Start(o);
    if (!started.has_value()) {
      std::fprintf(stderr, "manager: %s\n", started.error().Message().c_str());
      return 1;
    }
    managerAddr = *started;
    nodes = testlib::NewNodeHost(manager, dir / "nodes");
    if (auto node = nodes->StartNode("net-wg", "wg-1", wgNs->name()); !node.has_value()) {
      std::fprintf(stderr, "WireGuard node: %s\n", node.error().Message().c_str());
      return 1;
    }
    daemon = testlib::StartDaemon(argv[1], dir / "daemon.out");
    if (!waitFor("/run/kelmarc.sock", std::chrono::seconds(15)) ||
        !waitServing({kelmarc, "show", "config", "--status"}, std::chrono::seconds(15))) {
      std::fprintf(stderr, "the daemon did not serve /run/kelmarc.sock\n");
      return 1;
    }
  }
  auto stop = [&] {
    if (daemon > 0) testlib::StopDaemon(daemon);
    nodes.reset();
    manager.Stop();
  };

  compare("version (start-up)", {{kelmarc, "version"}}, kRuns, {"wg", "--version"});

  if (access("/run/kelmarc.sock", F_OK) != 0) {
    std::printf("no daemon on /run/kelmarc.sock: round trip not measured\n");
    return 0;
  }
  // show config reads the file limits too; a daemon of its own has them in
  // memory, someone else's may be signed in to a manager that is away, and
  // then the status call alone is the nearest cheap call.
  std::vector<std::string> call = {kelmarc, "show", "config"};
  if (timed(call) < 0) call = {kelmarc, "show", "config", "--status"};

  // The reference: wg asking one userspace device for its whole state.
  auto wg = testlib::Spawn({"wireguard-go", "-f", "kelmbench0"});
  if (!waitFor("/run/wireguard/kelmbench0.sock", std::chrono::seconds(10))) {
    std::fprintf(stderr, "wireguard-go did not start\n");
    stop();
    return 1;
  }

  compare(joined(call) + " (signed out)", {call}, kRuns);
  if (daemon < 0) return 0;
  const double infoSignedOut = socketMedian(socketCall(&client::cli::CLI::Stub::Info), kRuns);

  if (testlib::Exec({kelmarc, "set", "config", "-m", managerAddr}).status != 0) {
    std::fprintf(stderr, "set config failed\n");
    stop();
    return 1;
  }
  auto login = testlib::Exec({"env", "KELM_CLI_PASSWORD=alice-pw", kelmarc, "login", "username", "-u", "alice"});
  if (login.status != 0) {
    std::fprintf(stderr, "sign-in failed: %s\n", login.output.c_str());
    stop();
    return 1;
  }
  compareWithManager("signed in", kelmarc, infoSignedOut);
  if (testlib::Exec({kelmarc, "connect", "-n", "office"}).status != 0) {
    std::fprintf(stderr, "connect failed\n");
    stop();
    return 1;
  }
  compareWithManager("connected", kelmarc, infoSignedOut);
  (void)testlib::Exec({kelmarc, "disconnect"});
  compare("show networks", {{kelmarc, "show", "networks"}}, kRuns);
  compare("connect + disconnect", {{kelmarc, "connect", "-n", "office"}, {kelmarc, "disconnect"}}, kConnectRuns);

  // The far manager with many networks: a new address signs the daemon out.
  if (auto loaded = manager.LoadStateYAML(manyNetworksYAML(wgNs->peer_addr())); !loaded.has_value()) {
    std::fprintf(stderr, "manager state: %s\n", loaded.error().Message().c_str());
    stop();
    return 1;
  }
  bench::DelayRelay relay(managerAddr, kFarRoundTrip / 2);
  if (relay.Address().empty() || testlib::Exec({kelmarc, "set", "config", "-m", relay.Address()}).status != 0 ||
      testlib::Exec({"env", "KELM_CLI_PASSWORD=alice-pw", kelmarc, "login", "username", "-u", "alice"}).status != 0) {
    std::fprintf(stderr, "signing in through the relay failed\n");
    stop();
    return 1;
  }
  measureFar("show config", {kelmarc, "show", "config"}, socketCall(&client::cli::CLI::Stub::Info), kFarRuns);
  measureFar("show networks", {kelmarc, "show", "networks"},
             socketCall(&client::cli::CLI::Stub::ListNetworkAndServiceNodes), kFarRuns);
  stop();
  return 0;
}
