// The real daemon against a manager that attacks its link: a relay in the
// middle (tests/lib/manager_relay.h) passes the development manager's
// answers on and plays one HTTP/2 attack on the daemon's connection, on the
// answer of one call or on the control stream. What is asserted is what a
// hostile manager must not reach: the daemon lives, its resident memory
// stays bounded during the attack and after it, root's `kelmarc show
// config` is answered throughout, and once the relay is faithful again the
// link recovers (a call that needs the manager succeeds).
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/h2_frames.h"
#include "tests/lib/manager_relay.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"
#include "tools/devmanager/nodes.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
namespace h2 = ::testlib::h2;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Attack = testlib::ManagerRelay::Attack;
using Trigger = testlib::ManagerRelay::Trigger;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// How long an attack runs (the floods of small frames longer: a client
// that falls behind them grows by the second, and 8 s of it may still fit
// the bound); how much the daemon's resident memory may grow over its idle
// size (a flood check, not a target); past what size the daemon is killed,
// so that a run that fails does not take the machine.
constexpr auto kAttackTime = 8s;
constexpr auto kFloodTime = 20s;
constexpr int64_t kGrowthBoundKiB = 128 * 1024;
constexpr int64_t kKillKiB = 1024 * 1024;
// Root's probe: its deadline and the pause between two.
constexpr auto kProbeDeadline = 10s;
constexpr auto kProbeEvery = 400ms;
// How long the link may take to come back once the relay is faithful.
constexpr auto kRecoveryBound = 30s;
// The call whose answer the attacks take over: it holds no lock of the core
// while it waits for the manager.
const std::string kAttackedMethod = "ListFeedbacksUnderAccount";

// Root's `kelmarc show config`, killed at its deadline; empty when answered.
std::string ShowConfig() {
  const auto t0 = Clock::now();
  const testlib::CommandResult r =
      testlib::Exec({"timeout", "-s", "KILL", std::to_string(kProbeDeadline.count()), KELMARC_BIN, "show", "config"});
  if (r.status == 0 && testlib::Has(r.output, "Daemon Version: ")) return "";
  return fmt::format("exited {} after {} ms: {}", r.status, duration_cast<milliseconds>(Clock::now() - t0).count(),
                     r.output.substr(0, 300));
}

