// The real daemon binary and the addresses it is handed: the manager address
// a caller sets over the socket, and the service-node endpoint the manager
// sends in its first order. Runs as root in the sandbox, against the
// development manager and a WireGuard node in a peer namespace.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "proto/manager/client/message.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
namespace mgr = ::manager::v25::client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Read back after refused or failed calls, to check that nothing of them was recorded on disk.
const std::string kConfigFile = "/etc/kelm/client/client.conf";

using testlib::Has;
// Sends 1 << 20 = 1048576 bytes to port 9000 of the address in argv[1]. Shutting down only the
// write side marks the end of the data while the socket can still receive the sink's reply, which
// goes to standard output with a newline added.
constexpr char kSend[] = R"(
import socket, sys
c = socket.create_connection((sys.argv[1], 9000), timeout=10)
c.sendall(b"x" * (1 << 20))
c.shutdown(socket.SHUT_WR)
print(c.recv(100).decode())
)";

// A DNS server on 127.0.0.1:53 that reads every query and answers none.
constexpr char kSilentDns[] = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(__import__("sys").argv[1], "w").write("bound")
while True:
    s.recvfrom(4096)
)";

// The manager is prepared in SetUp but not started: each test picks its listen address through
// Serve, and the daemon learns it only when the test sets it over the socket. Helpers that hold
// ASSERTs return void, so callers wrap them in ASSERT_NO_FATAL_FAILURE; otherwise the test body
// would run on after a failed step.
class DaemonAddresses : public ::testing::Test, protected testlib::DaemonClient {
 protected:
  // The order matters: the peer namespace comes first because its address goes into the manager's
  // state, and the node host is built on the manager that holds that state. A failed ASSERT here
  // skips the test body, but TearDown still runs, so it must cope with a half-built fixture.
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    wgNs_ = testlib::PeerNetns::Create();
    auto loaded = m_.LoadStateYAML(testlib::AliceStateYAML(wgNs_->peer_addr()));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    // A gRPC channel connects on first use, so it can be made before the daemon listens on its
    // socket; the wait on the next line is what makes calls possible.
    stub_ = cli::CLI::NewStub(grpc::CreateChannel("unix:" + testlib::kDaemonSocket, grpc::InsecureChannelCredentials()));
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
  }

  void TearDown() override {
    // Still -1 when SetUp stopped before the daemon was started. Otherwise every test also demands
    // exit status 0 from the daemon, and shows its output and runtime log if it gets another one.
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0) << testlib::ReadFile(dir_ / "daemon.out") << RuntimeLog();
    }
    // The node host was built on the manager, so it goes before the manager stops.
    hosts_.reset();
    m_.Stop();
  }

  // The manager on `listen`; its address for the daemon.
  std::string Serve(const std::string& listen) {
    // A listen address with port 0 lets the kernel choose a free port, so callers must use the
    // returned address and not the one they passed in.
    dm::Options o;
    o.listen = listen;
    o.log = [](const std::string&) {};
    auto started = m_.Start(o);
    // EXPECT and not ASSERT, because a function that returns a value cannot hold an ASSERT. After
    // a failed start the caller gets an empty string.
    EXPECT_TRUE(started.has_value()) << started.error().Message();
    return started.value_or("");
  }

  void StartNode() {
    auto node = hosts_->StartNode("net-wg", "wg-1", wgNs_->name());
    ASSERT_TRUE(node.has_value()) << node.error().Message();
  }

  static std::string RuntimeLog() { return testlib::ReadFile(testlib::kDaemonRuntimeLog); }

  // Returns the status unchecked, since most callers expect a refusal and examine its text.
  grpc::Status SetManager(const std::string& addr) {
    cli::ManagerAddr req;
    req.set_address(addr);
    cli::Empty res;
    return Call(&cli::CLI::Stub::SetManagerAddr, req, &res);
  }
  grpc::Status Connect() {
    cli::Empty res;
    return Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &res);
  }
  grpc::Status Disconnect() {
    cli::Empty res;
    return Call(&cli::CLI::Stub::DisconnectTunnel, cli::Empty(), &res);
  }
  void SignInAndSelect(const std::string& managerAddr) {
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr));
    cli::Network_Name net;
    net.set_name("office");
    cli::Empty res;
    const grpc::Status st = Call(&cli::CLI::Stub::SelectNetwork, net, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  // The next tunnel stream's first order: the node's configuration, changed
  // by `edit`.
  void ScriptFirst(const std::function<void(mgr::Connection_Stream_OnlineConfig&)>& edit) {
    // Starts from the manager's own configuration for this node, so the order differs from a
    // normal one only in what the edit changes. Call it before the Connect it is meant for.
    auto msg = std::make_shared<mgr::Connection_Stream>();
    msg->set_action(mgr::Connection_Stream::ACTION_CONNECT);
    *msg->mutable_online_config() = *m_.OnlineConfigFor("net-wg", "wg-1");
    edit(*msg->mutable_online_config());
    dm::Answer a;
    a.messages.push_back(msg);
    m_.Script("ClientConnectTunnel", a);
  }

  // Members are destroyed in reverse order: the node host before the manager, the manager before
  // the namespace, and the directory that holds the node files and the daemon's output last.
  testlib::TempDir dir_;
  std::unique_ptr<testlib::PeerNetns> wgNs_;
  dm::Manager m_;
  std::unique_ptr<dm::NodeHost> hosts_;
  pid_t daemon_ = -1;
};

