// The real daemon and the machine's DNS as hosts change it: the host's own
// changes to /etc/resolv.conf during a session (and while the daemon is
// down after a kill) are what the disconnect (or the next start) leaves; a
// write the machine refuses leaves nothing behind; resolvconf puts the
// tunnel's server first; the method chosen is the one that takes effect;
// servers the manager changes are applied. Against the development manager
// and a WireGuard node in a peer namespace, with the real resolvconf and
// systemd-resolved of tests/dns.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "proto/manager/client/message.pb.h"
#include "tests/dns/rig.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
namespace fs = std::filesystem;
namespace mgr = ::manager::v25::client;
using namespace std::chrono_literals;
using dnstest::Slurp;
using dnstest::Spit;
using testlib::Has;

const std::string kResolvConf = "/etc/resolv.conf";
const std::string kBackup = "/etc/resolv.conf.vpn_backup";
const std::string kState = "/etc/resolv.conf.vpn_state";
const std::string kHostText = "nameserver 192.0.2.53\n";
const std::string kRenewed = "nameserver 192.0.2.54\n";
// A network manager's own file, which it links /etc/resolv.conf to.
const std::string kHostNet = "/run/hostnet/resolv.conf";
// What the start logs before its logger is set up goes here.
const std::string kEarlyLog = "/var/log/qmx/QMXLogger_rlog.log";

std::string RuntimeLog() { return testlib::ReadFile(testlib::kDaemonRuntimeLog); }
std::string Logs() { return RuntimeLog() + testlib::ReadFile(kEarlyLog); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Polls `pred` for up to `limit` (the DNS monitor ticks every 10 s).
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 40s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

bool IsLink(const std::string& p) { return fs::is_symlink(fs::symlink_status(p)); }
bool NoRecords() { return !fs::exists(kBackup) && !fs::exists(kState); }

// Replaces the file by a rename, as a DHCP client does.
void RenameOver(const std::string& text) {
  Spit(kResolvConf + ".new", text);
  fs::rename(kResolvConf + ".new", kResolvConf);
}
void LinkTo(const std::string& target) {
  fs::create_directories(fs::path(target).parent_path());
  const std::string tmp = kResolvConf + ".lnk";
  fs::remove(tmp);
  fs::create_symlink(target, tmp);
  fs::rename(tmp, kResolvConf);
}

class DaemonDNS : public ::testing::Test, protected testlib::DaemonClient {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    dnstest::PreparePath();
    for (const char* tool : {"resolvectl", "resolvconf"}) dnstest::UnlinkTool(tool);
    // glibc asks no resolver service directly here, whatever the host's
    // own file says (the sandbox's /etc is an overlay).
    Spit("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n");
    fs::remove(kResolvConf);
    Spit(kResolvConf, kHostText);
    fs::create_directories(fs::path(kHostNet).parent_path());
    Spit(kHostNet, "nameserver 198.51.100.1\n");

    nodeNs_ = testlib::PeerNetns::Create();
    // The office network with a DNS server.
    const std::string host = nodeNs_->peer_addr();
    std::string state = testlib::AliceStateYAML(host);
    state = state.substr(0, state.find("  - id: net-wg")) + testlib::OfficeNetworkYAML(host, {.dns = "100.64.0.1"});
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, state, &managerAddr_));
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");
    auto node = hosts_->StartNode("net-wg", "wg-1", nodeNs_->name());
    ASSERT_TRUE(node.has_value()) << node.error().Message();
  }

  void TearDown() override {
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0) << testlib::ReadFile(dir_ / "daemon.out") << RuntimeLog();
    }
    hosts_.reset();
    m_.Stop();
  }

  // The daemon, under `prefix` (a program that runs it, such as setpriv).
  void StartDaemon(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(KELM_DAEMON_BIN);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = dir_ / "daemon.out";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ASSERT_GT(daemon_, 0);
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto stub = testlib::FreshDaemonStub();
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 2s);
      cli::InfoRes info;
      if (stub->Info(&ctx, cli::Empty(), &info).ok()) {
        stub_ = std::move(stub);
        break;
      }
      int st = 0;
      ASSERT_EQ(::waitpid(daemon_, &st, WNOHANG), 0) << "the daemon ended at start\n"
                                                    << testlib::ReadFile(dir_ / "daemon.out") << Logs();
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the daemon did not answer\n" << Logs();
      std::this_thread::sleep_for(50ms);
    }
  }

  void Kill() {
    ::kill(daemon_, SIGKILL);
    int st = 0;
    ::waitpid(daemon_, &st, 0);
    daemon_ = -1;
  }

  void Ok(const grpc::Status& st, const std::string& what) {
    ASSERT_TRUE(st.ok()) << what << ": " << st.error_message() << "\n" << RuntimeLog();
  }

  // Signed in (when the session did not survive) with the office chosen.
  void Ready() {
    cli::InfoRes info;
    Ok(Call(&cli::CLI::Stub::Info, cli::Empty(), &info), "info");
    if (info.username().empty()) {
      ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
    }
    cli::Network_Name net;
    net.set_name("office");
    cli::Empty empty;
    Ok(Call(&cli::CLI::Stub::SelectNetwork, net, &empty), "select network");
  }
  void Connect() {
    cli::Empty empty;
    Ok(Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty), "connect");
  }
  void Disconnect() {
    cli::Empty empty;
    Ok(Call(&cli::CLI::Stub::DisconnectTunnel, cli::Empty(), &empty), "disconnect");
  }

  // The next tunnel stream's first order: the node's configuration changed
  // by `edit`.
  void ScriptFirst(const std::function<void(mgr::Connection_Stream_OnlineConfig&)>& edit) {
    auto msg = std::make_shared<mgr::Connection_Stream>();
    msg->set_action(mgr::Connection_Stream::ACTION_CONNECT);
    *msg->mutable_online_config() = *m_.OnlineConfigFor("net-wg", "wg-1");
    edit(*msg->mutable_online_config());
    dm::Answer a;
    a.messages.push_back(msg);
    m_.Script("ClientConnectTunnel", a);
  }

  // The tunnel's servers are what glibc reads.
  static bool TunnelFirst(const std::string& server = "100.64.0.1") {
    const std::string text = Slurp(kResolvConf);
    const size_t at = text.find("nameserver ");
    return at != std::string::npos && text.compare(at, 11 + server.size() + 1, "nameserver " + server + "\n") == 0;
  }

  testlib::TempDir dir_;
  std::unique_ptr<testlib::PeerNetns> nodeNs_;
  dm::Manager m_;
  std::string managerAddr_;
  std::unique_ptr<dm::NodeHost> hosts_;
  pid_t daemon_ = -1;
};

