// The real daemon driven through /run/kelmarc.sock by a gRPC client that
// shares no code with gRPC C++ (cli_client.js on @grpc/grpc-js): unary
// calls, server streams, deadlines, cancellations, a large answer and the
// refusals of the socket's bounds, each seen as that client sees it. kelmarc
// and the daemon's tests on gRPC C++ could agree on a fault in its framing
// or status handling; this client would not.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/interop/line_child.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace dm = ::tools::devmanager;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kClientDir = std::string(KELM_SOURCE_DIR) + "/tests/interop";
const std::string kLogDir = "/var/log/kelm/client/daemon";
constexpr uid_t kNobody = 65534;
const std::string kTooManyCalls = "RESOURCE_EXHAUSTED too many calls of this user at once (at most 32)";

// cli_client.js as a child process: commands go to its standard input, its
// lines come back from its standard output, each read with a bound.
class InteropClient {
 public:
  // As root, or as `uid` (its gid too, no supplementary groups) through setpriv.
  InteropClient(const std::string& errFile, uid_t uid = 0) : errFile_(errFile), child_(Argv(uid), errFile, 5s) {}

  void Send(const std::string& line) { ASSERT_TRUE(child_.Send(line)) << Stderr(); }

  // The next line, or nothing once `limit` has passed or the client ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 60s) { return child_.ReadLine(limit); }

  // Runs one command; its lines up to its "end" line.
  std::vector<std::string> Run(const std::string& command, std::chrono::milliseconds limit = 60s) {
    Send(command);
    return Rest(command.substr(0, command.find(' ')), limit);
  }

  // The lines of a running command up to its "end" line; a missing end
  // fails the test, with what the client wrote on its standard error.
  std::vector<std::string> Rest(const std::string& name, std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> lines;
    for (;;) {
      auto line = ReadLine(limit);
      if (!line.has_value()) {
        ADD_FAILURE() << "no end of " << name << " after " << ::testing::PrintToString(lines) << "\n" << Stderr();
        return lines;
      }
      if (*line == "end " + name) return lines;
      lines.push_back(*line);
    }
  }

  bool Started() const { return child_.Started(); }
  std::string Stderr() const { return "client's standard error:\n" + testlib::ReadFile(errFile_); }

 private:
  static std::vector<std::string> Argv(uid_t uid) {
    std::vector<std::string> argv;
    if (uid != 0) {
      argv = {"setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups"};
    }
    for (const std::string& a : {std::string("node"), kClientDir + "/cli_client.js",
                                 std::string(KELM_SOURCE_DIR) + "/client/proto/cli.proto", testlib::kDaemonSocket}) {
      argv.push_back(a);
    }
    return argv;
  }

  std::string errFile_;
  testlib::LineChild child_;
};

class InteropSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    ASSERT_TRUE(std::filesystem::exists(kClientDir + "/node_modules/@grpc/grpc-js"))
        << "the interop client's packages are missing: run scripts/install-deps";
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, testlib::AliceStateYAML("10.99.9.2"), &managerAddr_));
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    // The build's version as the daemon logs it at start.
    const std::string log = testlib::ReadFile(testlib::kDaemonRuntimeLog);
    const std::string mark = "KELM Client Daemon version: ";
    const size_t at = log.rfind(mark);
    ASSERT_NE(at, std::string::npos) << log;
    version_ = log.substr(at + mark.size(), log.find_first_of(" \n", at + mark.size()) - at - mark.size());
    ASSERT_FALSE(version_.empty());
  }

  void TearDown() override {
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0)
          << testlib::ReadFile(dir_ / "daemon.out") << testlib::ReadFile(testlib::kDaemonRuntimeLog);
    }
    m_.Stop();
  }

  // Info through `c`, a client of root's: the daemon still answers.
  void Answers(InteropClient& c, const std::string& status = "STATUS_LOGGED_OUT", const std::string& user = "") {
    EXPECT_THAT(c.Run("info"), ElementsAre(fmt::format("info OK version={} status={} user={}", version_, status, user)))
        << c.Stderr();
  }

  testlib::TempDir dir_;
  dm::Manager m_;
  std::string managerAddr_;
  std::string version_;
  pid_t daemon_ = -1;
};

