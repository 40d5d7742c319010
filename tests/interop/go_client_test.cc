// A grpc-go client (gopeer client) on the real daemon's socket, call for
// call beside the project's own client (corelib::rpc, as kelmarc calls):
// unary shapes, server streams, deadlines, cancellation, metadata, a large
// answer, an unknown method and requests that do not decode. Both must see
// the same codes, messages and replies; grpc-go shares no code with either
// end of the project's layer, so a fault in framing, status or trailers
// that the project's client and server agree on shows here. Then calls
// across the daemon's idle close of a connection, none of which may fail.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "client/proto/cli.rpc.pb.h"
#include "corelib/rpc/client.h"
#include "tests/interop/gopeer.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using ::google::protobuf::Message;
using ::google::protobuf::util::MessageDifferencer;
using namespace std::chrono_literals;
using Stub = cli::stub::CLI::Stub;
using Context = ::corelib::rpc::ClientContext;

std::string Hex(const std::string& bytes) {
  std::string out = "x";
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<std::string> Unhex(const std::string& s) {
  if (s.empty() || s[0] != 'x' || s.size() % 2 == 0) return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// A call's end as either client saw it.
struct Outcome {
  int code = -1;
  std::string message;
  std::optional<std::string> reply;  // its encoding; none on a failure
};

// The manager's error record names each failure's own trace: the rest of
// a status message must agree.
std::string WithoutTrace(const std::string& message) {
  static const std::regex trace(R"("trace_id":"[^"]*")");
  return std::regex_replace(message, trace, R"("trace_id":"")");
}

std::string Describe(const Outcome& o) {
  return fmt::format("code {} message \"{}\" reply {}", o.code, o.message, o.reply ? Hex(*o.reply) : "none");
}

// "ID CODE REPLY MESSAGE" of the Go client.
std::optional<Outcome> ParseOutcome(const std::string& line) {
  std::vector<std::string> w;
  for (size_t at = 0; at <= line.size();) {
    const size_t sp = std::min(line.find(' ', at), line.size());
    w.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  if (w.size() != 4) return std::nullopt;
  Outcome o;
  o.code = std::stoi(w[1]);
  if (w[2] != "-") {
    o.reply = Unhex(w[2]);
    if (!o.reply) return std::nullopt;
  }
  const auto msg = Unhex(w[3]);
  if (!msg) return std::nullopt;
  o.message = *msg;
  return o;
}

// One row: a method, its request, the project's own call of it, the
// context's extras, what both must see.
struct Row {
  std::string name;
  std::string method;
  std::shared_ptr<Message> request;
  std::function<Outcome(Stub&, Context&)> ours;
  std::chrono::milliseconds deadline{30000};
  std::vector<std::pair<std::string, std::string>> metadata;
  int wantCode = 0;
  // Messages that each client makes of its own (deadline, cancel) differ
  // in wording: only the code is compared then.
  bool sameMessage = true;
};

template <typename Req, typename Resp>
std::function<Outcome(Stub&, Context&)> Ours(::corelib::rpc::Status (Stub::*method)(Context*, const Req&, Resp*),
                                             std::shared_ptr<Message> request) {
  return [method, request](Stub& stub, Context& ctx) {
    Resp resp;
    const auto st = (stub.*method)(&ctx, static_cast<const Req&>(*request), &resp);
    Outcome o{static_cast<int>(st.error_code()), st.error_message(), std::nullopt};
    if (st.ok()) o.reply = resp.SerializeAsString();
    return o;
  };
}

template <typename Req, typename Resp>
Row Unary(std::string name, std::string method, ::corelib::rpc::Status (Stub::*call)(Context*, const Req&, Resp*),
          Req request, int wantCode = 0) {
  Row row;
  auto req = std::make_shared<Req>(std::move(request));
  row.name = std::move(name);
  row.method = std::move(method);
  row.request = req;
  row.ours = Ours(call, req);
  row.wantCode = wantCode;
  return row;
}

// The reply's message type of a row, to compare decoded replies.
template <typename Resp>
std::function<std::unique_ptr<Message>()> Of() {
  return [] { return std::make_unique<Resp>(); };
}

class GoClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, testlib::AliceStateYAML("10.99.9.2"), &managerAddr_));
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
    go_ = std::make_unique<testlib::GoPeer>(std::vector<std::string>{"client", testlib::kDaemonSocket},
                                            dir_ / "client.err");
    ASSERT_TRUE(go_->Started());
    stub_ =
        cli::stub::CLI::NewStub(::corelib::rpc::Channel::Create("unix:" + testlib::kDaemonSocket, KelmarcChannel()));
  }

  // kelmarc's channel: its keepalive and its bound on an answer.
  static ::corelib::rpc::ChannelOptions KelmarcChannel() {
    ::corelib::rpc::ChannelOptions o;
    o.keepaliveTime = 10s;
    o.keepaliveTimeout = 5s;
    o.keepaliveWithoutCalls = true;
    o.maxReceiveMessageBytes = 64 << 20;
    o.memoryBudget = (64 << 20) + (16 << 20);
    return o;
  }

  void TearDown() override {
    go_.reset();
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0)
          << testlib::ReadFile(dir_ / "daemon.out") << testlib::ReadFile(testlib::kDaemonRuntimeLog);
    }
    m_.Stop();
  }

  // The Go client's outcome of one command; a line it did not end with
  // fails the test.
  Outcome Go(const std::string& command) {
    const auto lines = go_->Run(command);
    if (lines.size() != 1) {
      ADD_FAILURE() << command << ": " << ::testing::PrintToString(lines) << "\n" << go_->Stderr();
      return {};
    }
    const auto o = ParseOutcome(lines[0]);
    if (!o) {
      ADD_FAILURE() << command << ": " << lines[0];
      return {};
    }
    return *o;
  }

  // Both clients make the row's call; they must agree, and on its code.
  void Check(const Row& row, const std::function<std::unique_ptr<Message>()>& replyType) {
    SCOPED_TRACE(row.name);
    std::string md = "-";
    for (size_t i = 0; i < row.metadata.size(); ++i) {
      md = (i == 0 ? "" : md + ",") + row.metadata[i].first + "=" + Hex(row.metadata[i].second);
    }
    const Outcome go = Go(fmt::format("call {} {} {} {} {}", row.name, row.method, row.deadline.count(), md,
                                      Hex(row.request->SerializeAsString())));
    Context ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + row.deadline);
    for (const auto& [k, v] : row.metadata) ctx.AddMetadata(k, v);
    const Outcome ours = row.ours(*stub_, ctx);
    EXPECT_EQ(go.code, row.wantCode) << "grpc-go: " << Describe(go);
    EXPECT_EQ(ours.code, row.wantCode) << "ours: " << Describe(ours);
    if (row.sameMessage) {
      EXPECT_EQ(WithoutTrace(go.message), WithoutTrace(ours.message));
    }
    ASSERT_EQ(go.reply.has_value(), ours.reply.has_value());
    if (!go.reply) return;
    auto a = replyType(), b = replyType();
    ASSERT_TRUE(a->ParseFromString(*go.reply));
    ASSERT_TRUE(b->ParseFromString(*ours.reply));
    EXPECT_TRUE(MessageDifferencer::Equals(*a, *b)) << "grpc-go:\n"
                                                    << a->DebugString() << "ours:\n"
                                                    << b->DebugString();
  }

  testlib::TempDir dir_;
  dm::Manager m_;
  std::string managerAddr_;
  pid_t daemon_ = -1;
  std::unique_ptr<testlib::GoPeer> go_;
  std::unique_ptr<Stub> stub_;
};