TEST_F(DaemonAddresses, ManagerOnIPv6LoopbackSignsInConnectsAndCarriesTraffic) {
  const std::string addr = Serve("[::1]:0");
  ASSERT_TRUE(addr.starts_with("[::1]:")) << addr;
  ASSERT_NO_FATAL_FAILURE(StartNode());
  wgNs_->Spawn({"/usr/bin/python3", "-c", testlib::kByteCountSink});
  ASSERT_NO_FATAL_FAILURE(SignInAndSelect(addr));
  EXPECT_EQ(Info().manager_addr(), addr);

  const grpc::Status up = Connect();
  ASSERT_TRUE(up.ok()) << up.error_message() << "\n" << RuntimeLog();
  EXPECT_EQ(Info().status(), cli::InfoRes::STATUS_CONNECTED);
  EXPECT_EQ(testlib::Exec({"/usr/bin/python3", "-c", kSend, "10.77.0.1"}).output, "1048576\n");
  // The manager stays outside the tunnel.
  EXPECT_FALSE(Has(testlib::Exec({"ip", "-6", "route", "get", "::1"}).output, "kelm_client"));

  // A new routed network moves the live tunnel in place, which parses the
  // manager address again.
  auto stream = m_.WaitStream(5s);
  ASSERT_TRUE(stream.has_value());
  // Only a routed network is added; the rest of the configuration stays, so the tunnel has no
  // other reason to change.
  ASSERT_TRUE(m_.SendNewConfig(stream->id, [](auto& cfg) { cfg.add_proxy_cidrs("10.79.0.0/24"); }));
  // The daemon applies the new configuration on its own time, so the route is polled: up to 250
  // rounds with 20 ms pauses, about 5 s plus the time the commands take.
  bool moved = false;
  for (int i = 0; i < 250 && !moved; ++i) {
    moved = Has(testlib::Exec({"ip", "route", "show", "dev", "kelm_client"}).output, "10.79.0.0/24");
    if (!moved) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(moved) << RuntimeLog();
  EXPECT_EQ(Info().status(), cli::InfoRes::STATUS_CONNECTED);
  EXPECT_EQ(testlib::Exec({"/usr/bin/python3", "-c", kSend, "10.77.0.1"}).output, "1048576\n");
  EXPECT_TRUE(Disconnect().ok());
}

TEST_F(DaemonAddresses, ManagerAddressesNoHostCanHaveAreRefusedBeforeUseAndTheDaemonStaysUp) {
  const std::string good = Serve("127.0.0.1:0");
  // Keeps the colon, for example ":40123". Cases that append it carry a port that really answers,
  // so only the host part can be the reason for their refusal.
  const std::string port = good.substr(good.rfind(':'));
  struct Case {
    std::string name, addr, error;  // error: a part of the refusal
  };
  // The log's length before the refused calls; cutting that many bytes off later leaves only what
  // these calls added. This needs a log that only grows, as substr throws when the start lies past
  // the end.
  const std::string logBefore = RuntimeLog();
  const std::string longLabel(64, 'a');
  const std::string label63(63, 'b');
  // 3 x 63 letters, 3 dots and 62 letters make 189 + 3 + 62 = 254, one over the limit, while each
  // label stays within 63. Only the rule for the whole host can refuse it.
  const std::string longHost = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'c');  // 254
  // The NUL case gives its length, 9 + 1 + 1 = 11, because a plain C string would end at the NUL
  // and leave a good address. The forged line holds a newline and would start a log line of its
  // own if it were written out raw.
  const Case cases[] = {
      {"1 MB", std::string(1 << 20, 'a') + port, "longer than any host and port"},
      {"host over 253", longHost + port, "host longer than 253 characters"},
      {"label over 63", longLabel + ".test" + port, "label longer than 63 characters"},
      {"NUL", std::string("127.0.0.1\0x", 11) + port, "character no host name has"},
      {"forged log line", "x\n[zezed][ERROR][2026-12-16T00:00:00Z]: FORGED\ny" + port, "too many colons in address"},
      {"blank", "mgr example.test" + port, "character no host name has"},
      {"slash", "mgr.test/x" + port, "character no host name has"},
      {"no port", "mgr.test", "missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const grpc::Status st = SetManager(c.addr);
    // Refused by the check, well before a dial or the call's 30 s deadline
    // (sending 30 MB to a sanitizer build on a loaded machine takes seconds).
    EXPECT_LT(Clock::now() - start, 15s);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(Has(st.error_message(), "invalid manager address")) << st.error_message().substr(0, 300);
    EXPECT_TRUE(Has(st.error_message(), c.error)) << st.error_message().substr(0, 300);
    // The refusal must stay short even for the 1 MB address, so it cannot quote the whole input.
    EXPECT_LT(st.error_message().size(), 400u);
  }
  // Larger than any request a caller may send: refused before it is read.
  {
    // 30 << 20 is 31457280 bytes. RESOURCE_EXHAUSTED is gRPC's own answer to a message over the
    // receive limit, so the text of the address check is not expected here.
    const grpc::Status st = SetManager(std::string(30 << 20, 'a') + port);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message().substr(0, 300);
  }
  // Up, unchanged, and none of it reached the log.
  const cli::InfoRes info = Info();
  EXPECT_EQ(info.status(), cli::InfoRes::STATUS_SELECT_MANAGER);
  EXPECT_EQ(info.manager_addr(), "");
  const std::string log = RuntimeLog().substr(logBefore.size());
  EXPECT_FALSE(Has(log, "Setting manager address")) << log.substr(0, 2000);
  EXPECT_FALSE(Has(log, "FORGED"));
  // A run of 100 letters also finds an oversized address that was logged cut short.
  EXPECT_FALSE(Has(log, std::string(100, 'a')));
  EXPECT_FALSE(Has(testlib::ReadFile(kConfigFile), "aaaaaaaaaaaaaaaa"));

  // An ordinary address still connects.
  const grpc::Status st = SetManager(good);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Info().manager_addr(), good);
}

