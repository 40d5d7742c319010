// The health monitors against a stand-in device under fast clocks: the
// peer's handshake age, the port-health thresholds with back-off and the
// report limit (reports go to the development manager), the DNS monitor's
// re-install with its crash record and the resolver-conflict guard, and
// stops that meet tasks waiting for the lock. Runs as root in the sandbox
// (it writes /etc/resolv.conf and the daemon's configuration file).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <condition_variable>
#include <ctime>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "client/daemon/config/config.h"
#include "client/daemon/config/log_settings.h"
#include "client/daemon/provider/provider.h"
#include "client/daemon/server/monitor.h"
#include "client/daemon/server/server.h"
#include "client/daemon/server/testing.h"
#include "client/daemon/structs/structs.h"
#include "corelib/log/log.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "utils/dns/dns.h"

namespace client::daemon::server {

namespace {

namespace dm = tools::devmanager;
using namespace std::chrono_literals;

const std::string kRuntimeLog = std::string(config::kDaemonLogDir) + "/zezed_runtime.log";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A clock that stands still except in Sleep, which moves it on by exactly
// the time slept (after a short real pause): ages are exact to the second.
class StepClock : public Clock {
 public:
  time_point Now() const override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  bool Sleep(duration d, std::stop_token st) const override {
    std::this_thread::sleep_for(2ms);
    if (st.stop_requested()) return false;
    offset_ += d.count();
    return true;
  }

 private:
  time_point base_ = std::chrono::system_clock::now();
  mutable std::atomic<int64_t> offset_{0};
};

// A clock whose ticks the test hands out: each Sleep waits for a permit and
// then moves the clock on by the time slept. It counts the sleeps and keeps
// the thread of the last sleeper.
class PermitClock : public Clock {
 public:
  time_point Now() const override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  bool Sleep(duration d, std::stop_token st) const override {
    sleeper = ::gettid();
    ++sleeps;
    std::unique_lock l(m_);
    if (!cv_.wait(l, st, [&] { return permits_ > 0; })) return false;
    --permits_;
    offset_ += d.count();
    return true;
  }
  void Tick(int n) {
    std::lock_guard l(m_);
    permits_ += n;
    cv_.notify_all();
  }
  mutable std::atomic<pid_t> sleeper{0};
  mutable std::atomic<int> sleeps{0};