TEST_F(InteropSocket, UnaryCallsAndServerStreams) {
  InteropClient c(dir_ / "client.err");
  ASSERT_TRUE(c.Started());
  Answers(c, "STATUS_SELECT_MANAGER");
  const std::string notConnected = "tunnel_connected=-62135596800";
  const struct {
    std::string command;
    std::vector<Matcher<std::string>> want;
  } steps[] = {
      {"history", {"history OK addresses="}},
      {"set-manager " + managerAddr_, {"set-manager OK"}},
      {"login alice alice-pw", {"login OK state=FLOW_STATE_AUTHENTICATED"}},
      {"user", {"user OK username=alice user_id=acct-alice email=alice@example.test traffic_used=7"}},
      {"stats", {"stats OK " + notConnected + " has_subscription=true subscription_end=2027-01-01T00:00:00Z"}},
      {"history", {"history OK addresses=" + managerAddr_}},
      {"info", {fmt::format("info OK version={} status=STATUS_DISCONNECTED user=alice", version_)}},
      // The monitor's first message comes at once, the next a tick later;
      // the client cancels after two.
      {"monitor 2",
       {fmt::format("monitor.message 1 status=STATUS_DISCONNECTED version={}", version_),
        fmt::format("monitor.message 2 status=STATUS_DISCONNECTED version={}", version_),
        "monitor CANCELLED messages=2"}},
      {"info", {fmt::format("info OK version={} status=STATUS_DISCONNECTED user=alice", version_)}},
      {"submit the tunnel dropped",
       {"submit.progress STAGE_CREATING creating feedback", "submit.progress STAGE_DONE feedback submitted",
        "submit OK"}},
      {"list", {MatchesRegex("list OK count=1 content_bytes=18 ids=fb-[0-9a-f]+ fb-[0-9a-f]+")}},
      {"nope", {StartsWith("nope UNIMPLEMENTED")}},
  };
  for (const auto& s : steps) {
    EXPECT_THAT(c.Run(s.command), ElementsAreArray(s.want)) << s.command << "\n" << c.Stderr();
  }
  // The daemon's side of the cancelled monitor ended without an error.
  // Its handler sees the cancel only on its next tick, so the line may come late.
  const std::string apiLog = kLogDir + "/zezed_api.log";
  const std::string done = "Stream RPC: /client.cli.CLI/MonitorTunnel completed successfully";
  EXPECT_TRUE(testlib::WaitUntil([&] { return testlib::Has(testlib::ReadFile(apiLog), done); }, 10s));
  EXPECT_THAT(testlib::ReadFile(apiLog), Not(HasSubstr("MonitorTunnel returns error")));
  EXPECT_EQ(m_.Requests("CreateFeedback").size(), 1u);
}

