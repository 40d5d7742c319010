// The real daemon killed with SIGKILL at a random moment of a connect or a
// disconnect, against the development manager and a WireGuard or SSH node in
// a peer namespace, with each of the three ways of setting DNS. After each
// kill: the configuration file parses as it was left; the daemon starts
// again and then no link, route, rule, DNS setting or crash record of the
// dead run is left, and a new connect works. The rule_ combinations route
// every network (0.0.0.0/0), so the tunnel fills table 51820 and adds policy
// and bypass rules.
//
//   KELM_CRASH_TRIALS  kills per combination (default 4, half of them in a
//                      connect, half in a disconnect)
//   KELM_CRASH_SEED    seed of the kill moments (default: from the clock;
//                      printed, so a failing run can be repeated)
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/daemon/config/config.h"
#include "client/proto/cli.grpc.pb.h"
#include "corelib/config/loader.h"
#include "tests/dns/rig.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLog = "/var/log/kelm/client/daemon/zezed_runtime.log";
const std::string kConfigDir = "/etc/kelm/client";
const std::string kTunnel = "kelm_client";

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : def;
}

// proxy: the networks both tunnels route; 0.0.0.0/0 takes rule mode (table
// 51820, policy rules, bypass rules for the manager and the node).
std::string StateFor(const std::string& wgHost, const std::string& sshHost, const std::string& proxy) {
  return R"(
global:
  login_methods: [1]
accounts:
  - username: alice
    password: alice-pw
    device_limit: 3
networks:
)" + testlib::OfficeNetworkYAML(wgHost, {.proxyCidrs = proxy.empty() ? "10.77.0.0/24" : proxy, .dns = "100.64.0.1"}) +
         R"(  - id: net-ssh
    name: lab
    encryption: ssh
    tunnel_type: ssh
    segment: 100.65.0.0/24
    proxy_cidrs: [)" + (proxy.empty() ? "10.78.0.0/24" : proxy) + R"(]
    dns: [100.65.0.1]
    nodes:
      - id: ssh-1
        name: ssh-node
        kind: ssh
        endpoint: )" + sshHost + R"(:2222
        probe_port: 7007
        service_virtual_ip: 100.65.0.1
        client_virtual_ip: 100.65.0.2
)";
}

std::string Sh(const std::vector<std::string>& argv) { return testlib::Exec(argv).output; }

// What a run of the daemon may leave on the host, in a form to compare.
struct HostState {
  std::set<std::string> links;
  std::string routes, rules, dns;
  std::set<std::string> files;
  std::string text() const {
    std::string out = "links:";
    for (const std::string& l : links) out += " " + l;
    out += "\nroutes:\n" + routes + "rules:\n" + rules + "dns:\n" + dns + "files:\n";
    for (const std::string& f : files) out += f + "\n";
    return out;
  }
};

// Lines of `text` without those matching `drop`.
std::string Without(const std::string& text, const std::regex& drop) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    if (!std::regex_search(line, drop)) out += line + "\n";
  }
  return out;
}

HostState Snapshot(const std::string& method) {
  HostState s;
  std::istringstream in(Sh({"ip", "-o", "link", "show"}));
  std::string line;
  while (std::getline(in, line)) {
    // "7: name@peer: <...": the name between the first ": " and the next ':' or '@'.
    const size_t a = line.find(": ");
    if (a == std::string::npos) continue;
    const size_t b = line.find_first_of(":@", a + 2);
    s.links.insert(line.substr(a + 2, b - a - 2));
  }
  // Kernel-made IPv6 link-local and multicast entries come and go by themselves.
  static const std::regex linkLocal("fe80::|ff00::|^multicast ");
  s.routes = Without(Sh({"ip", "-4", "route", "show", "table", "all"}) + Sh({"ip", "-6", "route", "show", "table", "all"}),
                     linkLocal);
  s.rules = Sh({"ip", "rule", "show"}) + Sh({"ip", "-6", "rule", "show"});
  if (method == "resolvectl") {
    s.dns = Sh({"resolvectl", "dns"}) + Sh({"resolvectl", "domain"});
  } else if (method == "resolvconf") {
    s.dns = Sh({"ls", "/run/resolvconf/interface"}) + dnstest::Slurp("/etc/resolv.conf");
  }
  s.dns += "resolv.conf: " + dnstest::Slurp("/etc/resolv.conf") + "\n";
  for (const char* p : {"/etc/resolv.conf.vpn_backup", "/etc/resolv.conf.vpn_state"}) {
    s.dns += std::string(p) + ": " + dnstest::Slurp(p) + "\n";
  }
  // Every entry of the folders the daemon writes its files in, so that a
  // temporary file a kill left behind shows whatever its name.
  for (const char* dir : {"/etc", kConfigDir.c_str()}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) s.files.insert(e.path().string());
  }
  return s;
}