 private:
  time_point base_ = std::chrono::system_clock::now();
  mutable std::atomic<int64_t> offset_{0};
  mutable std::mutex m_;
  mutable std::condition_variable_any cv_;
  mutable int permits_ = 0;
};

// Holds the thread it interrupts for six seconds: longer than a monitor's
// stop waits for its task.
std::atomic<bool> gStallOver{false};
extern "C" void StallThread(int) {
  const int saved = errno;
  timespec left{6, 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  gStallOver = true;
  errno = saved;
}

// SIGUSR1 stalls the thread it lands on (StallThread) while this lives; the
// handler before it is put back on every way out of a test.
class StallOnSigusr1 {
 public:
  StallOnSigusr1() {
    struct sigaction act {};
    act.sa_handler = StallThread;
    sigemptyset(&act.sa_mask);
    gStallOver = false;
    installed_ = ::sigaction(SIGUSR1, &act, &old_) == 0;
  }
  ~StallOnSigusr1() {
    if (installed_) ::sigaction(SIGUSR1, &old_, nullptr);
  }
  StallOnSigusr1(const StallOnSigusr1&) = delete;
  StallOnSigusr1& operator=(const StallOnSigusr1&) = delete;
  bool installed() const { return installed_; }

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

// The device of a tunnel without a device: only the handshake is read.
class FakeVDev : public provider::VDev, public provider::Router {
 public:
  explicit FakeVDev(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  std::atomic<int64_t> ageSeconds{0};

  corelib::Result<void> AddAllowedIPs(const std::vector<corelib::IPNet>&, const std::string&) override {
    return corelib::Ok();
  }
  corelib::Result<void> ChangePort(const corelib::IPAddr&, int, const std::string&) override { return corelib::Ok(); }
  corelib::Result<void> CreateVDev() override { return corelib::Ok(); }
  corelib::Result<void> DestroyVDev() override { return corelib::Ok(); }
  provider::HandShake GetPeerHandShake() override {
    return {clock_->Now() - std::chrono::seconds(ageSeconds.load()), std::nullopt};
  }
  provider::Traffic GetTraffic() override { return {}; }
  std::string GetTunDevName() override { return "kelm_client"; }
  std::string GetVDevName() override { return "kelm_client"; }
  corelib::Result<void> AddManagerIP(const std::optional<corelib::IPAddr>&) override { return corelib::Ok(); }
  corelib::Result<void> CreateRouteSystem(const std::optional<corelib::IPAddr>&, const std::optional<corelib::IPAddr>&,
                                          const std::vector<structs::KelmRouter>&,
                                          const std::vector<structs::KelmRouter>&, const std::string&) override {
    return corelib::Ok();
  }
  corelib::Result<void> DeleteRouteSystem() override { return corelib::Ok(); }

 private:
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<provider::CTunnelProvider> FakeProvider(const std::shared_ptr<FakeVDev>& dev) {
  return std::make_shared<provider::CTunnelProvider>(dev, dev, "wireguard", "chacha20poly1305");
}

// A local UDP port with nothing behind it (probes fail at once), and an
// echo that can be put on it.
int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class UdpEcho {
 public:
  explicit UdpEcho(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::jthread([this](std::stop_token st) {
      char buf[64];
      while (!st.stop_requested()) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::jthread thread_;
};

structs::NetworkConfig Conf(int probePort) {
  structs::NetworkConfig c;
  c.ServiceEndpoint = "198.51.100.7:51999";
  c.TunnelProvider = "wireguard";
  c.Wireguard = structs::NetworkConfigWireGuard{"key", "127.0.0.1", "100.64.0.2"};
  c.ProbePort = probePort;
  c.Dns = {"10.77.0.1"};
  return c;
}

// The configuration file, where the servers appear only as the DNS crash
// record.
std::string RecordedDns() { return testlib::ReadFile("/etc/kelm/client/client.conf"); }

class Monitors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    ASSERT_TRUE(corelib::log::Init(config::DaemonLoggerConfig()).has_value());
    ASSERT_TRUE(config::GetLinuxClientConfig().has_value());
  }
  // Starts `m` with the account alice and gives *s, a bare Server on
  // `clock`, her session there; its access token to *access when given.
  static void SignedInAt(dm::Manager& m, std::shared_ptr<Clock> clock, std::unique_ptr<Server>* s,
                         std::string* access = nullptr) {
    ASSERT_TRUE(m.LoadStateYAML("accounts:\n  - username: alice\n    password: pw\n").has_value());
    dm::Options o;
    o.log = [](const std::string&) {};
    auto addr = m.Start(o);
    ASSERT_TRUE(addr.has_value());
    *s = ServerTestAccess::Bare({std::move(clock)});
    ASSERT_TRUE((*s)->SetManagerAddr(*addr).has_value());
    auto tokens = m.SignIn("alice");
    ASSERT_TRUE(tokens.has_value());
    ServerTestAccess::setSession(**s, tokens->access_token, tokens->refresh_token);
    if (access != nullptr) *access = tokens->access_token;
  }
  std::string LogSince() {
    std::string all = testlib::ReadFile(kRuntimeLog);
    std::string out = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return out;
  }
  size_t seen_ = 0;
};

TEST_F(Monitors, PeerHandshakeAgeSetsTheMarkAndNoProviderLeavesIt) {
  auto clock = std::make_shared<StepClock>();
  auto s = ServerTestAccess::Bare({clock});
  auto dev = std::make_shared<FakeVDev>(clock);
  ServerTestAccess::fakeTunnel(*s, FakeProvider(dev), Conf(0));
  ServerTestAccess::startPeer(*s);
  struct Case {
    int64_t age;
    bool withProvider;
    bool markBefore;
    bool want;
  };
  const Case cases[] = {
      {180, true, true, false}, {181, true, false, true}, {0, true, true, false},
      {10000, false, false, false}, {0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "age " << c.age << (c.withProvider ? "" : " without provider"));
    dev->ageSeconds = c.age;
    // The provider goes before the mark is set: a tick between the two would
    // otherwise read the new age and overwrite the mark under test.
    if (!c.withProvider) ServerTestAccess::fakeTunnel(*s, nullptr, Conf(0));
    ServerTestAccess::setPeerUnhealthy(*s, c.markBefore);
    // The step clock ticks every few milliseconds: several ticks read the age.
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(ServerTestAccess::peerUnhealthy(*s), c.want);
    if (!c.withProvider) ServerTestAccess::fakeTunnel(*s, FakeProvider(dev), Conf(0));
  }
  ServerTestAccess::stopAll(*s);
  EXPECT_FALSE(ServerTestAccess::peerUnhealthy(*s)) << "a stopped monitor leaves no mark";
  EXPECT_FALSE(ServerTestAccess::peerRunning(*s));
  s->Destroy();
}

// Probes fail at once (nothing listens on the probe port); the manager
// refuses the first five reports. Factor 200: a 10 s tick is 50 ms, the
// 60 s between reports 300 ms.
TEST_F(Monitors, PortHealthThresholdsBackOffAndReportLimit) {
  constexpr double kFactor = 200;
  auto clock = std::make_shared<FastClock>(kFactor);
  dm::Manager m;
  std::unique_ptr<Server> s;
  ASSERT_NO_FATAL_FAILURE(SignedInAt(m, clock, &s));
  for (int i = 0; i < 5; ++i) m.Script("ClientReport", dm::Answer::Status(grpc::StatusCode::INTERNAL, "busy"));

  const int probePort = FreeUdpPort();
  auto dev = std::make_shared<FakeVDev>(clock);
  ServerTestAccess::fakeTunnel(*s, FakeProvider(dev), Conf(probePort));
  LogSince();
  ServerTestAccess::startPort(*s);

  // 4 + 8 + 16 + 32 + 64 failed probes, then the sixth report goes through.
  ASSERT_TRUE(m.WaitRequests("ClientReport", 6, 30s)) << LogSince();
  EXPECT_TRUE(ServerTestAccess::portUnhealthy(*s));
  std::string log;
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(log += LogSince(), "[PortHealth] Successfully reported"); }, 5s));
  std::vector<std::string> backOffs;
  for (size_t at = 0; (at = log.find("[PortHealth] Back-off threshold now ", at)) != std::string::npos;) {
    at += std::string("[PortHealth] Back-off threshold now ").size();
    backOffs.push_back(log.substr(at, log.find(' ', at) - at));
  }
  EXPECT_EQ(backOffs, (std::vector<std::string>{"8", "16", "32", "64", "64"})) << log;
  EXPECT_TRUE(Has(log, "[PortHealth] Probe failed, threshold reached (4/4), port appears unhealthy")) << log;
  EXPECT_TRUE(Has(log, "[PortHealth] Probe failed, threshold reached (64/64)")) << log;
  for (const auto& r : m.Requests("ClientReport")) {
    const auto& req = dynamic_cast<const mgr::Connection_ReportReq&>(*r.message);
    EXPECT_EQ(req.reported_port(), 51999) << "the endpoint's port, not the probe port";
    EXPECT_EQ(req.network_id(), "net-a");
    EXPECT_EQ(req.service_node_id(), "node-1");
  }

  // After a successful report the failures go on, but the next reports
  // keep 60 s (of the clock) apart.
  ASSERT_TRUE(m.WaitRequests("ClientReport", 9, 10s));
  const auto reqs = m.Requests("ClientReport");
  for (size_t i = 6; i < reqs.size(); ++i) {
    EXPECT_GE(reqs[i].at - reqs[i - 1].at, std::chrono::duration<double>(60.0 / kFactor) - 10ms) << i;
  }
  EXPECT_EQ(ServerTestAccess::threshold(*s), 4);

  // One answered probe clears the mark.
  {
    UdpEcho echo(probePort);
    EXPECT_TRUE(testlib::WaitUntil([&] { return !ServerTestAccess::portUnhealthy(*s); }, 3s));
  }
  EXPECT_TRUE(Has(LogSince(), "[PortHealth] Probe successful to 127.0.0.1:" + std::to_string(probePort)));
  EXPECT_EQ(ServerTestAccess::threshold(*s), 4);
  ServerTestAccess::stopAll(*s);
  s->Destroy();
  m.Stop();
}

// A port-health task held in its probe past the 5 s its stop waits; the
// next run starts meanwhile. The late task's failed probe is its own run's:
// the new run counts only its own probes and is not marked unhealthy a
// probe early.
TEST_F(Monitors, PortHealthTaskPastItsStopLeavesTheNextRunAlone) {
  auto clock = std::make_shared<PermitClock>();
  auto s = ServerTestAccess::Bare({clock});
  // A port that takes the probe and never answers: the probe waits its 2 s.
  const int probePort = FreeUdpPort();
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(probePort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto dev = std::make_shared<FakeVDev>(clock);
  ServerTestAccess::fakeTunnel(*s, FakeProvider(dev), Conf(probePort));
  StallOnSigusr1 stall;
  ASSERT_TRUE(stall.installed());
  LogSince();

  ServerTestAccess::startPort(*s);
  ASSERT_TRUE(testlib::WaitUntil([&] { return clock->sleeps.load() == 1; }, 5s));
  const pid_t oldTask = clock->sleeper.load();
  clock->Tick(1);
  // The probe's datagram has come: the task waits for the answer.
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), oldTask, SIGUSR1), 0);
  ::close(silent);  // later probes are refused at once

  ServerTestAccess::stopAll(*s);
  EXPECT_TRUE(Has(LogSince(), "the port-health monitor did not end within 5s after its stop"));
  ServerTestAccess::startPort(*s);
  ASSERT_TRUE(testlib::WaitUntil([&] { return clock->sleeps.load() == 2; }, 5s));
  const std::string oldTaskDir = "/proc/self/task/" + std::to_string(oldTask);
  ASSERT_TRUE(testlib::WaitUntil([&] { return gStallOver.load() && !std::filesystem::exists(oldTaskDir); }, 15s))
      << "the stalled task did not end";
  EXPECT_EQ(ServerTestAccess::fails(*s), 0) << "the late task counted its probe into the new run";

  // Three failed probes of the new run stay below the threshold of four.
  clock->Tick(3);
  ASSERT_TRUE(testlib::WaitUntil([&] { return clock->sleeps.load() == 5; }, 10s));
  EXPECT_EQ(ServerTestAccess::fails(*s), 3);
  EXPECT_EQ(ServerTestAccess::threshold(*s), 4);
  EXPECT_FALSE(ServerTestAccess::portUnhealthy(*s));

  ServerTestAccess::stopAll(*s);
  s->Destroy();
}

// The file method (no resolver service in the sandbox): settings removed
// behind the daemon's back are back within one tick and recorded again.
TEST_F(Monitors, DnsRemovedBehindTheDaemonComesBackAndIsRecorded) {
  constexpr double kFactor = 50;  // a 10 s tick is 200 ms
  auto clock = std::make_shared<FastClock>(kFactor);
  auto s = ServerTestAccess::Bare({clock});
  auto dev = std::make_shared<FakeVDev>(clock);
  ServerTestAccess::fakeTunnel(*s, FakeProvider(dev), Conf(0));
  auto cfg = std::make_shared<::utils::dns::Configurator>(
      ::utils::dns::NewDNSConfigurator("kelm_client", 0, {"10.77.0.1"}));
  cfg->SetCapableOverride([] { return false; });
  ASSERT_TRUE(cfg->AddDNS().has_value());
  ASSERT_TRUE(Has(testlib::ReadFile("/etc/resolv.conf"), "nameserver 10.77.0.1"));
  ServerTestAccess::setDNS(*s, cfg, true);
  ASSERT_TRUE(config::SetDNS({}).has_value());
  ServerTestAccess::startDNS(*s);

  std::ofstream("/etc/resolv.conf", std::ios::trunc) << "nameserver 192.0.2.53\n";
  const auto removed = std::chrono::steady_clock::now();
  EXPECT_TRUE(testlib::WaitUntil([] { return Has(testlib::ReadFile("/etc/resolv.conf"), "nameserver 10.77.0.1"); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::duration<double>(10.0 / kFactor) + 100ms);
  EXPECT_TRUE(Has(RecordedDns(), "10.77.0.1")) << "the re-installed settings are recorded";

  ServerTestAccess::stopAll(*s);
  EXPECT_FALSE(ServerTestAccess::dnsRunning(*s));
  (void)cfg->RemoveDNS();
  (void)config::SetDNS({});
  s->Destroy();
}

// Counts the saves of the daemon's configuration file (each one renames a
// new file into place) while it lives.
class ConfigSaves {
 public:
  ConfigSaves() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, "/etc/kelm/client", IN_MOVED_TO), 0);
  }
  ~ConfigSaves() { ::close(fd_); }
  int Count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && std::string(ev->name) == "client.conf") ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

// A stand-in resolvectl first on PATH while it lives: PATH is put back on
// every way out of a test, a failed assertion included.
class StandInResolvectl {
 public:
  explicit StandInResolvectl(const std::string& script) {
    {
      std::ofstream tool(dir_ / "resolvectl");
      tool << script;
    }
    std::filesystem::permissions(dir_ / "resolvectl", std::filesystem::perms::owner_all);
    oldPath_ = getenv("PATH");
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~StandInResolvectl() { setenv("PATH", oldPath_.c_str(), 1); }
  StandInResolvectl(const StandInResolvectl&) = delete;
  StandInResolvectl& operator=(const StandInResolvectl&) = delete;
  // A file beside the tool, for what it records or reads.
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  testlib::TempDir dir_;
  std::string oldPath_;
};

// A bare Server under a fast clock with a tunnel whose network claims
// office.test, and the split-DNS configurator that the test sets up before
// it hands it over (setDNS). Stops the tasks, destroys the Server and
// clears the DNS crash record on every way out.
struct SplitDnsRig {
  SplitDnsRig() {
    ServerTestAccess::fakeTunnel(*s, FakeProvider(dev), Conf(0));
    cfg->SetTunnelDomains({"office.test"});
  }
  ~SplitDnsRig() {
    ServerTestAccess::stopAll(*s);
    s->Destroy();
    (void)config::SetDNS({});
  }
  SplitDnsRig(const SplitDnsRig&) = delete;
  SplitDnsRig& operator=(const SplitDnsRig&) = delete;

