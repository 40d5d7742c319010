// The project's client (corelib::rpc, through the generated CLI stub)
// against js_server.js, a server on @grpc/grpc-js that shares no code with
// gRPC C++: answers, statuses and their encoded messages, server streams,
// metadata both ways, deadlines and cancellations as that server sees them,
// and answers of a few MiB. The client's tests against gRPC C++ servers and
// the project's own could agree on a fault in framing or status handling;
// this peer would not.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/proto/cli.rpc.pb.h"
#include "corelib/rpc/client.h"
#include "tests/interop/line_child.h"
#include "tests/lib/testlib.h"

namespace {

using namespace std::chrono_literals;
using ::corelib::rpc::StatusCode;
namespace cli = ::client::cli;
using Stub = cli::stub::CLI::Stub;

const std::string kInteropDir = std::string(KELM_SOURCE_DIR) + "/tests/interop";
const std::string kProto = std::string(KELM_SOURCE_DIR) + "/client/proto/cli.proto";

// Byte i of js_server.js's large answer.
std::string Pattern(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 31 + (i >> 12)) & 0xff);
  return b;
}

bool NodeOnPath() { return testlib::Exec({"node", "--version"}).status == 0; }

// js_server.js as a child process: its lines come back from its standard
// output, each read with a bound; it ends when its standard input closes.
class JsServer {
 public:
  JsServer(const std::string& socket, const std::string& errFile)
      : errFile_(errFile), child_({"node", kInteropDir + "/js_server.js", kProto, socket}, errFile, 2s) {}

  // The next line, or nothing once `limit` has passed or the server ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    auto line = child_.ReadLine(limit);
    if (line.has_value()) seen_.push_back(*line);
    return line;
  }

  // The first line starting with `prefix` within `limit` (other lines are
  // passed over), or nothing.
  std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto line = ReadLine(std::max(left, 0ms));
      if (!line.has_value()) return std::nullopt;
      if (line->starts_with(prefix)) return line;
    }
  }

  bool Started() const { return child_.Started(); }
  std::string Describe() const {
    return "server's lines:\n" + ::testing::PrintToString(seen_) + "\nserver's standard error:\n" +
           testlib::ReadFile(errFile_);
  }

 private:
  std::string errFile_;
  testlib::LineChild child_;
  std::vector<std::string> seen_;
};

class JsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeOnPath() || !std::filesystem::exists(kInteropDir + "/node_modules/@grpc/grpc-js") ||
        !std::filesystem::exists(kInteropDir + "/node_modules/@grpc/proto-loader")) {
      GTEST_SKIP() << "node or tests/interop/node_modules missing: run scripts/install-deps";
    }
    server_ = std::make_unique<JsServer>(dir_ / "cli.sock", dir_ / "server.err");
    ASSERT_TRUE(server_->Started());
    // Node's start and the schema's load; generous for a loaded machine.
    ASSERT_TRUE(server_->WaitFor("listening", 20s).has_value()) << server_->Describe();
  }

  std::unique_ptr<Stub> NewStub(corelib::rpc::ChannelOptions options = {}) {
    return cli::stub::CLI::NewStub(corelib::rpc::Channel::Create("unix:" + (dir_ / "cli.sock"), std::move(options)));
  }

  // Every call of these tests ends within 5 s.
  static void Bound(corelib::rpc::ClientContext& ctx) { ctx.set_deadline(std::chrono::system_clock::now() + 5s); }

  testlib::TempDir dir_;
  std::unique_ptr<JsServer> server_;
};

TEST_F(JsServerTest, UnaryEchoesRequestAndMetadata) {
  auto stub = NewStub();
  corelib::rpc::ClientContext ctx;
  Bound(ctx);
  ctx.AddMetadata("x-kelm-note", "hello there");
  cli::Feedback::Id req;
  req.set_id("42");
  cli::Feedback res;
  const auto st = stub->GetFeedbackById(&ctx, req, &res);
  ASSERT_TRUE(st.ok()) << static_cast<int>(st.error_code()) << " " << st.error_message() << server_->Describe();
  EXPECT_EQ(res.id(), "echo:42");
  EXPECT_EQ(res.content(), "hello there");
  // The answer's headers and its trailers.
  const auto& md = ctx.GetServerTrailingMetadata();
  ASSERT_EQ(md.count("x-kelm-initial"), 1u);
  EXPECT_EQ(md.find("x-kelm-initial")->second, "early");
  ASSERT_EQ(md.count("x-kelm-seen"), 1u);
  EXPECT_EQ(md.find("x-kelm-seen")->second, "hello there");
}

TEST_F(JsServerTest, FailuresCarryCodeAndDecodedMessage) {
  auto stub = NewStub();
  {
    // grpc-js percent-encodes the message its own way (encodeURI); the
    // client must give back the exact text.
    corelib::rpc::ClientContext ctx;
    Bound(ctx);
    cli::Feedback::Id req;
    req.set_id("ü/%20 x\t");
    cli::Empty res;
    const auto st = stub->DeleteFeedback(&ctx, req, &res);
    EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND) << st.error_message();
    EXPECT_EQ(st.error_message(), "no feedback «ü/%20 x\t» — 100% gone, 日本語 ok?");
  }
  {
    // A method the server leaves out: its Trailers-Only answer.
    corelib::rpc::ClientContext ctx;
    Bound(ctx);
    cli::InfoRes res;
    const auto st = stub->Info(&ctx, cli::Empty(), &res);
    EXPECT_EQ(st.error_code(), StatusCode::UNIMPLEMENTED) << st.error_message();
    EXPECT_EQ(st.error_message(), "The server does not implement the method Info");
  }
}