// Ports no dial can take, while a manager is connected and a user signed
// in: refused by the address check, before the working connection and the
// session are dropped for them.
TEST_F(DaemonAddresses, ManagerPortsOutOfRangeAreRefusedAndTheSessionStays) {
  const std::string good = Serve("127.0.0.1:0");
  ASSERT_NO_FATAL_FAILURE(SignInAndSelect(good));
  // Taken after the sign-in, so that lines logged for the good address do not count against the
  // refused ones.
  const std::string logBefore = RuntimeLog();
  // 0 and 65536 lie just outside the range 1 to 65535. The bracketed host has colons of its own,
  // and the named host would need a lookup if the port were not checked first.
  for (const std::string addr : {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:-5", "[::1]:0", "localhost:0"}) {
    SCOPED_TRACE(addr);
    const grpc::Status st = SetManager(addr);
    ASSERT_FALSE(st.ok());
    // The port is what follows the last colon, so "[::1]:0" gives "0" in spite of the colons
    // inside the brackets.
    EXPECT_EQ(st.error_message(), "invalid manager address \"" + addr + "\": port \"" +
                                      addr.substr(addr.rfind(':') + 1) + "\" is not a number from 1 to 65535");
  }
  const cli::InfoRes info = Info();
  EXPECT_EQ(info.manager_addr(), good);
  EXPECT_EQ(info.username(), "alice");
  EXPECT_EQ(info.selected_network_name(), "office");
  const std::string log = RuntimeLog().substr(logBefore.size());
  EXPECT_FALSE(Has(log, "Setting manager address")) << log.substr(0, 2000);
  EXPECT_FALSE(Has(log, "DNS resolution for")) << log.substr(0, 2000);
}

TEST_F(DaemonAddresses, EndpointsTheDaemonRefusesLeaveNoTunnelAndNoRecord) {
  const std::string addr = Serve("127.0.0.1:0");
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(SignInAndSelect(addr));
  struct Case {
    std::string name, endpoint, error;
  };
  // The explicit length keeps the NUL: 9 characters of address, the NUL, the x and 6 for ":51820"
  // make 17.
  const std::string nul("10.99.1.2\0x:51820", 17);
  const Case cases[] = {
      {"NUL inside", nul, "formatter error, supported for ip:port"},
      {"unspecified address", "0.0.0.0:51820",
       "refusing proxy tunnel to a service node on this host (its endpoint 0.0.0.0 is a local address)"},
      {"limited broadcast", "255.255.255.255:51820",
       "refusing the network configuration: its service_endpoint 255.255.255.255:51820 is a broadcast address"},
      {"multicast", "239.1.2.3:51820",
       "refusing the network configuration: its service_endpoint 239.1.2.3:51820 is a multicast address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptFirst([&](auto& cfg) { cfg.set_service_endpoint(c.endpoint); });
    const grpc::Status st = Connect();
    EXPECT_FALSE(st.ok());
    // An unexpected success leaves a live tunnel, which must go down before the next case or that
    // case would not start from a disconnected daemon.
    if (st.ok()) {
      EXPECT_TRUE(Disconnect().ok());
      continue;
    }
    EXPECT_TRUE(Has(st.error_message(), c.error)) << st.error_message();
    EXPECT_EQ(Info().status(), cli::InfoRes::STATUS_DISCONNECTED);
    // The ip command fails for a device that does not exist, so a non-zero status means no
    // interface was left behind.
    EXPECT_NE(testlib::Exec({"ip", "link", "show", "kelm_client"}).status, 0);
    EXPECT_FALSE(Has(testlib::ReadFile(kConfigFile), "kelm_client"));
  }
}

TEST_F(DaemonAddresses, FailedSshDeviceLeavesNoDeviceRecord) {
  const std::string addr = Serve("127.0.0.1:0");
  ASSERT_NO_FATAL_FAILURE(SignInAndSelect(addr));
  // An SSH node nobody listens for: the device's SSH connection is refused.
  ScriptFirst([&](mgr::Connection_Stream_OnlineConfig& cfg) {
    // Turns the WireGuard order into an SSH one: the provider changes, the WireGuard section goes,
    // and the SSH section gets its addresses and a host key.
    cfg.set_tunnel_provider("ssh");
    cfg.clear_wireguard();
    cfg.set_service_endpoint(wgNs_->peer_addr() + ":2299");
    cfg.mutable_ssh()->set_service_virtual_ip("100.64.0.1");
    cfg.mutable_ssh()->set_client_virtual_ip("100.64.0.2");
    cfg.mutable_ssh()->set_service_public_key(
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHRcvdGdyARjlfkdM+FYj6UL3ZcMhQWykpR9DPn5oRjn");
  });
  const grpc::Status st = Connect();
  ASSERT_FALSE(st.ok());
  // Shows that the order got as far as making the device; an earlier refusal would leave no record
  // either and prove nothing about the clean-up.
  EXPECT_TRUE(Has(st.error_message(), "create virtual device")) << st.error_message();
  EXPECT_NE(testlib::Exec({"ip", "link", "show", "kelm_client"}).status, 0);
  const std::string conf = testlib::ReadFile(kConfigFile);
  EXPECT_FALSE(Has(conf, "kelm_client")) << conf;
}

TEST_F(DaemonAddresses, EndpointNameLookupThatNeverAnswersHoldsTheDaemonAtMostFiveSeconds) {
  const std::string addr = Serve("127.0.0.1:0");
  ASSERT_NO_FATAL_FAILURE(SignInAndSelect(addr));
  auto dns = testlib::Spawn({"/usr/bin/python3", "-c", kSilentDns, dir_ / "dns.bound"});
  // Waits up to about 2 s for the marker, which the script writes only after its bind. Without a
  // bound socket the queries would be refused at once and the lookup would fail quickly instead of
  // hanging.
  for (int i = 0; i < 200 && testlib::ReadFile(dir_ / "dns.bound").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(testlib::ReadFile(dir_ / "dns.bound"), "bound");
  // Several servers, tries and search names: each adds its own time-outs.
  const std::string resolvBefore = testlib::ReadFile("/etc/resolv.conf");
  {
    // The inner block closes and so flushes the file before the daemon looks anything up. At the
    // usual 5 s a try, 2 servers x 3 attempts would take 30 s for a single name, far beyond the
    // limit checked below.
    std::ofstream rc("/etc/resolv.conf", std::ios::trunc);
    rc << "nameserver 127.0.0.1\nnameserver 127.0.0.1\nsearch a.test b.test\noptions attempts:3\n";
  }
  ScriptFirst([](auto& cfg) { cfg.set_service_endpoint("node.never.test:51820"); });
  const auto start = Clock::now();
  std::thread connect([&] {
    const grpc::Status st = Connect();
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(Has(st.error_message(), "node.never.test:51820 formatter error")) << st.error_message();
  });
  // Another caller waits for the lock no longer than the lookup's bound.
  std::this_thread::sleep_for(500ms);
  // The half second before this call lets Connect reach the lookup first. Info is called on the
  // stub directly to give it a 20 s deadline: longer than the 8 s limit, so a slow answer is
  // measured, yet short enough that a stuck daemon cannot hang the test.
  cli::InfoRes info;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  const grpc::Status st = stub_->Info(&ctx, cli::Empty(), &info);
  // Counted from before Connect began, so it includes the half-second pause, and taken before the
  // join so that it covers only the second caller's wait.
  const auto waited = Clock::now() - start;
  connect.join();
  EXPECT_TRUE(st.ok()) << st.error_message();
  // Five seconds for the lookup, the rest as slack for a slow machine.
  EXPECT_LT(waited, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_LT(Clock::now() - start, 8s);
  // Puts the resolver file back. Nothing between the overwrite and this line may return early, so
  // the checks there are EXPECTs; an ASSERT would skip this, and before the join it would also
  // destroy a running thread, which ends the program.
  std::ofstream("/etc/resolv.conf", std::ios::trunc) << resolvBefore;
}

}  // namespace
