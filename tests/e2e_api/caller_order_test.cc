// Root against one user's calls that hold the core's lock through a dial
// that never answers, and the daemon's stop against calls waiting on the
// manager. The real daemon, the real kelmarc for root, user 65534 through
// /run/kelmarc.sock.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/socket_as.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::string& kSocket = testlib::kDaemonSocket;
constexpr uid_t kNobody = 65534;

using testlib::SilentListener;

class CallerOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, testlib::AliceStateYAML("10.99.9.2"), &managerAddr_));
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    stub_ = testlib::FreshDaemonStub();
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
  }

  void TearDown() override {
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0)
          << testlib::ReadFile(dir_ / "daemon.out") << testlib::ReadFile(testlib::kDaemonRuntimeLog);
    }
    m_.Stop();
  }

  // kelmarc as root runs it, its standard input closed.
  static testlib::CommandResult Kelmarc(const std::string& args) {
    return testlib::Exec({"sh", "-c", std::string("TZ=UTC exec ") + KELMARC_BIN + " " + args + " </dev/null"});
  }

  testlib::TempDir dir_;
  dm::Manager m_;
  std::string managerAddr_;
  pid_t daemon_ = -1;
  std::unique_ptr<cli::CLI::Stub> stub_;
};

// Unary calls in flight on one completion queue, each noting when it ended.
template <typename Reply>
struct Flight {
  struct Call {
    grpc::ClientContext ctx;
    Reply reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Reply>> reader;
    std::optional<Steady::time_point> ended;
  };
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Call>> calls;

  Call& Add(std::chrono::seconds deadline) {
    calls.push_back(std::make_unique<Call>());
    calls.back()->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    return *calls.back();
  }
  void Finish(Call& c) { c.reader->Finish(&c.reply, &c.status, &c); }
  // Takes what has ended until `until`; the number still open.
  size_t Collect(Steady::time_point until) {
    for (;;) {
      size_t open = 0;
      for (const auto& c : calls) open += c->ended.has_value() ? 0 : 1;
      if (open == 0) return 0;
      void* tag = nullptr;
      bool ok = false;
      const auto wall = std::chrono::system_clock::now() + (until - Steady::now());
      if (cq.AsyncNext(&tag, &ok, wall) != grpc::CompletionQueue::GOT_EVENT) return open;
      static_cast<Call*>(tag)->ended = Steady::now();
    }
  }
  ~Flight() {
    for (auto& c : calls) c->ctx.TryCancel();
    Collect(Steady::now() + 30s);
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }
};