TEST_F(JsServerTest, ServerStreamReadsEveryMessageThenOK) {
  auto stub = NewStub();
  corelib::rpc::ClientContext ctx;
  Bound(ctx);
  auto reader = stub->MonitorTunnel(&ctx, cli::Empty());
  std::vector<std::string> versions;
  cli::InfoRes m;
  while (reader->Read(&m)) {
    versions.push_back(m.version());
    EXPECT_EQ(m.status(), cli::InfoRes::STATUS_CONNECTED);
  }
  const auto st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message() << server_->Describe();
  EXPECT_THAT(versions, ::testing::ElementsAre("v1", "v2", "v3"));
  const auto& md = ctx.GetServerTrailingMetadata();
  ASSERT_EQ(md.count("x-kelm-count"), 1u);
  EXPECT_EQ(md.find("x-kelm-count")->second, "3");
}

// A call the server never answers, ended by the client's deadline or by
// TryCancel from another thread: the client's status, and the server's
// side seeing the call go.
TEST_F(JsServerTest, DeadlineAndCancelReachTheServer) {
  auto stub = NewStub();
  for (const bool byDeadline : {true, false}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "TryCancel");
    const std::string tag = byDeadline ? "dl" : "cancel";
    corelib::rpc::ClientContext ctx;
    constexpr auto kDeadline = 800ms;
    if (byDeadline) {
      ctx.set_deadline(std::chrono::system_clock::now() + kDeadline);
    } else {
      Bound(ctx);
    }
    ctx.AddMetadata("x-kelm-note", tag);
    const auto start = std::chrono::steady_clock::now();
    cli::Feedback::List res;
    auto done = std::async(std::launch::async, [&] { return stub->ListFeedbacks(&ctx, cli::Empty(), &res); });
    const auto arrived = server_->WaitFor("deadline ListFeedbacks " + tag + " ");
    ASSERT_TRUE(arrived.has_value()) << server_->Describe();
    // The deadline crossed as grpc-timeout: what is left of it, not more.
    const std::string left = arrived->substr(arrived->rfind(' ') + 1);
    ASSERT_NE(left, "none");
    EXPECT_GT(std::stoi(left), 0);
    EXPECT_LE(std::stoi(left), byDeadline ? kDeadline.count() : 5000);
    if (!byDeadline) ctx.TryCancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const auto st = done.get();
    EXPECT_EQ(st.error_code(), byDeadline ? StatusCode::DEADLINE_EXCEEDED : StatusCode::CANCELLED)
        << st.error_message();
    if (byDeadline) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, kDeadline - 50ms);
    }
    EXPECT_TRUE(server_->WaitFor("cancelled ListFeedbacks " + tag).has_value()) << server_->Describe();
  }
}

TEST_F(JsServerTest, TryCancelMidStreamReachesTheServer) {
  auto stub = NewStub();
  corelib::rpc::ClientContext ctx;
  Bound(ctx);
  cli::Feedback::SubmitReq req;
  req.set_content("s1");
  auto reader = stub->SubmitFeedback(&ctx, req);
  cli::Feedback::Progress p;
  ASSERT_TRUE(reader->Read(&p)) << server_->Describe();
  EXPECT_EQ(p.message(), "one");
  ASSERT_TRUE(reader->Read(&p)) << server_->Describe();
  EXPECT_EQ(p.message(), "two");
  ASSERT_TRUE(server_->WaitFor("deadline SubmitFeedback s1 ").has_value()) << server_->Describe();
  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&p));
  const auto st = reader->Finish();
  EXPECT_EQ(st.error_code(), StatusCode::CANCELLED) << st.error_message();
  EXPECT_TRUE(server_->WaitFor("cancelled SubmitFeedback s1").has_value()) << server_->Describe();
}

// An answer of a few MiB arrives whole (flow control over many windows);
// one past the receive bound fails its call alone, and the connection
// serves the next.
TEST_F(JsServerTest, LargeAnswersAndTheReceiveBound) {
  constexpr size_t kBig = 3 << 20;
  auto call = [](Stub& stub, size_t n, cli::Login::TotpQrCode* res) {
    corelib::rpc::ClientContext ctx;
    Bound(ctx);
    cli::Login::TOTPGenerate req;
    req.set_access_token(std::to_string(n));
    return stub.AuthGenerateTotpQrCode(&ctx, req, res);
  };
  {
    auto stub = NewStub();
    cli::Login::TotpQrCode res;
    const auto st = call(*stub, kBig, &res);
    ASSERT_TRUE(st.ok()) << st.error_message() << server_->Describe();
    EXPECT_EQ(res.secret(), "big");
    ASSERT_EQ(res.qr_png().size(), kBig);
    EXPECT_TRUE(res.qr_png() == Pattern(kBig));
  }
  corelib::rpc::ChannelOptions small;
  small.maxReceiveMessageBytes = 1 << 20;
  auto stub = NewStub(small);
  cli::Login::TotpQrCode res;
  EXPECT_EQ(call(*stub, kBig, &res).error_code(), StatusCode::RESOURCE_EXHAUSTED);
  const auto st = call(*stub, 1000, &res);
  ASSERT_TRUE(st.ok()) << st.error_message() << server_->Describe();
  EXPECT_TRUE(res.qr_png() == Pattern(1000));
}

}  // namespace