TEST_F(GoClient, UnaryCallsAgreeWithTheProjectsClient) {
  cli::Network_Name noNet;
  noNet.set_name("no such «net» ü/%20 x");
  cli::Feedback_Id noFeedback;
  noFeedback.set_id("fb-none");
  cli::Feedback_Id emptyId;
  struct Case {
    Row row;
    std::function<std::unique_ptr<Message>()> reply;
  };
  std::vector<Case> cases = {
      {Unary("info", "Info", &Stub::Info, cli::Empty()), Of<cli::InfoRes>()},
      {Unary("history", "GetManagerHistory", &Stub::GetManagerHistory, cli::Empty()), Of<cli::ManagerAddrHistory>()},
      {Unary("user", "GetUserInfo", &Stub::GetUserInfo, cli::Empty()), Of<cli::User_Info>()},
      {Unary("stats", "GetStats", &Stub::GetStats, cli::Empty()), Of<cli::Stats>()},
      {Unary("methods", "GetSupportedLoginMethods", &Stub::GetSupportedLoginMethods, cli::Empty()),
       Of<cli::Login_Methods>()},
      {Unary("spaces", "GetMySpace", &Stub::GetMySpace, cli::Empty()), Of<cli::Space_List>()},
      {Unary("networks", "ListNetworkAndServiceNodes", &Stub::ListNetworkAndServiceNodes, cli::Empty()),
       Of<cli::NetworkServiceNode_List>()},
      {Unary("file-config", "GetFileConfig", &Stub::GetFileConfig, cli::Empty()), Of<cli::File_Config>()},
      // Failures: a status message with bytes that must be percent-encoded.
      {Unary("no-network", "SelectNetwork", &Stub::SelectNetwork, noNet, -1), Of<cli::Empty>()},
      {Unary("no-feedback", "GetFeedbackById", &Stub::GetFeedbackById, noFeedback, -1), Of<cli::Feedback>()},
      {Unary("empty-id", "DeleteFeedback", &Stub::DeleteFeedback, emptyId, -1), Of<cli::Empty>()},
  };
  // Metadata of the caller's own passes without effect.
  {
    Row r = Unary("metadata", "Info", &Stub::Info, cli::Empty());
    r.metadata = {{"x-kelm-note", "hello there"}, {"x-kelm-empty", ""}};
    cases.push_back({r, Of<cli::InfoRes>()});
  }
  for (auto& c : cases) {
    // A failure's code is whatever the daemon answers, as long as both
    // clients see the same one and it is a failure.
    if (c.row.wantCode == -1) {
      Context ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 30s);
      c.row.wantCode = c.row.ours(*stub_, ctx).code;
      EXPECT_NE(c.row.wantCode, 0) << c.row.name << " did not fail";
    }
    Check(c.row, c.reply);
  }

  // A large answer: over 6 MB of feedbacks, one answer for each client.
  auto list = std::make_shared<dm::pb::Feedback::List>();
  for (int i = 0; i < 3000; ++i) {
    auto* f = list->add_feedbacks();
    f->set_id(fmt::format("fb-big-{}", i));
    f->set_created_at("2026-12-01T00:00:00Z");
    f->set_type(1);
    f->set_content(std::string(2044, static_cast<char>('a' + i % 26)));
  }
  m_.Script("ListFeedbacksUnderAccount", dm::Answer::Reply(list));
  m_.Script("ListFeedbacksUnderAccount", dm::Answer::Reply(list));
  Check(Unary("large", "ListFeedbacks", &Stub::ListFeedbacks, cli::Empty()), Of<cli::Feedback_List>());
}

