// The real daemon against someone on the path to a manager given by IP
// address who answers the daemon's TLS ClientHello with one byte that is no
// TLS, hoping for the plaintext retry, and relays that plaintext to a
// manager of its own. Where TLS once succeeded the daemon must not retry in
// plaintext (also after a restart), before any TLS success it still does,
// and on loopback, where no one is on the path, it always may.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using namespace std::chrono_literals;

// An address of this sandbox's own namespace that is not loopback.
constexpr char kAway[] = "10.77.0.1";
constexpr char kRoots[] = "/etc/ssl/certs/ca-certificates.crt";

int Dial(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies between a and b until either side ends or `stop`; closes both.
void Pipe(int a, int b, const std::atomic<bool>& stop) {
  char buf[16384];
  while (!stop) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 200) < 0) break;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
      if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) ended = true;
    }
    if (ended) break;
  }
  ::close(a);
  ::close(b);
}

// A listener on ip:port between the daemon and a manager. Faithful, it
// relays every connection to `tls` unchanged. As an attacker it answers a
// connection that opens with a TLS record with one byte and closes it, and
// relays any other connection (the plaintext retry) to `plain`.
class PathPeer {
 public:
  PathPeer(const std::string& ip, int tlsPort, int plainPort) : ip_(ip), tlsPort_(tlsPort), plainPort_(plainPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    socklen_t len = sizeof(a);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~PathPeer() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
    ::close(listen_);
  }
  std::string Address() const { return ip_ + ":" + std::to_string(port); }
  void Attack() { attacking_ = true; }
  // Connections answered with the one byte.
  int Downgrades() const { return downgrades_; }

  int port = 0;

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    if (!attacking_) {
      const int up = Dial("127.0.0.1", tlsPort_);
      if (up < 0) {
        ::close(fd);
        return;
      }
      Pipe(fd, up, stop_);
      return;
    }
    pollfd p{fd, POLLIN, 0};
    unsigned char first = 0;
    if (::poll(&p, 1, 5000) != 1 || ::recv(fd, &first, 1, MSG_PEEK) != 1) {
      ::close(fd);
      return;
    }
    if (first == 0x16) {
      ++downgrades_;
      (void)::send(fd, "x", 1, MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      // Until the daemon hangs up, bounded.
      char drain[4096];
      for (int i = 0; i < 50 && ::poll(&p, 1, 100) >= 0; ++i) {
        if ((p.revents & POLLIN) != 0 && ::recv(fd, drain, sizeof(drain), 0) <= 0) break;
      }
      ::close(fd);
      return;
    }
    const int up = Dial("127.0.0.1", plainPort_);
    if (up < 0) {
      ::close(fd);
      return;
    }
    Pipe(fd, up, stop_);
  }

  std::string ip_;
  int tlsPort_, plainPort_;
  int listen_ = -1;
  std::atomic<bool> stop_{false}, attacking_{false};
  std::atomic<int> downgrades_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> conns_;
};

class TlsDowngrade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testlib::MustExec({"ip", "addr", "add", std::string(kAway) + "/32", "dev", "lo"}); }

  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    roots_ = testlib::ReadFile(kRoots);
    const std::string state = testlib::AliceStateYAML("10.9.0.2");
    ASSERT_TRUE(tls_.LoadStateYAML(state).has_value());
    ASSERT_TRUE(plain_.LoadStateYAML(state).has_value());
    dm::Options o;
    o.log = [](const std::string&) {};
    o.tls = dm::TlsMode::kCA;
    // The certificate names both addresses the daemon is given.
    o.host = kAway;
    o.ca_file = dir_ / "ca.pem";
    auto started = tls_.Start(o);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    std::ofstream(kRoots, std::ios::app) << "\n" << tls_.CACertPEM();
    dm::Options p;
    p.log = [](const std::string&) {};
    started = plain_.Start(p);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }
  void TearDown() override {
    stopDaemon();
    std::ofstream(kRoots, std::ios::trunc) << roots_;
    tls_.Stop();
    plain_.Stop();
  }

  void startDaemon() {
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
  }
  void stopDaemon() {
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0) << testlib::ReadFile(dir_ / "daemon.out");
    }
    daemon_ = -1;
  }
  static grpc::Status SetManager(const std::string& addr) {
    auto stub = testlib::FreshDaemonStub();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    cli::ManagerAddr req;
    req.set_address(addr);
    cli::Empty res;
    return stub->SetManagerAddr(&ctx, req, &res);
  }
  static std::string ManagerOfInfo() {
    auto stub = testlib::FreshDaemonStub();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    cli::InfoRes res;
    const grpc::Status st = stub->Info(&ctx, cli::Empty(), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res.manager_addr();
  }
  static std::string Log() { return testlib::ReadFile(testlib::kDaemonRuntimeLog); }

  testlib::TempDir dir_;
  std::string roots_;
  dm::Manager tls_, plain_;
  pid_t daemon_ = -1;
};