// One user names eight managers that accept and never answer: each of its
// SetManagerAddr calls holds the core's lock through a TLS handshake that
// waits for the dial's whole deadline (20 s). Root's `show config` is
// answered after at most the one dial under way, not behind the user's
// queue; and once the user's calls are cancelled, the dial under way and the
// calls waiting for the lock all end at once instead of dialling in turn.
TEST_F(CallerOrder, RootIsAnsweredAheadOfOneUsersDialsThatHoldTheLock) {
  constexpr int kCalls = 8;
  std::vector<std::unique_ptr<SilentListener>> listeners;
  for (int i = 0; i < kCalls; ++i) listeners.push_back(std::make_unique<SilentListener>());
  std::vector<std::unique_ptr<cli::CLI::Stub>> nobody;
  for (int i = 0; i < 2; ++i) nobody.push_back(cli::CLI::NewStub(testlib::ChannelAs(kSocket, kNobody, kNobody)));

  Flight<cli::Empty> user;
  for (int i = 0; i < kCalls; ++i) {
    auto& c = user.Add(300s);
    cli::ManagerAddr req;
    req.set_address(listeners[i]->Address());
    c.reader = nobody[i % nobody.size()]->AsyncSetManagerAddr(&c.ctx, req, &user.cq);
    user.Finish(c);
  }
  auto dialled = [&] {
    int n = 0;
    for (const auto& l : listeners) n += l->Accepted();
    return n;
  };
  // The first dial holds the lock; the others wait for it.
  ASSERT_TRUE(testlib::WaitUntil([&] { return dialled() >= 1; }, 20s)) << "no dial began";

  // Info waits for the hold under way; the file limits it shows next are
  // read without waiting for the user's next dial.
  const auto asked = Steady::now();
  const testlib::CommandResult shown = Kelmarc("show config");
  const auto answered = Steady::now();
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_LT(answered - asked, 25s) << "root's show config waited behind the user's calls";
  // None of the user's calls had to end first but the dial under way.
  EXPECT_GE(user.Collect(Steady::now()), static_cast<size_t>(kCalls - 1))
      << "root was answered only after the user's calls";
  const auto infoMs = std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count();
  RecordProperty("root_show_config_ms", std::to_string(infoMs));
  std::cerr << "root's show config behind the user's dials took " << infoMs << " ms\n";

  // The user goes: its dial under way and its calls waiting for the lock end
  // now, not one dial (20 s) after another.
  const auto cancelled = Steady::now();
  for (auto it = user.calls.rbegin(); it != user.calls.rend(); ++it) (*it)->ctx.TryCancel();
  EXPECT_EQ(user.Collect(Steady::now() + 60s), 0u);
  // The client sees its cancel at once; the daemon's core work shows in the
  // lock: root's next call waits for the dial under way only until its stop.
  const testlib::CommandResult again = Kelmarc("show config");
  const auto freed = Steady::now() - cancelled;
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_LT(freed, 10s) << "the dial under way went on after its call was cancelled";
  const auto freedMs = std::chrono::duration_cast<std::chrono::milliseconds>(freed).count();
  RecordProperty("root_after_cancel_ms", std::to_string(freedMs));
  std::cerr << "root's show config after the user's cancel took " << freedMs << " ms\n";

  // The lock was handed on to the end: the user is served too.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  cli::InfoRes info;
  const grpc::Status st = nobody[0]->Info(&ctx, cli::Empty(), &info);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// The daemon's stop while calls wait on a manager that never answers: root's
// feedback list (no lock held), a user's Info holding the core's lock while
// the manager's network list stalls, and root's Info queued behind it for
// the lock. The stop cancels them all and their manager work ends with them,
// so the daemon is gone well inside its unit's stop time, not after each
// stalled call's 20 s deadline in turn.
TEST_F(CallerOrder, TheStopEndsCallsWaitingOnTheManager) {
  const size_t logFrom = testlib::ReadFile(testlib::kDaemonRuntimeLog).size();
  ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
  const size_t lists = m_.Requests("ClientListNetworks").size();
  m_.Script("ListFeedbacksUnderAccount", dm::Answer::Stall());
  m_.Script("ClientListNetworks", dm::Answer::Stall());
  m_.Script("ClientListNetworks", dm::Answer::Stall());
  const std::string apiLog = "/var/log/kelm/client/daemon/zezed_api.log";

  Flight<cli::Feedback_List> feedback;
  auto& f = feedback.Add(120s);
  f.reader = stub_->AsyncListFeedbacks(&f.ctx, cli::Empty(), &feedback.cq);
  feedback.Finish(f);
  ASSERT_TRUE(m_.WaitRequests("ListFeedbacksUnderAccount", 1, 20s));

  auto nobody = cli::CLI::NewStub(testlib::ChannelAs(kSocket, kNobody, kNobody));
  Flight<cli::InfoRes> infos;
  auto& held = infos.Add(120s);
  held.reader = nobody->AsyncInfo(&held.ctx, cli::Empty(), &infos.cq);
  infos.Finish(held);
  ASSERT_TRUE(m_.WaitRequests("ClientListNetworks", lists + 1, 20s)) << "the user's Info never asked";
  const size_t started = testlib::ReadFile(apiLog).size();
  auto& queued = infos.Add(120s);
  queued.reader = stub_->AsyncInfo(&queued.ctx, cli::Empty(), &infos.cq);
  infos.Finish(queued);
  // Root's Info has come in; its work waits for the lock.
  ASSERT_TRUE(testlib::WaitUntil(
      [&] {
        return testlib::ReadFile(apiLog).find("/client.cli.CLI/Info started", started) != std::string::npos;
      },
      10s));

  const auto start = Steady::now();
  const int status = testlib::StopDaemon(daemon_, 60s);
  daemon_ = -1;
  const auto took = Steady::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("stop_ms", std::to_string(ms));
  std::cerr << "the daemon's stop took " << ms << " ms\n";
  EXPECT_EQ(status, 0) << "the daemon did not stop on its own";
  EXPECT_LT(took, 15s);
  EXPECT_EQ(feedback.Collect(Steady::now() + 10s), 0u);
  EXPECT_EQ(infos.Collect(Steady::now() + 10s), 0u);
  EXPECT_FALSE(f.status.ok());
  const std::string log = testlib::ReadFile(testlib::kDaemonRuntimeLog).substr(logFrom);
  EXPECT_THAT(log, HasSubstr("KELM Client Daemon stopped gracefully."));
  EXPECT_THAT(log, Not(HasSubstr("control call(s) behind"))) << "calls were left behind";
}

}  // namespace