// A manager call that never ends: the caller's deadline and its cancel end
// it with the same code for both clients; the daemon answers next.
TEST_F(GoClient, DeadlineAndCancel) {
  for (int i = 0; i < 4; ++i) m_.Script("ListFeedbacksUnderAccount", dm::Answer::Stall());
  Row r = Unary("deadline", "ListFeedbacks", &Stub::ListFeedbacks, cli::Empty(), 4 /* DEADLINE_EXCEEDED */);
  r.deadline = 800ms;
  r.sameMessage = false;
  Check(r, Of<cli::Feedback_List>());

  const Outcome go = Go("cancel cancel ListFeedbacks 800 x");
  EXPECT_EQ(go.code, 1) << Describe(go);  // CANCELLED
  Context ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  cli::Feedback_List res;
  std::thread canceller([&ctx] {
    std::this_thread::sleep_for(800ms);
    ctx.TryCancel();
  });
  const auto st = stub_->ListFeedbacks(&ctx, cli::Empty(), &res);
  canceller.join();
  EXPECT_EQ(static_cast<int>(st.error_code()), 1) << st.error_message();
  Check(Unary("after", "Info", &Stub::Info, cli::Empty()), Of<cli::InfoRes>());
}

// Server streams: the monitor's first two messages, then the caller's
// cancel; a feedback's progress messages, then OK.
TEST_F(GoClient, ServerStreamsAgree) {
  {
    const auto lines = go_->Run("stream monitor MonitorTunnel 2 30000 x");
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines) << go_->Stderr();
    Context ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto reader = stub_->MonitorTunnel(&ctx, cli::Empty());
    for (int i = 0; i < 2; ++i) {
      cli::InfoRes ours, theirs;
      ASSERT_TRUE(reader->Read(&ours));
      ASSERT_TRUE(lines[i].starts_with("monitor.msg ")) << lines[i];
      ASSERT_TRUE(theirs.ParseFromString(Unhex(lines[i].substr(12)).value_or("\xff")));
      EXPECT_TRUE(MessageDifferencer::Equals(ours, theirs)) << ours.DebugString() << theirs.DebugString();
    }
    ctx.TryCancel();
    EXPECT_EQ(static_cast<int>(reader->Finish().error_code()), 1);
    const auto end = ParseOutcome(lines[2]);
    ASSERT_TRUE(end.has_value()) << lines[2];
    EXPECT_EQ(end->code, 1) << Describe(*end);
  }
  cli::Feedback_SubmitReq req;
  req.set_type(1);
  req.set_content("the tunnel dropped");
  const auto lines = go_->Run("stream submit SubmitFeedback 0 30000 " + Hex(req.SerializeAsString()));
  Context ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto reader = stub_->SubmitFeedback(&ctx, req);
  std::vector<std::string> ours;
  for (cli::Feedback_Progress p; reader->Read(&p);) ours.push_back("submit.msg " + Hex(p.SerializeAsString()));
  const auto st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  ours.push_back("submit 0 - x");  // OK, no reply, an empty message
  EXPECT_THAT(lines, ::testing::ElementsAreArray(ours));
  EXPECT_GE(ours.size(), 3u);
  EXPECT_EQ(m_.Requests("CreateFeedback").size(), 2u);
}