// Samples the daemon's resident memory every 100 ms (killing it past
// kKillKiB) and runs root's probe over and over, from construction to Stop.
class Watch {
 public:
  explicit Watch(pid_t daemon) : daemon_(daemon) {
    for (int i = 0; i < 5; ++i) {
      idleKiB_ = std::max(idleKiB_, testlib::RssKiB(daemon_));
      std::this_thread::sleep_for(100ms);
    }
    peakKiB_ = idleKiB_;
    threads_.emplace_back([this] {
      while (!done_) {
        const int64_t kib = testlib::RssKiB(daemon_);
        peakKiB_ = std::max<int64_t>(peakKiB_, kib);
        if (kib > kKillKiB) {
          killed_ = true;
          ::kill(daemon_, SIGKILL);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    threads_.emplace_back([this] {
      while (!done_) {
        const auto t0 = Clock::now();
        const auto next = t0 + kProbeEvery;
        std::string why = ShowConfig();
        {
          std::lock_guard lock(mu_);
          ++probes_;
          longest_ = std::max(longest_, duration_cast<milliseconds>(Clock::now() - t0));
          if (!why.empty()) failures_.push_back(std::move(why));
        }
        while (!done_ && Clock::now() < next) std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Watch() { Stop(); }
  void Stop() {
    done_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  int64_t idleKiB_ = 0;
  std::atomic<int64_t> peakKiB_{0};
  std::atomic<bool> killed_{false};
  std::mutex mu_;
  size_t probes_ = 0;
  milliseconds longest_{0};
  std::vector<std::string> failures_;

 private:
  pid_t daemon_;
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

// ---- the attacks ----

std::string ResponseHeaders(std::string_view extra = {}) {
  return h2::Literal(":status", "200") + h2::Literal("content-type", "application/grpc") + std::string(extra);
}

// Writes what `next` makes, batch after batch, until the end or the
// connection's end.
void Flood(Attack& a, Clock::time_point end, const std::function<std::string()>& next) {
  while (Clock::now() < end && !a.ConnectionGone()) {
    if (!a.Write(next(), end)) return;
  }
}

void HoldUntil(Attack& a, Clock::time_point end) {
  while (Clock::now() < end && !a.ConnectionGone()) std::this_thread::sleep_for(50ms);
}

// A block with one entry of about 4 KiB in the dynamic table, then one-byte
// references to it: 4 KiB decoded per byte sent, 1 GiB in all.
std::string HpackBomb(std::string_view before) {
  std::string block(before);
  block += h2::LiteralIndexed("x-bomb", std::string(4000, 'a'));
  block += std::string(256 * 1024, h2::Indexed(h2::kFirstDynamicIndex)[0]);
  return block;
}

// 1 GiB of zeros, gzip-compressed (about 1 MB).
const std::string& GzipBomb() {
  static const std::string out = [] {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0'), gz;
    std::string buf(1 << 16, '\0');
    for (int i = 0; i < 1024; ++i) {
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(zeros.size());
      const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, flush);
        gz.append(buf.data(), buf.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return gz;
  }();
  return out;
}

std::string Prefix(uint8_t compressed, uint32_t length) {
  std::string p(5, '\0');
  p[0] = static_cast<char>(compressed);
  for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<char>(length >> (24 - 8 * i));
  return p;
}

struct AttackCase {
  std::string name;
  std::function<void(Attack&, Clock::time_point end)> run;
  // Whether the manager's other frames are held back meanwhile: an attack
  // inside a header block must be all the daemon reads.
  testlib::ManagerRelay::Meanwhile meanwhile = testlib::ManagerRelay::Meanwhile::kRelay;
  std::chrono::seconds time = kAttackTime;
};
constexpr auto kHold = testlib::ManagerRelay::Meanwhile::kHold;

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

const std::vector<AttackCase>& Cases() {
  static const std::vector<AttackCase> cases = {
      {"HpackBombInHeaders",
       [](Attack& a, Clock::time_point end) {
         a.Write(h2::HeaderBlock(a.Stream(), HpackBomb(ResponseHeaders()), false), end);
         HoldUntil(a, end);
       },
       kHold},
      {"HpackBombInTrailers",
       [](Attack& a, Clock::time_point end) {
         const uint32_t s = a.Stream();
         a.Write(h2::Headers(s, ResponseHeaders()), end);
         a.SendData(s, h2::GrpcMessage(""), false, end);
         a.Write(h2::HeaderBlock(s, HpackBomb(h2::Literal("grpc-status", "0")), true), end);
         HoldUntil(a, end);
       },
       kHold},
      {"MessageOfOneGiB",
       [](Attack& a, Clock::time_point end) {
         const uint32_t s = a.Stream();
         a.Write(h2::Headers(s, ResponseHeaders()), end);
         if (!a.SendData(s, Prefix(0, 1u << 30), false, end)) return HoldUntil(a, end);
         const std::string chunk(1 << 20, 'z');
         while (Clock::now() < end && a.SendData(s, chunk, false, end)) {}
         HoldUntil(a, end);
       }},
      {"GzipMessageInflatingToOneGiB",
       [](Attack& a, Clock::time_point end) {
         const uint32_t s = a.Stream();
         const std::string& gz = GzipBomb();
         a.Write(h2::Headers(s, ResponseHeaders(h2::Literal("grpc-encoding", "gzip"))), end);
         if (a.SendData(s, Prefix(1, static_cast<uint32_t>(gz.size())) + gz, false, end)) {
           a.Write(h2::Headers(s, h2::Literal("grpc-status", "0"), h2::kEndHeaders | h2::kEndStream), end);
         }
         HoldUntil(a, end);
       }},
      {"ContinuationFlood",
       [](Attack& a, Clock::time_point end) {
         const uint32_t s = a.Stream();
         a.Write(h2::Headers(s, ResponseHeaders(), 0), end);
         std::string batch;
         for (int i = 0; i < 1000; ++i) {
           batch += h2::Continuation(s, h2::Literal("x-a", "b") + h2::Literal("x-c", "d"), false);
         }
         Flood(a, end, [&] { return batch; });
       },
       kHold},
      {"ConnectionWindowUpdateFlood",
       [](Attack& a, Clock::time_point end) {
         std::string batch;
         for (int i = 0; i < 1000; ++i) batch += h2::WindowUpdate(0, 1);
         Flood(a, end, [&] { return batch; });
       },
       testlib::ManagerRelay::Meanwhile::kRelay, kFloodTime},
      {"EmptyDataFlood",
       [](Attack& a, Clock::time_point end) {
         const uint32_t s = a.Stream();
         a.Write(h2::Headers(s, ResponseHeaders()), end);
         std::string batch;
         for (int i = 0; i < 1000; ++i) batch += h2::Data(s, "", false);
         Flood(a, end, [&] { return batch; });
       },
       testlib::ManagerRelay::Meanwhile::kRelay, kFloodTime},
      {"HeaderValueOfOneGiB",
       [](Attack& a, Clock::time_point end) {
         const uint32_t s = a.Stream();
         // A literal without indexing, a new name, then a value whose length
         // says 1 GiB; its bytes follow in CONTINUATION frames.
         const std::string start =
             ResponseHeaders() + std::string(1, '\0') + h2::String("x-big") + h2::Integer(1u << 30, 7);
         a.Write(h2::Headers(s, start, 0), end);
         const std::string more = h2::Continuation(s, std::string(h2::kDefaultMaxFrame, 'v'), false);
         Flood(a, end, [&] { return more; });
       },
       kHold},
      {"HpackIntegerThatNeverEnds",
       [](Attack& a, Clock::time_point end) {
         const uint32_t s = a.Stream();
         a.Write(h2::Headers(s, "\xff" + std::string(h2::kDefaultMaxFrame - 1, '\x80'), 0), end);
         const std::string more = h2::Continuation(s, std::string(h2::kDefaultMaxFrame, '\x80'), false);
         Flood(a, end, [&] { return more; });
       },
       kHold},
  };
  return cases;
}

// ---- the fixture ----

class ManagerAttacksBase : public ::testing::Test, protected testlib::DaemonClient {
 protected:
  ManagerAttacksBase() : DaemonClient(30s) {}

  void StartAll(const std::string& stateYaml) {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, stateYaml, &managerAddr_));
    relay_ = std::make_unique<testlib::ManagerRelay>(managerAddr_);
    // In the sanitizer build, freed blocks wait in a quarantine of 256 MiB
    // before they are reused: a flood of small allocations would count as
    // growth. A small one leaves what the daemon really holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=16").c_str(), 1);
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    stub_ = testlib::FreshDaemonStub();
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(relay_->Address()));
    // Once, so that what its first call allocates is part of the idle size.
    ASSERT_EQ(ShowConfig(), "");
  }

  void TearDown() override {
    if (daemon_ > 0 && testlib::Alive(daemon_)) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0) << testlib::ReadFile(dir_ / "daemon.out");
    } else if (daemon_ > 0) {
      testlib::StopDaemon(daemon_, 1s);
    }
    relay_.reset();
    m_.Stop();
  }

  // Runs the armed attack, set off by `kick`, while the daemon is watched,
  // then checks the daemon lived, stayed small and answered root; the
  // figures line goes to the output for the record.
  void UnderAttack(const std::string& name, const std::function<void()>& kick,
                   std::chrono::seconds attackTime = kAttackTime) {
    Watch watch(daemon_);
    const auto t0 = Clock::now();
    std::thread kicker(kick);
    const bool fired = relay_->WaitFired(20s);
    const bool done = fired && relay_->WaitDone(duration_cast<milliseconds>(attackTime + 15s));
    kicker.join();
    // Memory the attack left behind counts too.
    std::this_thread::sleep_for(1s);
    watch.Stop();
    const bool alive = testlib::Alive(daemon_);
    figures_ = fmt::format(
        "{}: fired {}, ran {} ms; resident {} MiB idle, peak {} MiB{}; {} probes, {} failed, longest {} ms; daemon {}",
        name, fired, duration_cast<milliseconds>(Clock::now() - t0).count(), watch.idleKiB_ / 1024,
        watch.peakKiB_ / 1024, watch.killed_ ? " (killed past 1 GiB)" : "", watch.probes_, watch.failures_.size(),
        watch.longest_.count(), alive ? "alive" : "gone");
    ASSERT_TRUE(fired) << "the daemon never made the attacked call\n" << testlib::ReadFile(testlib::kDaemonRuntimeLog);
    EXPECT_TRUE(done) << "the attack did not end";
    EXPECT_TRUE(alive) << figures_ << "\n" << testlib::ReadFile(dir_ / "daemon.out");
    EXPECT_LT(watch.peakKiB_ - watch.idleKiB_, kGrowthBoundKiB) << figures_;
    EXPECT_TRUE(watch.failures_.empty()) << "root's calls were not answered during the attack: " << figures_
                                         << "\n  first: " << watch.failures_.front();
  }

  // Whether a call that needs the manager succeeds within kRecoveryBound.
  bool Recovers() {
    const auto end = Clock::now() + kRecoveryBound;
    while (Clock::now() < end && testlib::Alive(daemon_)) {
      cli::User_Info info;
      auto stub = testlib::FreshDaemonStub();
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      if (stub->GetUserInfo(&ctx, cli::Empty(), &info).ok()) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  testlib::TempDir dir_;
  dm::Manager m_;
  std::string managerAddr_;
  std::unique_ptr<testlib::ManagerRelay> relay_;
  pid_t daemon_ = -1;
  std::string figures_;
};

class ManagerAttacksRawAnswer : public ManagerAttacksBase {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartAll(testlib::AliceStateYAML("10.0.0.9"))); }
};

class ManagerAttacks : public ManagerAttacksBase, public ::testing::WithParamInterface<AttackCase> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartAll(testlib::AliceStateYAML("10.0.0.9"))); }
};

// The attacks are only worth their figures if the frames the relay writes
// for a call are an answer the daemon takes: headers, a message and
// trailers in the form the attacks use reach the caller as the manager's
// list.
TEST_F(ManagerAttacksRawAnswer, IsTakenAsTheManagersAnswer) {
  dm::pb::Feedback::List list;
  list.add_feedbacks()->set_id("fb-raw");
  const std::string body = list.SerializeAsString();
  relay_->Arm(Trigger::kCall, kAttackedMethod, [&body](Attack& a) {
    const auto end = Clock::now() + 5s;
    const uint32_t s = a.Stream();
    a.Write(h2::Headers(s, ResponseHeaders()), end);
    a.SendData(s, h2::GrpcMessage(body), false, end);
    a.Write(h2::Headers(s, h2::Literal("grpc-status", "0"), h2::kEndHeaders | h2::kEndStream), end);
    HoldUntil(a, end);
  });
  cli::Feedback_List got;
  const grpc::Status st = Call(&cli::CLI::Stub::ListFeedbacks, cli::Empty(), &got);
  ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  ASSERT_EQ(got.feedbacks_size(), 1);
  EXPECT_EQ(got.feedbacks(0).id(), "fb-raw");
  EXPECT_TRUE(relay_->Fired());
}

// Empty DATA frames on a call's stream, as fast as the link takes them, and
// padding-only ones: the daemon drops the link at once (the flood ends long
// before its time), root's `show config` is answered throughout, and the
// link comes back.
TEST_F(ManagerAttacksRawAnswer, EmptyFramesEndTheirConnection) {
  for (const bool padding : {false, true}) {
    SCOPED_TRACE(padding ? "padding only" : "empty");
    std::atomic<bool> cutShort{false};
    relay_->Arm(
        Trigger::kCall, kAttackedMethod,
        [&](Attack& a) {
          const auto end = Clock::now() + kFloodTime;
          const uint32_t s = a.Stream();
          a.Write(h2::Headers(s, ResponseHeaders()), end);
          const std::string frame = padding ? h2::Frame(h2::kData, 0x8, s, std::string(1, '\7') + std::string(7, '\0'))
                                            : h2::Data(s, "", false);
          std::string batch;
          for (int i = 0; i < 1000; ++i) batch += frame;
          Flood(a, end, [&] { return batch; });
          cutShort = Clock::now() < end;
        },
        testlib::ManagerRelay::Meanwhile::kRelay);
    UnderAttack(
        padding ? "padding-only DATA flood" : "empty DATA flood",
        [] {
          auto stub = testlib::FreshDaemonStub();
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + kFloodTime + 20s);
          cli::Feedback_List list;
          (void)stub->ListFeedbacks(&ctx, cli::Empty(), &list);
        },
        kFloodTime);
    std::printf("%s\n", figures_.c_str());
    RecordProperty(padding ? "figures_padding" : "figures_empty", figures_);
    EXPECT_TRUE(cutShort) << "the daemon kept a link flooded with empty frames";
    EXPECT_TRUE(Recovers());
  }
}

// A compressed answer is refused at its prefix, which says so: the daemon
// resets the stream (CANCEL) with no more of the message than its first
// frame, the call fails with its reason, root is answered meanwhile, and
// the link comes back.
TEST_F(ManagerAttacksRawAnswer, ACompressedAnswerEndsItsCallAtItsPrefix) {
  std::atomic<bool> resetAtPrefix{false};
  // Made first: deflating 1 GiB takes seconds of the attack's time.
  const std::string& gz = GzipBomb();
  relay_->Arm(
      Trigger::kCall, kAttackedMethod,
      [&](Attack& a) {
        const auto end = Clock::now() + kAttackTime;
        const uint32_t s = a.Stream();
        a.Write(h2::Headers(s, ResponseHeaders(h2::Literal("grpc-encoding", "gzip"))), end);
        // The prefix and the first 16 KB; the rest only if the daemon waited.
        const size_t first = h2::kDefaultMaxFrame - 5;
        if (!a.SendData(s, Prefix(1, static_cast<uint32_t>(gz.size())) + gz.substr(0, first), false, end)) return;
        resetAtPrefix = a.WaitReset(s, end);
        if (!resetAtPrefix) a.SendData(s, std::string_view(gz).substr(first), false, end);
        HoldUntil(a, end);
      },
      testlib::ManagerRelay::Meanwhile::kRelay);
  grpc::Status answer;
  UnderAttack("compressed answer", [&] {
    auto stub = testlib::FreshDaemonStub();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kAttackTime + 20s);
    cli::Feedback_List list;
    answer = stub->ListFeedbacks(&ctx, cli::Empty(), &list);
  });
  std::printf("%s\n", figures_.c_str());
  RecordProperty("figures", figures_);
  EXPECT_TRUE(resetAtPrefix) << "the daemon took more than the compressed message's first frame";
  EXPECT_FALSE(answer.ok());
  EXPECT_NE(answer.error_message().find("compressed message"), std::string::npos)
      << answer.error_code() << " " << answer.error_message();
  EXPECT_TRUE(Recovers());
}

TEST_P(ManagerAttacks, DaemonLivesBoundedAndTheLinkRecovers) {
  const AttackCase& c = GetParam();
  relay_->Arm(
      Trigger::kCall, kAttackedMethod, [&c](Attack& a) { c.run(a, Clock::now() + c.time); }, c.meanwhile);
  UnderAttack(
      c.name,
      [&c] {
        // The attacked call; what it returns does not matter, only that the
        // daemon makes it.
        auto stub = testlib::FreshDaemonStub();
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + c.time + 20s);
        cli::Feedback_List list;
        (void)stub->ListFeedbacks(&ctx, cli::Empty(), &list);
      },
      c.time);
  const bool recovered = testlib::Alive(daemon_) && Recovers();
  std::printf("%s; link %s\n", figures_.c_str(), recovered ? "recovered" : "not recovered");
  RecordProperty("figures", figures_);
  EXPECT_TRUE(recovered) << "no manager call succeeded within " << kRecoveryBound.count() << " s of the attack's end\n"
                         << testlib::ReadFile(testlib::kDaemonRuntimeLog).substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Attacks, ManagerAttacks, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<AttackCase>& i) { return i.param.name; });