// Each change a host makes while the tunnel's file stands: the monitor
// takes it as the host's and writes the tunnel's servers again, and the
// disconnect leaves the host's newest version.
TEST_F(DaemonDNS, HostChangesDuringASessionAreWhatTheDisconnectLeaves) {
  struct Case {
    std::string name;
    std::function<void()> start;  // the host before the connect
    std::vector<std::function<void()>> changes;
    std::function<void()> expect;  // after the disconnect
  };
  const std::vector<Case> cases = {
      {"a renewal by rename", [] {}, {[] { RenameOver(kRenewed); }},
       [] {
         EXPECT_FALSE(IsLink(kResolvConf));
         EXPECT_EQ(Slurp(kResolvConf), kRenewed);
       }},
      {"a renewal in place", [] {}, {[] { Spit(kResolvConf, kRenewed); }},
       [] { EXPECT_EQ(Slurp(kResolvConf), kRenewed); }},
      {"a switch to a link and back", [] {},
       {[] { LinkTo(kHostNet); }, [] { RenameOver(kRenewed); }},
       [] {
         EXPECT_FALSE(IsLink(kResolvConf));
         EXPECT_EQ(Slurp(kResolvConf), kRenewed);
       }},
      {"a link that becomes a file and a link again", [] { LinkTo(kHostNet); },
       {[] { RenameOver(kRenewed); }, [] { LinkTo(kHostNet); }},
       [] {
         ASSERT_TRUE(IsLink(kResolvConf));
         EXPECT_EQ(fs::read_symlink(kResolvConf), kHostNet);
       }},
      {"an administrator's line added", [] {},
       {[] { Spit(kResolvConf, Slurp(kResolvConf) + "options timeout:2\n"); }},
       [] { EXPECT_EQ(Slurp(kResolvConf), kHostText + "options timeout:2\n"); }},
  };
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Ready());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(kResolvConf);
    Spit(kResolvConf, kHostText);
    tc.start();
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_TRUE(TunnelFirst()) << Slurp(kResolvConf) << RuntimeLog();
    for (const auto& change : tc.changes) {
      const size_t seen = Count(RuntimeLog(), "dns: /etc/resolv.conf: the host");
      change();
      // The monitor's next tick says it took the change (two ticks at most).
      EXPECT_TRUE(Eventually([&] { return Count(RuntimeLog(), "dns: /etc/resolv.conf: the host") > seen; }, 25s))
          << RuntimeLog();
      EXPECT_FALSE(IsLink(kResolvConf));
      EXPECT_TRUE(TunnelFirst()) << Slurp(kResolvConf);
    }
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    tc.expect();
    EXPECT_TRUE(NoRecords());
    EXPECT_EQ(Slurp(kHostNet), "nameserver 198.51.100.1\n") << "the link's target was written to";
  }
}