// The crash records the file holds; a failure when it does not parse.
struct Records {
  bool parsed = false;
  std::string error;
  std::vector<std::string> ifaces, dns;
  int64_t kelmTable = 0;
  size_t localRules = 0;
};

Records ReadRecords() {
  Records r;
  auto loader = corelib::config::Loader<client::daemon::config::LinuxClientConfig>::Init(
      "client.conf", corelib::config::FileTypeYAML, {kConfigDir});
  if (!loader.has_value()) {
    r.error = loader.error().Message();
    return r;
  }
  r.parsed = true;
  const auto conf = (*loader)->Get();
  r.ifaces = conf.IFaces;
  r.dns = conf.DNS;
  r.kelmTable = conf.KelmTableID;
  r.localRules = conf.LocalRules.size();
  return r;
}

struct Combination {
  std::string dns;     // "file", "resolvconf", "resolvectl"
  std::string tunnel;  // "wireguard", "ssh"
  bool rule = false;   // every network routed: rule mode
};

class KillDuringTunnel : public ::testing::TestWithParam<Combination>, protected testlib::DaemonClient {
 protected:
  KillDuringTunnel() : DaemonClient(60s) {}

  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    const Combination& c = GetParam();
    dnstest::PreparePath();
    for (const char* tool : {"resolvectl", "resolvconf"}) dnstest::UnlinkTool(tool);
    if (c.dns == "resolvconf") {
      dnstest::InstallResolvconf();
      dnstest::LinkTool("resolvconf");
    } else if (c.dns == "resolvectl") {
      resolved_ = dnstest::Resolved::Start("192.0.2.53");
      dnstest::LinkTool("resolvectl");
    } else {
      dnstest::Spit("/etc/resolv.conf", "nameserver 192.0.2.53\n");
    }

    nodeNs_ = testlib::PeerNetns::Create();
    ASSERT_TRUE(
        m_.LoadStateYAML(StateFor(nodeNs_->peer_addr(), nodeNs_->peer_addr(), c.rule ? "0.0.0.0/0" : "")).has_value());
    dm::Options o;
    o.log = [](const std::string&) {};
    auto addr = m_.Start(o);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    managerAddr_ = *addr;
    hosts_ = std::make_unique<dm::NodeHost>(
        m_, dm::NodeHostOptions{.work_dir = dir_ / "nodes", .private_wg_sockets = true});
    const bool wg = c.tunnel == "wireguard";
    auto node = hosts_->StartNode(wg ? "net-wg" : "net-ssh", wg ? "wg-1" : "ssh-1", nodeNs_->name());
    ASSERT_TRUE(node.has_value()) << node.error().Message();
    network_ = wg ? "office" : "lab";
    node_ = wg ? "wg-node" : "ssh-node";
    stub_ = cli::CLI::NewStub(grpc::CreateChannel("unix:" + testlib::kDaemonSocket, grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      Reap(30s);
    }
    hosts_.reset();
    m_.Stop();
  }