// A call the manager never answers ends at the client's deadline, or when
// the client cancels it, with that status at the client; the daemon drops
// its side at once and answers the next call. A few megabytes of answer
// arrive whole.
TEST_F(InteropSocket, DeadlineCancelAndALargeAnswer) {
  ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
  InteropClient c(dir_ / "client.err");
  ASSERT_TRUE(c.Started());
  const std::string apiLog = kLogDir + "/zezed_api.log";
  const std::string ended = "Unary RPC: /client.cli.CLI/ListFeedbacks returns error";
  auto endedCalls = [&] {
    size_t n = 0;
    const std::string log = testlib::ReadFile(apiLog);
    for (size_t at = log.find(ended); at != std::string::npos; at = log.find(ended, at + 1)) ++n;
    return n;
  };

  m_.Script("ListFeedbacksUnderAccount", dm::Answer::Stall());
  {
    const std::vector<std::string> got = c.Run("list 1000");
    ASSERT_EQ(got.size(), 1u) << c.Stderr();
    EXPECT_THAT(got[0], StartsWith("list DEADLINE_EXCEEDED "));
  }
  // The daemon's own time-out of a manager call is 20 s: its call ends well before.
  EXPECT_TRUE(testlib::WaitUntil([&] { return endedCalls() == 1; }, 10s)) << "the daemon's ListFeedbacks still runs";
  Answers(c, "STATUS_DISCONNECTED", "alice");

  // (A loaded machine may have kept the call above from the manager until
  // its deadline: its stall is not left for the calls below.)
  m_.ClearScripts();
  const size_t before = m_.Requests("ListFeedbacksUnderAccount").size();
  m_.Script("ListFeedbacksUnderAccount", dm::Answer::Stall());
  c.Send("cancel");
  EXPECT_EQ(c.ReadLine(), "cancel.started") << c.Stderr();
  ASSERT_TRUE(m_.WaitRequests("ListFeedbacksUnderAccount", before + 1, 20s));
  c.Send("go");
  EXPECT_THAT(c.Rest("cancel"), ElementsAre("cancel CANCELLED")) << c.Stderr();
  EXPECT_TRUE(testlib::WaitUntil([&] { return endedCalls() == 2; }, 10s)) << "the daemon's ListFeedbacks still runs";
  Answers(c, "STATUS_DISCONNECTED", "alice");

  // 3000 feedbacks of 2 KiB each: over 6 MB in one answer, past the
  // 4 MiB that gRPC implementations take by default.
  auto list = std::make_shared<dm::pb::Feedback::List>();
  size_t contentBytes = 0;
  for (int i = 0; i < 3000; ++i) {
    auto* f = list->add_feedbacks();
    f->set_id(fmt::format("fb-big-{}", i));
    f->set_created_at("2026-12-01T00:00:00Z");
    f->set_type(1);
    f->set_content(fmt::format("{:04}", i) + std::string(2044, static_cast<char>('a' + i % 26)));
    contentBytes += f->content().size();
  }
  ASSERT_GT(list->ByteSizeLong(), 6u * 1000 * 1000);
  m_.Script("ListFeedbacksUnderAccount", dm::Answer::Reply(list));
  EXPECT_THAT(c.Run("list"),
              ElementsAre(fmt::format("list OK count=3000 content_bytes={} ids=fb-big-0 fb-big-2999", contentBytes)))
      << c.Stderr();
  Answers(c, "STATUS_DISCONNECTED", "alice");
}

// Another user than root: past 32 calls at once the rest are refused with
// the bound in the text, the calls taken are not, root is answered
// meanwhile, and the user's places come back when they end. A method the service does not have is UNIMPLEMENTED.
TEST_F(InteropSocket, RefusalsOfAnotherUser) {
  ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
  InteropClient c(dir_ / "client.err", kNobody);
  ASSERT_TRUE(c.Started());
  {
    const std::vector<std::string> got = c.Run("nope");
    ASSERT_EQ(got.size(), 1u) << c.Stderr();
    EXPECT_THAT(got[0], StartsWith("nope UNIMPLEMENTED "));
  }

  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) m_.Script("ListFeedbacksUnderAccount", dm::Answer::Stall());
  // Four connections, so that no connection's bound of 32 streams holds calls back.
  c.Send(fmt::format("flood {} 4", kCalls));
  EXPECT_EQ(c.ReadLine(), fmt::format("flood.started {}", kCalls)) << c.Stderr();
  std::vector<std::string> refused;
  for (int i = 0; i < kCalls - 32; ++i) {
    const auto line = c.ReadLine(30s);
    if (!line.has_value()) break;
    refused.push_back(*line);
  }
  EXPECT_EQ(refused, std::vector<std::string>(kCalls - 32, "flood.ended " + kTooManyCalls)) << c.Stderr();
  // The user's share of the workers runs 6 of the 32 taken; the rest wait.
  EXPECT_TRUE(m_.WaitRequests("ListFeedbacksUnderAccount", 6, 20s));
  {
    InteropClient root(dir_ / "root.err");
    Answers(root, "STATUS_DISCONNECTED", "alice");
  }
  c.Send("go");
  EXPECT_THAT(c.Rest("flood"), ElementsAre("flood open=32 CANCELLED=32 RESOURCE_EXHAUSTED=8")) << c.Stderr();

  // The places come back as the daemon ends the cancelled calls.
  std::vector<std::string> info;
  EXPECT_TRUE(testlib::WaitUntil(
      [&] {
        info = c.Run("info");
        return info.size() == 1 && info[0].starts_with("info OK ");
      },
      20s))
      << ::testing::PrintToString(info);
  EXPECT_THAT(info, ElementsAre(fmt::format("info OK version={} status=STATUS_DISCONNECTED user=alice", version_)));
}

}  // namespace