  std::shared_ptr<FastClock> clock = std::make_shared<FastClock>(50);  // a 10 s tick is 200 ms
  std::unique_ptr<Server> s = ServerTestAccess::Bare({clock});
  std::shared_ptr<FakeVDev> dev = std::make_shared<FakeVDev>(clock);
  std::shared_ptr<::utils::dns::Configurator> cfg =
      std::make_shared<::utils::dns::Configurator>(::utils::dns::NewDNSConfigurator("kelm_client", 0, {"10.77.0.1"}));
};

// Split DNS that this device cannot do: every tick retries and is refused
// before anything is changed, so the crash record (and with it the file)
// stays as it is; a retry that does change something is recorded first.
TEST_F(Monitors, RefusedDnsRetriesLeaveTheConfigurationFileAlone) {
  // A stand-in resolvectl that takes everything, on PATH before any task
  // runs; it is not reached while split DNS is unsupported.
  StandInResolvectl tool("#!/bin/sh\nexit 0\n");
  SplitDnsRig rig;
  auto& s = rig.s;
  auto& cfg = rig.cfg;
  std::atomic<bool> capable{false};
  cfg->SetCapableOverride([&] { return capable.load(); });
  cfg->SetResolverScopes([]() -> corelib::Result<std::vector<::utils::dns::ScopeResolvers>> {
    return std::vector<::utils::dns::ScopeResolvers>{};
  });
  ASSERT_TRUE(corelib::Is(cfg->AddDNS().error(), ::utils::dns::ErrSplitDNSUnsupported));
  ServerTestAccess::setDNS(*s, cfg, false);
  ASSERT_TRUE(config::SetDNS({}).has_value());
  LogSince();
  ConfigSaves saves;
  ServerTestAccess::startDNS(*s);

  EXPECT_TRUE(testlib::WaitUntil(
      [&] {
        const std::string all = testlib::ReadFile(kRuntimeLog);
        const std::string log = all.substr(std::min(seen_, all.size()));
        size_t n = 0;
        for (size_t at = log.find("split dns still unavailable"); at != std::string::npos;
             at = log.find("split dns still unavailable", at + 1)) {
          ++n;
        }
        return n >= 4;
      },
      5s))
      << LogSince();
  EXPECT_EQ(saves.Count(), 0) << "refused retries rewrote the configuration file";
  EXPECT_FALSE(Has(RecordedDns(), "10.77.0.1"));

  // Once the retry gets as far as a change it is recorded before it, and
  // kept: the servers are in place (a stand-in resolvectl takes them).
  capable = true;
  EXPECT_TRUE(testlib::WaitUntil([&] { return ServerTestAccess::dnsEnabled(*s); }, 2s));
  EXPECT_TRUE(Has(RecordedDns(), "10.77.0.1"));
  EXPECT_EQ(saves.Count(), 1);
}

// A stand-in resolvectl on PATH records its calls; the link resolvers come
// from the configurator's seam. While another link uses the tunnel's
// resolver the split DNS goes, and it comes back once that link is gone.
TEST_F(Monitors, ResolverConflictTakesSplitDnsOutAndPutsItBack) {
  testlib::TempDir dir;
  const std::string calls = dir / "calls";
  StandInResolvectl tool("#!/bin/sh\necho \"$@\" >> " + calls + "\n" +
                         "if [ \"$1\" = dns ] && [ $# -eq 2 ]; then echo \"Link 9 ($2): 10.77.0.1\"; fi\nexit 0\n");
  SplitDnsRig rig;
  auto& s = rig.s;
  auto& cfg = rig.cfg;
  cfg->SetCapableOverride([] { return true; });
  std::atomic<bool> conflict{false};
  cfg->SetResolverScopes([&]() -> corelib::Result<std::vector<::utils::dns::ScopeResolvers>> {
    std::vector<::utils::dns::ScopeResolvers> scopes = {{"kelm_client", {"10.77.0.1"}}};
    if (conflict) scopes.push_back({"eth9", {"10.77.0.1"}});
    return scopes;
  });
  std::atomic<int> removed{0};
  cfg->SetRemoveMethodOverride([&](const ::utils::dns::Method&) -> corelib::Result<void> {
    ++removed;
    return corelib::Ok();
  });
  ASSERT_TRUE(cfg->AddDNS().has_value());
  ServerTestAccess::setDNS(*s, cfg, true);
  ASSERT_TRUE(config::SetDNS({"10.77.0.1"}).has_value());
  ServerTestAccess::startDNS(*s);
  LogSince();

  conflict = true;
  EXPECT_TRUE(testlib::WaitUntil([&] { return !ServerTestAccess::dnsEnabled(*s); }, 2s));
  std::string log = LogSince();
  EXPECT_TRUE(Has(log, "removing split dns")) << log;
  EXPECT_TRUE(Has(log, "it is also the resolver of eth9")) << log;
  EXPECT_EQ(removed.load(), 1);
  EXPECT_FALSE(Has(RecordedDns(), "10.77.0.1")) << "nothing of the tunnel's DNS is left to recover";

  std::ofstream(calls, std::ios::trunc).close();
  conflict = false;
  EXPECT_TRUE(testlib::WaitUntil([&] { return ServerTestAccess::dnsEnabled(*s); }, 2s));
  EXPECT_TRUE(Has(LogSince(), "conflict cleared, split dns re-installed"));
  EXPECT_TRUE(Has(testlib::ReadFile(calls), "dns kelm_client 10.77.0.1")) << testlib::ReadFile(calls);
  EXPECT_TRUE(Has(RecordedDns(), "10.77.0.1"));
}

// What a failing resolvectl printed reaches the lines that report the
// failure: where the conflict guard retries a set-up that failed, and where
// the monitor puts back servers that went missing.
TEST_F(Monitors, FailingDnsToolsOutputReachesTheLog) {
  testlib::TempDir dir;
  const std::string failing = dir / "failing";
  const std::string said = "Failed to set DNS configuration: Link kelm_client is not known.";
  // Setting servers fails while `failing` exists; reading them finds none,
  // so every tick re-applies them.
  StandInResolvectl tool("#!/bin/sh\nif [ \"$1\" = dns ] && [ $# -gt 2 ] && [ -e " + failing + " ]; then\n" +
                         "  echo '" + said + "'; exit 1\nfi\nexit 0\n");
  std::ofstream(failing).close();
  SplitDnsRig rig;
  auto& s = rig.s;
  auto& cfg = rig.cfg;
  cfg->SetCapableOverride([] { return true; });
  cfg->SetResolverScopes([]() -> corelib::Result<std::vector<::utils::dns::ScopeResolvers>> {
    return std::vector<::utils::dns::ScopeResolvers>{};
  });
  ASSERT_FALSE(cfg->AddDNS().has_value());
  ServerTestAccess::setDNS(*s, cfg, false);
  LogSince();
  ServerTestAccess::startDNS(*s);

  std::string log;
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(log += LogSince(), "split dns still unavailable [" + said); }, 2s)) << log;

  std::filesystem::remove(failing);
  EXPECT_TRUE(testlib::WaitUntil([&] { return ServerTestAccess::dnsEnabled(*s); }, 2s));
  LogSince();
  std::ofstream(failing).close();
  log.clear();
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(log += LogSince(), "re-configure DNS [" + said); }, 2s)) << log;
}

