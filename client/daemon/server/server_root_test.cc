// In the sandbox: the DNS bypass rule and resolver that Init installs and
// Destroy removes, lookups that really leave with the mark, and Destroy
// joining the core's tasks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "client/daemon/config/log_settings.h"
#include "client/daemon/server/loopguard.h"
#include "client/daemon/server/resolver.h"
#include "client/daemon/server/testing.h"
#include "corelib/log/log.h"
#include "tests/lib/testlib.h"
#include "utils/address.h"

namespace client::daemon::server {
namespace {

using namespace std::chrono_literals;

const std::string kRuntimeLog = std::string(config::kDaemonLogDir) + "/zezed_runtime.log";
const std::string kResponder = KELM_SOURCE_DIR "/tests/peers/dns/responder.py";

class ServerRootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(corelib::log::Init(config::DaemonLoggerConfig()).has_value()); }
  // The runtime log written since the last call.
  std::string NewLog() {
    std::string all = testlib::ReadFile(kRuntimeLog);
    std::string out = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return out;
  }
  static int BypassRules() {
    std::string out = testlib::MustExec({"ip", "rule", "show"});
    int n = 0;
    for (size_t p = 0; (p = out.find("10000:\tfrom all fwmark 0x1ef6 lookup main", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  size_t seen_ = 0;
};

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST_F(ServerRootTest, BypassRuleAddedOnceExistingOneKeptAndRemovalSilentWhenGone) {
  NewLog();
  auto s = Server::Init("test");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(BypassRules(), 1);
  std::string log = NewLog();
  EXPECT_TRUE(Has(log, "[DNS-Bypass] successfully added ip rule: fwmark 7926 lookup main")) << log;
  EXPECT_TRUE(Has(log, "Global DNS Resolver hijacked successfully. All DNS packets will carry mark: 7926"));
  (*s)->Destroy();
  EXPECT_EQ(BypassRules(), 0);
  log = NewLog();
  EXPECT_TRUE(Has(log, "[DNS-Bypass] successfully removed ip rule for mark 7926")) << log;
  EXPECT_TRUE(Has(log, "[DNS-Bypass] Global DNS Resolver restored to original state."));
  EXPECT_FALSE(Has(log, "Closing gRPC connection to"));

  // A rule left by a crashed run: kept, not added twice; gone again before
  // Destroy: nothing is reported.
  testlib::MustExec({"ip", "rule", "add", "fwmark", "7926", "lookup", "main", "priority", "10000"});
  s = Server::Init("test");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(BypassRules(), 1);
  log = NewLog();
  EXPECT_TRUE(Has(log, "[DNS-Bypass] ip rule for mark 7926 already exists, skipping")) << log;
  testlib::MustExec({"ip", "rule", "del", "fwmark", "7926", "lookup", "main", "priority", "10000"});
  (*s)->Destroy();
  log = NewLog();
  EXPECT_FALSE(Has(log, "failed to delete ip rule")) << log;
  EXPECT_FALSE(Has(log, "successfully removed ip rule")) << log;
}

// A DNS responder in a peer namespace that only marked packets can reach:
// the main table has no route to it, a table that a fwmark 7926 rule ahead
// of the bypass rule selects has one.
class MarkedLookupTest : public ServerRootTest {
 protected:
  void SetUp() override {
    peer_ = testlib::PeerNetns::Create();
    ASSERT_NE(peer_, nullptr);
    peer_->Spawn({"/usr/bin/python3", kResponder, peer_->peer_addr(), "10.77.0.5"});
    std::string subnet = peer_->host_addr().substr(0, peer_->host_addr().rfind('.')) + ".0/24";
    testlib::MustExec({"ip", "route", "del", subnet, "dev", peer_->host_if()});
    testlib::MustExec({"ip", "route", "add", subnet, "dev", peer_->host_if(), "table", "100"});
    testlib::MustExec({"ip", "rule", "add", "fwmark", "7926", "lookup", "100", "priority", "9000"});
    // Replies carry no mark; the source check would find no route back.
    testlib::MustExec({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
                       "net.ipv4.conf." + peer_->host_if() + ".rp_filter=0"});
    // The responder needs a moment to bind.
    MarkedResolver probe({.servers = {peer_->peer_addr()}});
    for (int i = 0; i < 50 && !probe.LookupHost("warmup.test").has_value(); ++i) std::this_thread::sleep_for(100ms);
  }
  void TearDown() override {
    testlib::Exec({"ip", "rule", "del", "fwmark", "7926", "lookup", "100", "priority", "9000"});
  }
  std::unique_ptr<testlib::PeerNetns> peer_;
};

TEST_F(MarkedLookupTest, LookupsLeaveWithTheMarkAndOnlyThenSucceed) {
  MarkedResolver marked({.servers = {peer_->peer_addr()}});
  auto ips = marked.LookupHost("node.test");
  ASSERT_TRUE(ips.has_value()) << ips.error().Message();
  ASSERT_FALSE(ips->empty());
  EXPECT_EQ(ips->front().String(), "10.77.0.5");

  // The same lookup without the mark finds no way to the responder.
  MarkedResolver unmarked({.mark = 0, .timeout = 500ms, .servers = {peer_->peer_addr()}});
  EXPECT_FALSE(unmarked.LookupHost("node.test").has_value());

  // Between Init and Destroy every ParseAddress of the daemon uses the
  // marked resolver with the system's resolver configuration.
  {
    std::ofstream rc("/etc/resolv.conf", std::ios::trunc);
    rc << "nameserver " << peer_->peer_addr() << "\noptions timeout:1 attempts:1\n";
  }
  auto s = Server::Init("test");
  ASSERT_TRUE(s.has_value());
  auto parsed = ::utils::ParseAddress("manager.test:443");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->ip.String(), "10.77.0.5");
  EXPECT_EQ(parsed->port, 443);
  (*s)->Destroy();
  EXPECT_FALSE(::utils::ParseAddress("manager.test:443").has_value());
}

// UDP sockets on loopback that take queries and never answer.
struct SilentServers {
  explicit SilentServers(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
      EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
      fds.push_back(fd);
      addrs.push_back("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
    }
  }
  ~SilentServers() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
  std::vector<std::string> addrs;
};

TEST_F(ServerRootTest, MarkedLookupEndsAtItsDeadlineWhateverTheRetries) {
  EXPECT_EQ(MarkedResolverOptions{}.deadline, 5000ms);
  // Three servers with three tries each would take 9 time-outs.
  SilentServers silent(3);
  MarkedResolver r({.mark = 0, .timeout = 400ms, .deadline = 1000ms, .servers = silent.addrs});
  const auto start = std::chrono::steady_clock::now();
  auto ips = r.LookupHost("node.never.test");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ips.has_value());
  EXPECT_EQ(ips.error().Message(), "lookup node.never.test: no answer within 1000ms");
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The same-host SSH probe ends 3 s after it began however the time is spent:
// here a slow connect (the listener's queue is full at first, so the first
// SYN is dropped) and then a listener that never sends its banner.
TEST_F(ServerRootTest, SameHostSshProbeEndsThreeSecondsAfterItBegan) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ASSERT_EQ(::listen(ls, 0), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::atomic<bool> done = false;
  std::thread server([&] {
    std::this_thread::sleep_for(500ms);
    std::vector<int> held;
    while (!done) {
      pollfd p{ls, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) held.push_back(::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (int fd : held) ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  const bool local = sshEndpointIsLocal(ntohs(sa.sin_port), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA");
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  server.join();
  ::close(filler);
  ::close(ls);
  EXPECT_FALSE(local);
  EXPECT_GE(took, 2900ms) << "the connect did not wait: the probe measured nothing";
  EXPECT_LT(took, 3600ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(ServerRootTest, DestroyStopsAndJoinsEveryTaskAndNoneActsAfterwards) {
  auto s = Server::Init("test", InitOptions{.clock = std::make_shared<FastClock>(100)});
  ASSERT_TRUE(s.has_value());
  Server& srv = **s;
  std::atomic<int> passes{0};
  std::atomic<int> ended{0};
  Task& loop = ServerTestAccess::reconnecting(srv);
  // A loop that does each pass under the lock, as the core's tasks do.
  auto body = [&](std::stop_token st) {
    for (;;) {
      auto lock = LockOrStop(ServerTestAccess::mu(srv), st);
      if (!lock.owns_lock()) break;
      passes++;
      lock.unlock();
      Clock::Real()->Sleep(1ms, st);
    }
    ended++;
  };
  {
    std::lock_guard l(ServerTestAccess::mu(srv));
    loop.Start(ServerTestAccess::tasks(srv), body);
  }
  ServerTestAccess::tasks(srv).Spawn(body);
  ServerTestAccess::tasks(srv).Spawn([&](std::stop_token st) {
    Clock::Real()->Sleep(1h, st);
    ended++;
  });
  while (passes.load() < 10) std::this_thread::sleep_for(1ms);
  srv.Destroy();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(ServerTestAccess::tasks(srv).Size(), 0u);
  int after = passes.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(passes.load(), after);
}

}  // namespace
}  // namespace client::daemon::server