  void StartDaemon() {
    // Everything the child needs is made before the fork: the test has other
    // threads, and an allocator lock one of them held stays held in the child.
    const std::string outPath = dir_ / "daemon.out";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(KELM_DAEMON_BIN, KELM_DAEMON_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(daemon_, 0);
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      // A channel of its own for each attempt: the dead daemon's socket
      // file is still there.
      auto stub = testlib::FreshDaemonStub();
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 2s);
      cli::InfoRes info;
      if (stub->Info(&ctx, cli::Empty(), &info).ok()) {
        stub_ = std::move(stub);
        break;
      }
      int st = 0;
      ASSERT_EQ(::waitpid(daemon_, &st, WNOHANG), 0) << "the daemon ended at start\n" << Output() << Logs();
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << "the daemon did not answer\n" << testlib::DescribeProcess(daemon_) << Output() << Logs();
      std::this_thread::sleep_for(50ms);
    }
  }

  // What the daemon wrote on its standard output and error, its end.
  std::string Output() {
    std::string out = testlib::ReadFile(dir_ / "daemon.out");
    if (out.size() > 4000) out = out.substr(out.size() - 4000);
    return "standard output and error:\n" + out + "\nlog:\n";
  }

  // Waits for the daemon to end (SIGKILL after `grace`).
  void Reap(std::chrono::seconds grace) {
    const auto end = std::chrono::steady_clock::now() + grace;
    int st = 0;
    while (::waitpid(daemon_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    daemon_ = -1;
  }

  void Kill() {
    ::kill(daemon_, SIGKILL);
    Reap(10s);
  }

  std::string Logs() {
    std::string log = testlib::ReadFile(kLog);
    if (log.size() > 6000) log = log.substr(log.size() - 6000);
    return log;
  }

  void Ok(const grpc::Status& st, const std::string& what) {
    ASSERT_TRUE(st.ok()) << what << ": " << st.error_code() << " " << st.error_message() << "\n" << Logs();
  }

  // Signed in (again, when the session did not survive) with the node chosen.
  void Ready() {
    cli::Empty empty;
    cli::InfoRes info;
    Ok(Call(&cli::CLI::Stub::Info, cli::Empty(), &info), "info");
    if (info.username().empty()) {
      cli::ManagerAddr a;
      a.set_address(managerAddr_);
      Ok(Call(&cli::CLI::Stub::SetManagerAddr, a, &empty), "set manager");
      cli::Login_PasswordReq req;
      req.set_username("alice");
      req.set_password("alice-pw");
      cli::Login_Res res;
      Ok(Call(&cli::CLI::Stub::LoginWithPassword, req, &res), "sign-in");
    }
    cli::Network_Name net;
    net.set_name(network_);
    Ok(Call(&cli::CLI::Stub::SelectNetwork, net, &empty), "select network");
    cli::ServiceNode_Name node;
    node.set_name(node_);
    Ok(Call(&cli::CLI::Stub::SelectServiceNode, node, &empty), "select node");
  }

  void Connect() {
    cli::Empty empty;
    Ok(Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty), "connect");
  }
  void Disconnect() {
    cli::Empty empty;
    Ok(Call(&cli::CLI::Stub::DisconnectTunnel, cli::Empty(), &empty), "disconnect");
  }

  // Runs `call` on a thread of its own and kills the daemon `after` into it.
  template <typename F>
  void KillDuring(F call, std::chrono::microseconds after) {
    std::thread t([&] {
      auto stub = cli::CLI::NewStub(grpc::CreateChannel("unix:" + testlib::kDaemonSocket, grpc::InsecureChannelCredentials()));
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 60s);
      cli::Empty empty;
      (void)((stub.get()->*call)(&ctx, cli::Empty(), &empty));
    });
    std::this_thread::sleep_for(after);
    Kill();
    t.join();
  }

  // What the host must look like again after the restart; false when
  // something was left.
  bool ExpectClean(const HostState& before, const std::string& what) {
    const HostState now = Snapshot(GetParam().dns);
    // (ip reports a table that does not exist on standard error.)
    const std::string table = Sh({"sh", "-c", "ip route show table 51820 2>/dev/null"});
    const bool wgLeft = testlib::Exec({"pgrep", "-f", "wireguard-go.*" + kTunnel}).status == 0;
    const Records r = ReadRecords();
    EXPECT_EQ(now.text(), before.text()) << what << "\n" << Logs();
    EXPECT_EQ(table, "") << what;
    EXPECT_EQ(now.rules.find("51820"), std::string::npos) << what << "\n" << now.rules;
    EXPECT_FALSE(wgLeft) << what;
    EXPECT_TRUE(r.parsed) << what << ": " << r.error;
    EXPECT_TRUE(r.ifaces.empty()) << what;
    EXPECT_TRUE(r.dns.empty()) << what;
    EXPECT_EQ(r.kelmTable, 0) << what;
    EXPECT_EQ(r.localRules, 0u) << what;
    return now.text() == before.text() && table.empty() && now.rules.find("51820") == std::string::npos &&
           !wgLeft && r.parsed && r.ifaces.empty() && r.dns.empty() && r.kelmTable == 0 && r.localRules == 0;
  }

  testlib::TempDir dir_;
  std::unique_ptr<dnstest::Resolved> resolved_;
  std::unique_ptr<testlib::PeerNetns> nodeNs_;
  dm::Manager m_;
  std::string managerAddr_, network_, node_;
  std::unique_ptr<dm::NodeHost> hosts_;
  pid_t daemon_ = -1;
};