// The manager answers a port report, 1.5 s late, that the access token
// expired; by then a holder of the lock (a disconnect, say) is about to stop
// the monitors. The report's refresh must give way to that stop rather than
// wait for the lock, and the stop must come back: otherwise the lock is
// never released again and the whole daemon hangs.
TEST_F(Monitors, ReportMeetingAnExpiredTokenGivesWayToAStopUnderTheLock) {
  auto clock = std::make_shared<FastClock>(200);
  dm::Manager m;
  std::unique_ptr<Server> s;
  std::string access;
  ASSERT_NO_FATAL_FAILURE(SignedInAt(m, clock, &s, &access));
  dm::Answer expired = dm::Answer::Error(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.access_token_expired");
  expired.delay = 1500ms;
  m.Script("ClientReport", expired);

  auto dev = std::make_shared<FakeVDev>(clock);
  ServerTestAccess::fakeTunnel(*s, FakeProvider(dev), Conf(FreeUdpPort()));
  ServerTestAccess::startPort(*s);
  ASSERT_TRUE(m.WaitRequests("ClientReport", 1, 10s));

  std::atomic<bool> stopped{false};
  std::chrono::steady_clock::duration stopTook{};
  std::thread holder([&] {
    ServerTestAccess::locked(*s, [&](Server& x) {
      // The expired answer arrives while the lock is held here.
      std::this_thread::sleep_for(2500ms);
      const auto begin = std::chrono::steady_clock::now();
      ServerTestAccess::stopAllLocked(x);
      stopTook = std::chrono::steady_clock::now() - begin;
    });
    stopped = true;
  });
  if (!testlib::WaitUntil([&] { return stopped.load(); }, 15s)) {
    // The threads can never be joined: end here rather than hang the suite.
    std::fprintf(stderr, "the stop under the lock never returned: the daemon would hang here\n");
    std::_Exit(1);
  }
  holder.join();
  EXPECT_LT(stopTook, 3s) << "the stop waited for the report's task";
  EXPECT_TRUE(m.Requests("AuthRefreshToken").empty()) << "the stopped report refreshed the token";
  auto session = ServerTestAccess::session(*s);
  ASSERT_NE(session, nullptr) << "the stopped report dropped the session";
  EXPECT_EQ(session->accessToken, access);
  s->Destroy();
  EXPECT_EQ(ServerTestAccess::tasks(*s).Size(), 0u);
  m.Stop();
}

// The port-health report meets tokens the manager no longer accepts (its
// refresh refused too) while the tunnel is up: the session goes, and the
// tunnel with it, by a task of its own since the tear-down stops the very
// monitor that made the report; the reason is the manager's.
TEST_F(Monitors, ReportThatLosesTheSessionEndsTheTunnel) {
  auto clock = std::make_shared<FastClock>(200);
  dm::Manager m;
  std::unique_ptr<Server> s;
  ASSERT_NO_FATAL_FAILURE(SignedInAt(m, clock, &s));
  m.Script("ClientReport", dm::Answer::Error(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.access_token_expired"));
  m.Script("AuthRefreshToken", dm::Answer::Error(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.access_token_invalid"));

  auto dev = std::make_shared<FakeVDev>(clock);
  ServerTestAccess::fakeTunnel(*s, FakeProvider(dev), Conf(FreeUdpPort()));
  LogSince();
  ServerTestAccess::startPort(*s);
  ASSERT_TRUE(m.WaitRequests("AuthRefreshToken", 1, 30s)) << LogSince();
  std::string log;
  EXPECT_TRUE(testlib::WaitUntil([&] { return Has(log += LogSince(), "clientNodeDown <<<"); }, 10s)) << log;
  EXPECT_TRUE(Has(log, "the manager no longer accepts this device's sign-in (token has expired)")) << log;
  EXPECT_FALSE(Has(log, "did not end within 5s")) << log;
  EXPECT_EQ(ServerTestAccess::session(*s), nullptr);
  EXPECT_EQ(ServerTestAccess::disconnectReason(*s), "token has expired");
  const StatsResult st = s->GetStats().value();
  EXPECT_EQ(st.TunnelConnected, std::chrono::system_clock::time_point{});
  EXPECT_EQ(st.DisconnectReason, "token has expired");
  s->Destroy();
  EXPECT_EQ(ServerTestAccess::tasks(*s).Size(), 0u);
  m.Stop();
}

// Every monitor waits for the lock the test holds; the stops, made under
// that same lock, end them all, and nothing is left running.
TEST_F(Monitors, StopsUnderTheLockEndTasksWaitingForIt) {
  auto clock = std::make_shared<FastClock>(1000);
  auto s = ServerTestAccess::Bare({clock});
  auto dev = std::make_shared<FakeVDev>(clock);
  structs::NetworkConfig conf = Conf(FreeUdpPort());
  conf.Dns.clear();  // the DNS monitor's ticks then touch nothing
  ServerTestAccess::fakeTunnel(*s, FakeProvider(dev), conf);
  auto cfg = std::make_shared<::utils::dns::Configurator>(
      ::utils::dns::NewDNSConfigurator("kelm_client", 0, {"10.77.0.1"}));
  ServerTestAccess::setDNS(*s, cfg, false);
  ServerTestAccess::startDNS(*s);
  ServerTestAccess::startPeer(*s);
  ServerTestAccess::startPort(*s);
  auto stopWhileWaiting = std::async(std::launch::async, [&] {
    ServerTestAccess::locked(*s, [](Server& x) {
      // A tick is 10 ms here (60 ms for the peer): all three now wait for mu_.
      std::this_thread::sleep_for(200ms);
      ServerTestAccess::stopAllLocked(x);
    });
  });
  ASSERT_EQ(stopWhileWaiting.wait_for(10s), std::future_status::ready) << "a stop waited for a task waiting for mu_";
  EXPECT_FALSE(ServerTestAccess::dnsRunning(*s));
  EXPECT_FALSE(ServerTestAccess::peerRunning(*s));
  s->Destroy();
  EXPECT_EQ(ServerTestAccess::tasks(*s).Size(), 0u);
}

}  // namespace
}  // namespace client::daemon::server
