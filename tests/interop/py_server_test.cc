// The project's client (corelib::rpc) against py_server.py, a server on
// Python's grpcio (gRPC core, sharing no code with the client), with gRPC
// core's own connection management: its ping policy, which closes a
// connection that pings too often, and its connection aging, which sends
// GOAWAY under the client's calls.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corelib/rpc/client.h"
#include "tests/interop/line_child.h"
#include "tests/lib/testlib.h"

namespace {

using namespace std::chrono_literals;
using corelib::rpc::Channel;
using corelib::rpc::ChannelOptions;
using corelib::rpc::ClientContext;
using corelib::rpc::Status;
using corelib::rpc::StatusCode;

const std::string kServer = std::string(KELM_SOURCE_DIR) + "/tests/interop/py_server.py";
constexpr const char* kPython = "/usr/bin/python3";

bool GrpcioInstalled() { return testlib::Exec({kPython, "-c", "import grpc"}).status == 0; }

class PyServer {
 public:
  PyServer(const std::string& address, std::vector<std::string> args, const std::string& errFile)
      : errFile_(errFile), child_(Argv(address, std::move(args)), errFile, 3s) {}

  // The first line starting with `prefix` within `limit`, or nothing.
  std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto line = child_.ReadLine(std::max(left, 0ms));
      if (!line.has_value()) return std::nullopt;
      seen_.push_back(*line);
      if (line->starts_with(prefix)) return line;
    }
  }
  bool Send(const std::string& line) { return child_.Send(line); }
  std::string Describe() const {
    std::string out = "server's lines:";
    for (const auto& l : seen_) out += " [" + l + "]";
    return out + "\nserver's standard error:\n" + testlib::ReadFile(errFile_);
  }

 private:
  static std::vector<std::string> Argv(const std::string& address, std::vector<std::string> args) {
    std::vector<std::string> argv = {kPython, kServer, address};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string errFile_;
  testlib::LineChild child_;
  std::vector<std::string> seen_;
};

class PyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GrpcioInstalled()) GTEST_SKIP() << "python3-grpcio missing: run scripts/install-deps";
  }

  // Starts the server on a Unix socket with `args`.
  void Start(std::vector<std::string> args) {
    server_ = std::make_unique<PyServer>("unix:" + (dir_ / "s.sock"), std::move(args), dir_ / "server.err");
    ASSERT_TRUE(server_->WaitFor("listening", 20s).has_value()) << server_->Describe();
  }

  std::string target() const { return "unix:" + (dir_ / "s.sock"); }

  testlib::TempDir dir_;
  std::unique_ptr<PyServer> server_;
};

Status Echo(Channel& ch, const std::string& text, std::string* answer = nullptr) {
  ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  auto call = ch.StartCall(&ctx, "/t/Echo");
  call->Write(text);
  call->WritesDone();
  std::string m;
  while (call->Read(&m)) {
    if (answer != nullptr) *answer = m;
  }
  return call->Finish();
}

// A long-lived stream on a connection that pings on the daemon's settings,
// scaled down a hundredfold with the server's ping policy (keepalive 10 s
// and time-out 15 s against a server that takes one ping in 5 min and
// closes at the third strike): the stream outlives sixty keepalive times,
// quiet or beside a call every keepalive time as the daemon's ping task
// makes, and still gets what the server sends.
TEST_F(PyServerTest, AStreamOutlivesTheServersPingPolicy) {
  for (const bool calls : {false, true}) {
    SCOPED_TRACE(calls ? "with a call every keepalive time" : "quiet");
    Start({"grpc.http2.min_recv_ping_interval_without_data_ms=3000", "grpc.http2.max_ping_strikes=2"});
    ChannelOptions o;
    o.keepaliveTime = 100ms;
    o.keepaliveTimeout = 150ms;
    o.keepaliveWithoutCalls = true;
    o.minKeepaliveTime = 0ms;
    auto ch = Channel::Create(target(), o);
    ClientContext ctx;
    auto stream = ch->StartCall(&ctx, "/t/Watch");
    ASSERT_TRUE(stream->Write(""));
    ASSERT_TRUE(stream->WritesDone());
    std::string m;
    ASSERT_TRUE(stream->Read(&m));
    EXPECT_EQ(m, "open");
    int failed = 0;
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(100ms);
      if (calls && !Echo(*ch, "ping").ok()) ++failed;
    }
    EXPECT_EQ(failed, 0);
    ASSERT_TRUE(server_->Send("push"));
    ASSERT_TRUE(stream->Read(&m)) << stream->Finish().error_message() << "\n" << server_->Describe();
    EXPECT_EQ(m, "push");
    ctx.TryCancel();
    EXPECT_FALSE(stream->Read(&m));
    EXPECT_EQ(stream->Finish().error_code(), StatusCode::CANCELLED);
    ch.reset();
    server_.reset();
  }
}

// A server that ages its connections every 50 ms: calls from four threads
// meet its GOAWAYs, and none fails.
TEST_F(PyServerTest, NoCallFailsAcrossConnectionAging) {
  Start({"grpc.max_connection_age_ms=50", "grpc.max_connection_age_grace_ms=5000"});
  auto ch = Channel::Create(target(), {});
  std::atomic<int> failed = 0;
  std::atomic<int> wrong = 0;
  std::string firstFailure;
  std::mutex m;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) {
          const std::string text = std::to_string(t) + ":" + std::to_string(i);
          std::string answer;
          const Status st = Echo(*ch, text, &answer);
          if (!st.ok()) {
            std::lock_guard l(m);
            if (failed.fetch_add(1) == 0) firstFailure = st.error_message();
          } else if (answer != text) {
            wrong.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0) << firstFailure;
  EXPECT_EQ(wrong.load(), 0);
}

// Requests of every size up to the manager link's receive bound go out as
// gRPC core's windows open: as one message of a unary call, and as a client
// stream of the same bytes in 64 KiB messages; the answer is all it sent.
TEST_F(PyServerTest, RequestsPastTheWindowGoOutAsItOpens) {
  Start({"grpc.max_receive_message_length=-1", "grpc.max_send_message_length=-1"});
  ChannelOptions o;
  o.maxReceiveMessageBytes = 48 << 20;
  o.memoryBudget = 128 << 20;
  auto ch = Channel::Create(target(), o);
  // HTTP/2's initial window, less the message's prefix.
  constexpr size_t kWindow = 65535 - 5;
  for (const size_t size : {kWindow - 1, kWindow, size_t{400'000}, size_t{4} << 20, size_t{32} << 20}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (stream ? " in a client stream" : " in one message"));
      std::string text(size, 'q');
      for (size_t i = 0; i < size; i += 4096) text[i] = static_cast<char>('a' + (i / 4096) % 26);
      const auto t0 = std::chrono::steady_clock::now();
      ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 60s);
      auto call = ch->StartCall(&ctx, stream ? "/t/Join" : "/t/Echo");
      for (size_t at = 0; at < size; at += stream ? 64 << 10 : size) {
        if (!call->Write(std::string_view(text).substr(at, stream ? 64 << 10 : size))) break;
      }
      call->WritesDone();
      std::string answer, m;
      while (call->Read(&m)) answer = std::move(m);
      const Status st = call->Finish();
      ASSERT_TRUE(st.ok()) << static_cast<int>(st.error_code()) << " " << st.error_message() << "\n"
                           << server_->Describe();
      EXPECT_TRUE(answer == text) << answer.size();
      // For the record: the round trip's time.
      std::printf("%zu bytes%s: %lld ms\n", size, stream ? " as a client stream" : "",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - t0)
                                             .count()));
    }
  }
}

}  // namespace