// Killed with the tunnel's file in place; the host renews while the daemon
// is down; the next start keeps the renewal and says so.
TEST_F(DaemonDNS, ARenewalWhileTheDaemonIsDownIsKept) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Ready());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(TunnelFirst());
  Kill();
  RenameOver(kRenewed);
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(Slurp(kResolvConf), kRenewed);
  EXPECT_TRUE(NoRecords());
  EXPECT_TRUE(Has(Logs(), "the host wrote a file of its own after the tunnel's DNS servers were written")) << Logs();

  // And with nothing changed, the start still puts the host's file back.
  ASSERT_NO_FATAL_FAILURE(Ready());
  ASSERT_NO_FATAL_FAILURE(Connect());
  Kill();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(Slurp(kResolvConf), kRenewed);
  EXPECT_TRUE(NoRecords());
}

// /etc/resolv.conf that the daemon may not write: mode 0444 to a root
// without CAP_DAC_OVERRIDE, and a read-only bind mount. The connect stands
// (DNS failures never fail it) and leaves nothing that a later disconnect
// or connect would take for the daemon's own: the administrator's edit
// survives the next cycle.
TEST_F(DaemonDNS, AWriteTheMachineRefusesLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::function<void()> refuse;
    std::function<void()> edit;  // the administrator, between the cycles
    std::function<void()> undo;
  };
  const std::string source = "/run/hostnet/bound-resolv.conf";
  const std::vector<Case> cases = {
      {"mode 0444",
       [] { ASSERT_EQ(::chmod(kResolvConf.c_str(), 0444), 0); },
       [] {
         ASSERT_EQ(::chmod(kResolvConf.c_str(), 0644), 0);
         Spit(kResolvConf, "nameserver 192.0.2.77\n");
       },
       [] {}},
      {"a read-only bind mount",
       [&] {
         Spit(source, kHostText);
         ASSERT_EQ(::mount(source.c_str(), kResolvConf.c_str(), nullptr, MS_BIND, nullptr), 0);
         ASSERT_EQ(::mount(nullptr, kResolvConf.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
       },
       [&] { Spit(source, "nameserver 192.0.2.77\n"); },
       [] { ::umount2(kResolvConf.c_str(), MNT_DETACH); }},
  };
  // CAP_DAC_OVERRIDE out of the daemon's bounding set, as a confined unit
  // without it runs.
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"setpriv", "--bounding-set=-dac_override", "--"}));
  ASSERT_NO_FATAL_FAILURE(Ready());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(kResolvConf);
    Spit(kResolvConf, kHostText);
    tc.refuse();
    const size_t refusals = Count(RuntimeLog(), "failed to write static DNS file");
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_GT(Count(RuntimeLog(), "failed to write static DNS file"), refusals) << RuntimeLog();
    EXPECT_EQ(Slurp(kResolvConf), kHostText);
    EXPECT_TRUE(NoRecords());
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    EXPECT_FALSE(Has(RuntimeLog(), "remove dns failed")) << RuntimeLog();
    EXPECT_TRUE(NoRecords());

    tc.edit();
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    EXPECT_EQ(Slurp(kResolvConf), "nameserver 192.0.2.77\n");
    EXPECT_TRUE(NoRecords());
    tc.undo();
  }
}

// Debian's resolvconf with an uplink's record: the tunnel's record is
// ordered before it; a record of the name older versions used is removed at
// the start after a crash.
TEST_F(DaemonDNS, ResolvconfPutsTheTunnelsServerFirst) {
  dnstest::InstallResolvconf();
  dnstest::LinkTool("resolvconf");
  testlib::MustExec({"sh", "-c", "echo 'nameserver 192.0.2.53' | resolvconf -a enp1s0.dhclient"});
  ASSERT_TRUE(Has(Slurp(kResolvConf), "nameserver 192.0.2.53"));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Ready());
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_TRUE(TunnelFirst()) << Slurp(kResolvConf);
  EXPECT_TRUE(Has(Slurp(kResolvConf), "nameserver 192.0.2.53"));
  ASSERT_NO_FATAL_FAILURE(Disconnect());
  EXPECT_FALSE(Has(Slurp(kResolvConf), "100.64.0.1")) << Slurp(kResolvConf);
  EXPECT_TRUE(Has(Slurp(kResolvConf), "nameserver 192.0.2.53"));

  ASSERT_NO_FATAL_FAILURE(Connect());
  Kill();
  // What an older version recorded under the bare name.
  testlib::MustExec({"sh", "-c", "echo 'nameserver 100.64.0.1' | resolvconf -a kelm_client"});
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_FALSE(Has(Slurp(kResolvConf), "100.64.0.1")) << Slurp(kResolvConf);
  EXPECT_EQ(testlib::MustExec({"ls", "/run/resolvconf/interface"}), "enp1s0.dhclient\n");
  EXPECT_TRUE(NoRecords());
}

