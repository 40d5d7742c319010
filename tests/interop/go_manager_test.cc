// The real daemon against a manager whose transport is grpc-go's own
// server (gopeer manager): its keepalive enforcement as it ships (pings no
// closer than 5 min, none without a call; the third ping too soon is
// answered with GOAWAY "too_many_pings" and the close) and, in the second
// case, connections aged out every few hundred milliseconds by a GOAWAY.
// The peer answers the link's Ping itself and passes the rest on to the
// development manager, so a tunnel is built and its control stream runs
// through grpc-go. A connected daemon must keep that stream and fail no
// call that goes to the manager; the project's own development manager
// allows any ping rate and never ages a connection, so it hides both.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "corelib/rpc/client.h"
#include "tests/interop/gopeer.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a connected daemon is watched under the default ping policy.
// Every answer the server writes forgives the pings before it, and the
// daemon's own Ping call comes every 10 s: a ping too soon is one of more
// than two between two answers. 60 s holds several such pauses;
// bench/manager_link watches 10 min and makes 5,000 calls against the
// ageing (KELM_PING_WINDOW_S, KELM_AGED_CALLS).
std::chrono::seconds PingWindow() {
  const char* s = std::getenv("KELM_PING_WINDOW_S");
  return std::chrono::seconds(s != nullptr ? std::atoi(s) : 60);
}
int AgedCalls() {
  const char* s = std::getenv("KELM_AGED_CALLS");
  return s != nullptr ? std::atoi(s) : 2000;
}
// Root's `kelmarc show account` (a manager call) this often meanwhile: an
// answer of the manager's too, so no more often than the daemon's pause.
constexpr auto kProbeEvery = 8s;
const std::string kConfigFile = "/etc/kelm/client/client.conf";

class GoManager : public ::testing::Test, protected testlib::DaemonClient {
 protected:
  GoManager() : DaemonClient(30s) {}

  // The peer with `flags`, the daemon signed in through it, a tunnel built.
  // `config`, when given, is the daemon's configuration file.
  void Connect(const std::vector<std::string>& flags, const std::string& config = "") {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    if (!config.empty()) {
      std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
      std::ofstream(kConfigFile, std::ios::trunc) << config;
    }
    wgNs_ = testlib::PeerNetns::Create();
    std::string upstream;
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, testlib::AliceStateYAML(wgNs_->peer_addr()), &upstream));
    std::vector<std::string> args{"manager", "-listen", "127.0.0.1:0", "-upstream", upstream};
    args.insert(args.end(), flags.begin(), flags.end());
    peer_ = std::make_unique<testlib::GoPeer>(args, dir_ / "peer.err");
    ASSERT_TRUE(peer_->Started());
    const auto listening = peer_->ReadLine(30s);
    ASSERT_TRUE(listening.has_value() && listening->starts_with("listening ")) << peer_->Stderr();
    addr_ = listening->substr(10);

    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    stub_ = testlib::FreshDaemonStub();
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(addr_));
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");
    auto node = hosts_->StartNode("net-wg", "wg-1", wgNs_->name());
    ASSERT_TRUE(node.has_value()) << node.error().Message();
    cli::Empty empty;
    cli::Network_Name net;
    net.set_name("office");
    ASSERT_TRUE(Call(&cli::CLI::Stub::SelectNetwork, net, &empty).ok());
    const grpc::Status st = Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty);
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << testlib::ReadFile(testlib::kDaemonRuntimeLog);
    ASSERT_EQ(Info().status(), cli::InfoRes::STATUS_CONNECTED);
    ASSERT_EQ(m_.Requests("ClientConnectTunnel").size(), 1u);
  }

  void TearDown() override {
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0) << testlib::ReadFile(dir_ / "daemon.out");
    }
    hosts_.reset();
    m_.Stop();
    // The next case starts from no configuration, as the daemon ships.
    std::error_code ignored;
    std::filesystem::remove(kConfigFile, ignored);
  }

  // The peer's counts: "connections=N pings=N calls=N".
  std::string PeerStats() {
    peer_->Send("stats");
    return peer_->ReadLine(10s).value_or("(no answer)");
  }

  // What went wrong with the control stream and the manager calls; empty
  // when nothing did. The figures go to the output.
  std::string StreamKept(size_t failedCalls, size_t calls, const std::string& name) {
    const size_t opened = m_.Requests("ClientConnectTunnel").size();
    const auto status = Info().status();
    const std::string figures = fmt::format("{}: {} of {} manager calls failed; control stream opened {} times; {}",
                                            name, failedCalls, calls, opened, PeerStats());
    std::printf("%s\n", figures.c_str());
    RecordProperty("figures", figures);
    if (failedCalls == 0 && opened == 1 && status == cli::InfoRes::STATUS_CONNECTED) return "";
    const std::string log = testlib::ReadFile(testlib::kDaemonRuntimeLog);
    return figures + fmt::format("; status {}\nruntime log (end):\n{}", cli::InfoRes::Status_Name(status),
                                 log.substr(log.size() > 6000 ? log.size() - 6000 : 0));
  }

  testlib::TempDir dir_;
  dm::Manager m_;
  std::unique_ptr<testlib::PeerNetns> wgNs_;
  std::unique_ptr<testlib::GoPeer> peer_;
  std::unique_ptr<dm::NodeHost> hosts_;
  std::string addr_;
  pid_t daemon_ = -1;
};