// What the daemon answers that no schema type decodes: an unknown method,
// a request that is no message of its type, a message cut short.
TEST_F(GoClient, UnknownMethodAndMalformedRequests) {
  const struct {
    std::string command;
    int code;
    std::string message;
  } cases[] = {
      {"raw nope Nope 30000 x", 12, ""},
      {"raw nope-body Nope 30000 x0a03616263", 12, ""},
      {"raw bad-info Info 30000 xffffffff", 13, "grpc: error unmarshalling request"},
      {"raw cut SelectNetwork 30000 x0a0a6f6666", 13, "grpc: error unmarshalling request"},
  };
  for (const auto& c : cases) {
    const Outcome o = Go(c.command);
    EXPECT_EQ(o.code, c.code) << c.command << ": " << Describe(o);
    EXPECT_EQ(o.message, c.message) << c.command;
    EXPECT_FALSE(o.reply.has_value()) << c.command;
  }
  Check(Unary("after", "Info", &Stub::Info, cli::Empty()), Of<cli::InfoRes>());
}

// The daemon closes a connection that has held no call for 30 s. Forty
// grpc-go connections each make a call and the next one 29.5 s to 30.5 s
// later (25 ms apart from one connection to the next), so that some meet
// the close as it happens: the first find theirs still open, the last
// connect anew. 30 calls at once follow. None may fail. The project's own
// client (kelmarc's channel) sweeps the same pauses at the same time.
TEST_F(GoClient, CallsAcrossTheIdleCloseFailNone) {
  EXPECT_THAT(go_->Run("parallel warm Info 30 x", 60s), ::testing::ElementsAre("warm ok=30 failed=0"));
  constexpr int kOwnSweep = 40;
  std::atomic<int> ownOk{0};
  std::mutex ownMu;
  std::vector<std::string> ownFailed;
  std::vector<std::thread> own;
  for (int i = 0; i < kOwnSweep; ++i) {
    own.emplace_back([&, i] {
      auto stub =
          cli::stub::CLI::NewStub(::corelib::rpc::Channel::Create("unix:" + testlib::kDaemonSocket, KelmarcChannel()));
      for (int n = 0; n < 2; ++n) {
        if (n == 1) std::this_thread::sleep_for(std::chrono::milliseconds(29500 + 25 * i));
        Context ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        cli::InfoRes info;
        const auto st = stub->Info(&ctx, cli::Empty(), &info);
        if (st.ok()) {
          ownOk.fetch_add(1);
        } else {
          std::lock_guard lock(ownMu);
          ownFailed.push_back(fmt::format("{}@{}: {} {}", i, n, static_cast<int>(st.error_code()), st.error_message()));
        }
      }
    });
  }
  const auto sweep = go_->Run("sweep idle Info 40 29500 25 x", 120s);
  for (auto& t : own) t.join();
  EXPECT_THAT(ownFailed, ::testing::IsEmpty()) << "the project's client";
  EXPECT_EQ(ownOk.load(), 2 * kOwnSweep);
  std::printf("idle close, own client: ok=%d failed=%zu\n", ownOk.load(), ownFailed.size());
  ASSERT_EQ(sweep.size(), 1u) << go_->Stderr();
  int ok = -1, failed = -1, redialled = -1;
  ASSERT_EQ(std::sscanf(sweep[0].c_str(), "idle ok=%d failed=%d redialled=%d", &ok, &failed, &redialled), 3)
      << sweep[0];
  EXPECT_EQ(failed, 0) << sweep[0];
  EXPECT_EQ(ok, 80) << sweep[0];
  // The pauses straddle the close, or the sweep showed nothing.
  EXPECT_GT(redialled, 0) << sweep[0];
  EXPECT_LT(redialled, 40) << sweep[0];
  std::printf("idle close: %s\n", sweep[0].c_str());
  EXPECT_THAT(go_->Run("parallel after Info 30 x", 60s), ::testing::ElementsAre("after ok=30 failed=0"));
}

// A binary value ("-bin" key) travels base64-encoded, so any bytes may be
// sent: the daemon takes it from either client as from any gRPC peer.
TEST_F(GoClient, BinaryMetadataPasses) {
  Row r = Unary("binary", "Info", &Stub::Info, cli::Empty());
  r.metadata = {{"x-kelm-trace-bin", std::string("\0\x01\xff\n", 4)}};
  Check(r, Of<cli::InfoRes>());
}

}  // namespace