// A plain /etc/resolv.conf where resolvconf is installed, and where
// systemd-resolved runs: neither manages the file, so the file is written,
// and the log says why.
TEST_F(DaemonDNS, AMethodOnlyWhereItTakesEffect) {
  struct Case {
    std::string name;
    std::function<void()> install;
    std::string why;
  };
  std::unique_ptr<dnstest::Resolved> resolved;
  const std::vector<Case> cases = {
      {"resolvconf installed",
       [] {
         dnstest::InstallResolvconf();
         dnstest::LinkTool("resolvconf");
       },
       "resolvconf is installed, but /etc/resolv.conf is not its output"},
      {"systemd-resolved running",
       [&] {
         dnstest::UnlinkTool("resolvconf");
         resolved = dnstest::Resolved::Start("192.0.2.99", /*linkStub=*/false);
         dnstest::LinkTool("resolvectl");
       },
       "systemd-resolved runs, but /etc/resolv.conf is neither its stub nor its file"},
  };
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Ready());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.install();
    fs::remove(kResolvConf);
    Spit(kResolvConf, kHostText);
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(Slurp(kResolvConf), "# Generated by VPN\nnameserver 100.64.0.1\n");
    EXPECT_TRUE(Has(RuntimeLog(), tc.why)) << RuntimeLog();
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    EXPECT_EQ(Slurp(kResolvConf), kHostText);
    EXPECT_TRUE(NoRecords());
  }
}

// New servers from the manager: on the live stream (an order whose only
// change is dns) and as the first order of a stream opened again.
TEST_F(DaemonDNS, ServersTheManagerChangesAreApplied) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Ready());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(TunnelFirst());
  auto stream = m_.WaitStream(5s);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(m_.SendNewConfig(stream->id, [](auto& cfg) {
    cfg.clear_dns();
    cfg.add_dns("100.64.0.53");
  }));
  EXPECT_TRUE(Eventually([] { return TunnelFirst("100.64.0.53"); }, 10s)) << Slurp(kResolvConf) << RuntimeLog();
  EXPECT_FALSE(Has(Slurp(kResolvConf), "100.64.0.1"));

  ScriptFirst([](auto& cfg) {
    cfg.clear_dns();
    cfg.add_dns("100.64.0.54");
  });
  ASSERT_TRUE(m_.EndStream(stream->id, grpc::StatusCode::UNAVAILABLE, "shared.unavailable"));
  EXPECT_TRUE(Eventually([] { return TunnelFirst("100.64.0.54"); }, 20s)) << Slurp(kResolvConf) << RuntimeLog();
  EXPECT_EQ(testlib::Exec({"sh", "-c", "grep -c nameserver /etc/resolv.conf"}).output, "1\n");

  ASSERT_NO_FATAL_FAILURE(Disconnect());
  EXPECT_EQ(Slurp(kResolvConf), kHostText);
  EXPECT_TRUE(NoRecords());
}

// Split DNS where no method can do it: the monitor's retry says that split
// DNS is still unavailable, not that a tool is missing.
TEST_F(DaemonDNS, SplitDNSWithoutAnyMethodSaysSo) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Ready());
  ScriptFirst([](auto& cfg) { cfg.add_proxy_domains("corp.example"); });
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_TRUE(Eventually([] {
    return Has(RuntimeLog(), "resolver-conflict guard: split dns still unavailable [");
  })) << RuntimeLog();
  EXPECT_TRUE(Has(RuntimeLog(), "split dns is not supported on this device: systemd-resolved is required"));
  EXPECT_FALSE(Has(RuntimeLog(), "could not read link resolvers")) << RuntimeLog();
  EXPECT_EQ(Slurp(kResolvConf), kHostText);
  ASSERT_NO_FATAL_FAILURE(Disconnect());
  EXPECT_TRUE(NoRecords());
}

}  // namespace