// grpc-go's default policy: a client that pings more than twice between two
// of the server's answers, sooner than 5 min apart, gets GOAWAY
// ENHANCE_YOUR_CALM "too_many_pings" and the close, which ends the control
// stream and fails what is in flight. The daemon's keepalive as it ships
// (10 s), and as a configuration asks for 1 s, which gRPC's clients raise
// to their floor of 10 s.
struct PingCase {
  std::string name;
  std::string config;  // the daemon's configuration file; empty: none
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class GoManagerPings : public GoManager, public ::testing::WithParamInterface<PingCase> {};

TEST_P(GoManagerPings, ControlStreamOutlivesTheDefaultPingPolicy) {
  ASSERT_NO_FATAL_FAILURE(Connect({}, GetParam().config));
  size_t calls = 0;
  std::vector<std::string> failures;
  const auto end = Clock::now() + PingWindow();
  while (Clock::now() < end) {
    const auto next = Clock::now() + kProbeEvery;
    const testlib::CommandResult r = testlib::Exec({"timeout", "-s", "KILL", "30", KELMARC_BIN, "show", "account"});
    ++calls;
    if (r.status != 0 || !testlib::Has(r.output, "alice")) {
      failures.push_back(fmt::format("exited {}: {}", r.status, r.output.substr(0, 300)));
    }
    std::this_thread::sleep_until(next);
  }
  const std::string why = StreamKept(failures.size(), calls, "default ping policy, keepalive " + GetParam().name);
  EXPECT_TRUE(why.empty()) << why << (failures.empty() ? "" : "\nfirst failed call: " + failures.front());
}

INSTANTIATE_TEST_SUITE_P(Keepalive, GoManagerPings,
                         ::testing::Values(PingCase{"as_shipped", ""},
                                           PingCase{"configured_1s", "grpc:\n  keep_alive:\n    time: 1\n"}),
                         [](const ::testing::TestParamInfo<PingCase>& i) { return i.param.name; });

// Connections aged out by GOAWAY every 200 ms (grpc-go adds up to 10%),
// their calls given 10 min to end: the control stream stays on its
// connection while every new call must find a live one. Four callers keep
// manager calls going back to back.
TEST_F(GoManager, AgedConnectionsFailNoCall) {
  ASSERT_NO_FATAL_FAILURE(Connect({"-max-age", "200ms", "-max-age-grace", "10m"}));
  constexpr int kCallers = 4;
  const int callsEach = AgedCalls() / kCallers;
  std::atomic<size_t> failed{0};
  std::mutex mu;
  std::string first;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto stub = testlib::FreshDaemonStub();
      for (int n = 0; n < callsEach; ++n) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        cli::User_Info info;
        const grpc::Status st = stub->GetUserInfo(&ctx, cli::Empty(), &info);
        if (st.ok() && info.username() == "alice") continue;
        if (failed++ == 0) {
          std::lock_guard lock(mu);
          first =
              fmt::format("{} {} (user {})", static_cast<int>(st.error_code()), st.error_message(), info.username());
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  const std::string why = StreamKept(failed, kCallers * callsEach, "connections aged every 200 ms");
  EXPECT_TRUE(why.empty()) << why << "\nfirst failed call: " << first;
}

// Requests of every size up to the manager link's receive bound go out to
// grpc-go's server as its windows open (its own, grown by its BDP probes):
// the link's Ping, which the peer answers itself, with a request of that
// many bytes. No daemon: the project's client as the daemon builds it.
TEST(GoManagerTransport, RequestsPastTheWindowGoOutAsItOpens) {
  testlib::TempDir dir;
  // Nothing is passed on: the upstream is never dialed.
  testlib::GoPeer peer({"manager", "-listen", "127.0.0.1:0", "-upstream", "127.0.0.1:9"}, dir / "peer.err");
  ASSERT_TRUE(peer.Started());
  const auto listening = peer.ReadLine(30s);
  ASSERT_TRUE(listening.has_value() && listening->starts_with("listening ")) << peer.Stderr();
  corelib::rpc::ChannelOptions o;
  o.streamWindow = 4 << 20;
  o.maxReceiveMessageBytes = 32 << 20;
  o.memoryBudget = 48 << 20;
  auto ch = corelib::rpc::Channel::Create(listening->substr(10), o);
  // HTTP/2's initial window, less the message's prefix.
  constexpr size_t kWindow = 65535 - 5;
  for (const size_t size : {kWindow - 1, kWindow, size_t{400'000}, size_t{4} << 20, size_t{32} << 20}) {
    SCOPED_TRACE(size);
    corelib::rpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    auto call = ch->StartCall(&ctx, "/manager.v25.client.KelmClient/Ping");
    ASSERT_TRUE(call->Write(std::string(size, 'p')));
    ASSERT_TRUE(call->WritesDone());
    std::string answer;
    size_t answers = 0;
    while (call->Read(&answer)) ++answers;
    const corelib::rpc::Status st = call->Finish();
    ASSERT_TRUE(st.ok()) << static_cast<int>(st.error_code()) << " " << st.error_message() << "\n" << peer.Stderr();
    EXPECT_EQ(answers, 1u);
  }
  peer.Send("stats");
  const auto stats = peer.ReadLine(10s);
  ASSERT_TRUE(stats.has_value()) << peer.Stderr();
  EXPECT_NE(stats->find("pings=5"), std::string::npos) << *stats;
}

}  // namespace