TEST_P(KillDuringTunnel, LeavesNothingBehindAndConnectsAgain) {
  const int trials = EnvInt("KELM_CRASH_TRIALS", 4);
  const unsigned seed = static_cast<unsigned>(
      EnvInt("KELM_CRASH_SEED", static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff)));
  std::mt19937 rng(seed);
  std::cout << "trials " << trials << ", seed " << seed << std::endl;

  // The host with the daemon running before any tunnel (its own standing
  // rules in place), and how long a connect and a disconnect take.
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Ready());
  const HostState before = Snapshot(GetParam().dns);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Connect());
  const auto connectTime = std::chrono::steady_clock::now() - t0;
  ASSERT_NE(Snapshot(GetParam().dns).text(), before.text()) << "the tunnel changed nothing on the host";
  if (GetParam().rule) {
    const Records live = ReadRecords();
    ASSERT_EQ(live.kelmTable, 51820) << "rule mode without its table recorded";
    ASSERT_GE(live.localRules, 1u) << "rule mode without its bypass rule recorded";
  }
  t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Disconnect());
  const auto disconnectTime = std::chrono::steady_clock::now() - t0;
  ExpectClean(before, "after a plain disconnect");
  std::cout << "connect " << std::chrono::duration_cast<std::chrono::milliseconds>(connectTime).count()
            << " ms, disconnect " << std::chrono::duration_cast<std::chrono::milliseconds>(disconnectTime).count()
            << " ms" << std::endl;

  int leftovers = 0;
  for (int i = 0; i < trials; ++i) {
    const bool inConnect = i % 2 == 0;
    // A moment inside the call, with a little before its start and after its end.
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        (inConnect ? connectTime : disconnectTime) * 12 / 10 + 2ms);
    const auto at = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span.count())(rng));
    const std::string what = std::string("trial ") + std::to_string(i) + ": killed " +
                             std::to_string(at.count()) + " us into a " + (inConnect ? "connect" : "disconnect");
    SCOPED_TRACE(what);
    if (inConnect) {
      KillDuring(&cli::CLI::Stub::ConnectTunnel, at);
    } else {
      ASSERT_NO_FATAL_FAILURE(Connect());
      KillDuring(&cli::CLI::Stub::DisconnectTunnel, at);
    }
    // The file as the dead run left it.
    const Records dead = ReadRecords();
    EXPECT_TRUE(dead.parsed) << dead.error;

    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    if (!ExpectClean(before, what)) ++leftovers;

    ASSERT_NO_FATAL_FAILURE(Ready());
    ASSERT_NO_FATAL_FAILURE(Connect());
    cli::InfoRes info;
    Ok(Call(&cli::CLI::Stub::Info, cli::Empty(), &info), "info");
    EXPECT_EQ(info.status(), cli::InfoRes::STATUS_CONNECTED);
    ASSERT_NO_FATAL_FAILURE(Disconnect());
  }
  std::cout << GetParam().tunnel << (GetParam().rule ? " in rule mode" : "") << " with " << GetParam().dns << ": "
            << trials << " kills, "
            << (leftovers == 0 ? "nothing left behind" : std::to_string(leftovers) + " with something left behind")
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(All, KillDuringTunnel,
                         ::testing::Values(Combination{"file", "wireguard"}, Combination{"file", "ssh"},
                                           Combination{"resolvconf", "wireguard"}, Combination{"resolvconf", "ssh"},
                                           Combination{"resolvectl", "wireguard"}, Combination{"resolvectl", "ssh"},
                                           Combination{"file", "wireguard", true}, Combination{"file", "ssh", true}),
                         [](const auto& info) {
                           return (info.param.rule ? "rule_" : "") + info.param.dns + "_" + info.param.tunnel;
                         });

}  // namespace