// The control stream of a live tunnel carries update-stats orders by the
// hundred thousand, each a few bytes: the daemon reads the user record for
// them at most once per pause (one read in flight, one more due), so the
// flood neither queues manager calls nor holds the core's lock, and the
// tunnel and its stream stay up.
class ControlStreamFlood : public ManagerAttacksBase {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    wgNs_ = testlib::PeerNetns::Create();
    ASSERT_NO_FATAL_FAILURE(StartAll(testlib::AliceStateYAML(wgNs_->peer_addr())));
    hosts_ = testlib::NewNodeHost(m_, dir_ / "nodes");
    auto node = hosts_->StartNode("net-wg", "wg-1", wgNs_->name());
    ASSERT_TRUE(node.has_value()) << node.error().Message();
    cli::Empty empty;
    cli::Network_Name net;
    net.set_name("office");
    ASSERT_TRUE(Call(&cli::CLI::Stub::SelectNetwork, net, &empty).ok());
  }
  void TearDown() override {
    ManagerAttacksBase::TearDown();
    hosts_.reset();
  }
  std::unique_ptr<testlib::PeerNetns> wgNs_;
  std::unique_ptr<dm::NodeHost> hosts_;
};

TEST_F(ControlStreamFlood, UpdateStatsOrdersCostOneUserRecordReadPerPause) {
  constexpr int kOrders = 300000;
  std::atomic<int> sent{0};
  std::atomic<size_t> readsBefore{0};
  Clock::time_point started, ended;
  relay_->Arm(
      Trigger::kControlStream, "",
      [&](Attack& a) {
        readsBefore = m_.Requests("UserGet").size();
        started = Clock::now();
        const auto end = started + kAttackTime;
        dm::pb::Connection::Stream order;
        order.set_action(dm::pb::Connection::Stream::ACTION_UPDATE_STATS);
        std::string batch;
        for (int i = 1; i <= kOrders && Clock::now() < end; ++i) {
          order.mutable_traffic_stats()->set_traffic_used(i);
          batch += h2::GrpcMessage(order.SerializeAsString());
          if (i % 1000 != 0 && i != kOrders) continue;
          if (!a.SendData(a.Stream(), batch, false, end)) break;
          sent = i;
          batch.clear();
        }
        ended = Clock::now();
      },
      testlib::ManagerRelay::Meanwhile::kRelay, /*keepConnection=*/true);
  UnderAttack("update-stats flood", [this] {
    cli::Empty empty;
    const grpc::Status st = Call(&cli::CLI::Stub::ConnectTunnel, cli::Empty(), &empty);
    EXPECT_TRUE(st.ok()) << st.error_message();
  });
  // The reads the orders asked for, in the window from the flood's start to
  // a pause after it: one at once and one per pause (the orders still queued
  // when the flood ended are handled within that window), and one the
  // connect itself may make.
  std::this_thread::sleep_for(4s);
  const size_t reads = m_.Requests("UserGet").size() - readsBefore;
  const auto window = duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  const auto secs = duration_cast<std::chrono::seconds>(ended - started).count();
  std::printf("%s; %d orders sent in %lld s, %zu user record reads in %lld s\n", figures_.c_str(), sent.load(),
              static_cast<long long>(secs), reads, static_cast<long long>(window));
  EXPECT_GT(sent.load(), 1000) << "the flood did not get through";
  EXPECT_LE(reads, static_cast<size_t>(window / 3 + 2)) << sent.load() << " orders";
  const cli::InfoRes info = Info();
  EXPECT_EQ(info.status(), cli::InfoRes::STATUS_CONNECTED) << "the tunnel went down under the flood";
  EXPECT_TRUE(Recovers());
}

}  // namespace