// After one TLS sign-in at an address, the attacker's byte ends every later
// connect there: at the daemon's next start (from its history) and when the
// user sets the address again, with the handshake's failure as the answer;
// nothing reaches the attacker's manager. A fresh address that never had
// TLS still takes the plaintext answer.
TEST_F(TlsDowngrade, AnAddressThatHadTlsIsNeverRetriedInPlaintext) {
  PathPeer had(kAway, tls_.Port(), plain_.Port());
  PathPeer fresh(kAway, tls_.Port(), plain_.Port());
  fresh.Attack();
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(had.Address()));
  EXPECT_NE(Log().find("✓ TLS Connection - Secure connection established"), std::string::npos) << Log();
  stopDaemon();

  had.Attack();
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const grpc::Status st = SetManager(had.Address());
  EXPECT_FALSE(st.ok());
  // kelmarc reads UNAVAILABLE as a daemon that is not running.
  EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(st.error_message().find("authentication handshake failed"), std::string::npos) << st.error_message();
  EXPECT_NE(st.error_message().find("first record does not look like a TLS handshake"), std::string::npos)
      << st.error_message();
  EXPECT_GE(had.Downgrades(), 2) << "the start's connect and the user's";
  EXPECT_EQ(Log().find("Non-TLS Connection"), std::string::npos) << Log();
  EXPECT_NE(Log().find("answered in TLS before: a non-TLS answer there is refused"), std::string::npos) << Log();
  EXPECT_TRUE(plain_.Requests().empty()) << "the daemon talked to the attacker's manager";

  // Never TLS here: the plaintext answer is taken as a manager without TLS.
  const grpc::Status other = SetManager(fresh.Address());
  EXPECT_TRUE(other.ok()) << other.error_message() << "\n" << Log();
  EXPECT_NE(Log().find("⚠ Non-TLS Connection - Insecure connection established"), std::string::npos) << Log();
  EXPECT_FALSE(plain_.Requests("GetGlobalConfiguration").empty());
}

// On loopback no one is on the path: after TLS there, a plaintext answer is
// still taken.
TEST_F(TlsDowngrade, LoopbackKeepsThePlaintextRetry) {
  dm::Manager local;
  ASSERT_TRUE(local.LoadStateYAML(testlib::AliceStateYAML("10.9.0.2")).has_value());
  dm::Options o;
  o.log = [](const std::string&) {};
  o.tls = dm::TlsMode::kCA;
  o.host = "127.0.0.1";
  o.ca_file = dir_ / "local-ca.pem";
  auto started = local.Start(o);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  // In place of the suite's CA: both have one subject, and the first found
  // is the one tried.
  std::ofstream(kRoots, std::ios::trunc) << roots_ << "\n" << local.CACertPEM();
  PathPeer path("127.0.0.1", local.Port(), plain_.Port());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(path.Address()));
  EXPECT_NE(Log().find("✓ TLS Connection - Secure connection established"), std::string::npos) << Log();
  stopDaemon();
  path.Attack();
  // The start connects to the history's manager before it serves.
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_GE(path.Downgrades(), 1);
  EXPECT_NE(Log().find("⚠ Non-TLS Connection - Insecure connection established"), std::string::npos) << Log();
  EXPECT_EQ(ManagerOfInfo(), path.Address());
  stopDaemon();
  local.Stop();
}

}  // namespace
