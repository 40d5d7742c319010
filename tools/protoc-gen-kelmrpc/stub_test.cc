// The generated stubs against gRPC C++'s server of the same schema: the
// paths, the message types and each shape of call as gRPC's own stubs
// would make them.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tools/protoc-gen-kelmrpc/testdata/echo.grpc.pb.h"
#include "tools/protoc-gen-kelmrpc/testdata/echo.rpc.pb.h"

#include "tests/lib/testlib.h"

namespace {

using namespace std::chrono_literals;
using kelm::plugintest::Num;
using kelm::plugintest::Outer;
using Stub = kelm::plugintest::stub::Echo::Stub;

// Runs gRPC C++'s own server in the test process and calls it through the generated stubs, over a
// corelib::rpc channel on a Unix socket. The StubTest fixture starts the server before it creates
// the channel and takes them down in the reverse order. Tests make their stubs from that one
// channel. The services choose success, failure or the number of messages from the request, so a
// test picks the outcome by its argument and then compares messages and status.
static_assert(kelm::plugintest::stub::Echo::service_full_name() == "kelm.plugintest.Echo");
static_assert(kelm::plugintest::stub::Other::service_full_name() == "kelm.plugintest.Other");
// A bidirectional method has no stub; the others have theirs.
template <typename T>
concept HasChat = requires {
  &T::Chat;
};
// The counterpart of HasChat: it shows that the same form of concept does find a method that
// exists, so the negative result for Chat means something.
template <typename T>
concept HasCount = requires {
  &T::Count;
};
static_assert(!HasChat<Stub> && HasCount<Stub>);

// Chat is not overridden, since no stub can call it; gRPC's generated base answers for it.
class EchoService final : public kelm::plugintest::Echo::Service {
  grpc::Status Twice(grpc::ServerContext*, const Num* req, Num* res) override {
    // Gives tests a failing unary call on demand, with a code and a text to compare.
    if (req->n() < 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "negative");
    res->set_n(req->n() * 2);
    return grpc::Status::OK;
  }
  grpc::Status Upper(grpc::ServerContext*, const Outer::Inner* req, Outer::Inner* res) override {
    std::string s = req->s();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    res->set_s(s);
    return grpc::Status::OK;
  }
  // 0..|n|-1, then a failure when n is negative or zero.
  grpc::Status Count(grpc::ServerContext*, const Num* req, grpc::ServerWriter<Num>* w) override {
    for (int64_t i = 0; i < std::abs(req->n()); ++i) {
      Num m;
      m.set_n(i);
      // Write returns false once the stream can take no more, for example after the client has
      // gone, so the loop stops early.
      if (!w->Write(m)) return grpc::Status::CANCELLED;
    }
    // Checked after the loop, so a failing call can still have delivered messages: -2 writes 0 and
    // 1, then answers ABORTED.
    if (req->n() == 0) return grpc::Status(grpc::StatusCode::NOT_FOUND, "nothing to count");
    if (req->n() < 0) return grpc::Status(grpc::StatusCode::ABORTED, "counted backwards");
    return grpc::Status::OK;
  }
  // Answers once Read returns false, which happens when the client ends its side of the stream. A
  // stream without messages sums to 0.
  grpc::Status Sum(grpc::ServerContext*, grpc::ServerReader<Num>* r, Num* res) override {
    Num m;
    int64_t sum = 0;
    while (r->Read(&m)) sum += m.n();
    res->set_n(sum);
    return grpc::Status::OK;
  }
};

class OtherService final : public kelm::plugintest::Other::Service {
  grpc::Status Negate(grpc::ServerContext*, const Num* req, Num* res) override {
    res->set_n(-req->n());
    return grpc::Status::OK;
  }
};

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + (dir_ / "echo.sock"), grpc::InsecureServerCredentials());
    // The builder takes plain pointers and no ownership, so the services must outlive the server.
    b.RegisterService(&echo_);
    b.RegisterService(&other_);
    server_ = b.BuildAndStart();
    // BuildAndStart reports failure, such as a socket it cannot bind, by returning null.
    ASSERT_NE(server_, nullptr);
    channel_ = corelib::rpc::Channel::Create("unix:" + (dir_ / "echo.sock"), {});
  }
  void TearDown() override {
    // Drops the fixture's hold on the channel before the server stops. Calls still running after
    // the one-second deadline are cancelled, so the shutdown does not wait for them without limit.
    channel_.reset();
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  static Num N(int64_t n) {
    Num m;
    m.set_n(n);
    return m;
  }

  // Members are destroyed in reverse order of declaration: the channel and the server go before
  // the services and the directory that holds the socket. Keep this order when adding members.
  testlib::TempDir dir_;
  EchoService echo_;
  OtherService other_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<corelib::rpc::Channel> channel_;
};

TEST_F(StubTest, UnaryCallsOfBothServices) {
  auto echo = kelm::plugintest::stub::Echo::NewStub(channel_);
  // The stub keeps the very channel it was given, not a new one to the same address.
  EXPECT_EQ(echo->channel(), channel_);
  {
    corelib::rpc::ClientContext ctx;
    Num res;
    ASSERT_TRUE(echo->Twice(&ctx, N(21), &res).ok());
    EXPECT_EQ(res.n(), 42);
  }
  {
    corelib::rpc::ClientContext ctx;
    Num res;
    // Both the code and the text set by the server have to arrive unchanged.
    const corelib::rpc::Status st = echo->Twice(&ctx, N(-1), &res);
    EXPECT_EQ(st.error_code(), corelib::rpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "negative");
  }
  {
    corelib::rpc::ClientContext ctx;
    Outer::Inner req, res;
    req.set_s("nested");
    ASSERT_TRUE(echo->Upper(&ctx, req, &res).ok());
    EXPECT_EQ(res.s(), "NESTED");
  }
  {
    // A stub of the second service on the same channel: the method's path, not the connection,
    // selects the service.
    auto other = kelm::plugintest::stub::Other::NewStub(channel_);
    corelib::rpc::ClientContext ctx;
    Num res;
    ASSERT_TRUE(other->Negate(&ctx, N(5), &res).ok());
    EXPECT_EQ(res.n(), -5);
  }
}

TEST_F(StubTest, AsyncUnaryCall) {
  auto echo = kelm::plugintest::stub::Echo::NewStub(channel_);
  // 4 takes the success path and yields 8; -4 takes the server's INVALID_ARGUMENT path.
  for (int64_t n : {4, -4}) {
    SCOPED_TRACE(n);
    corelib::rpc::ClientContext ctx;
    Num res;
    std::promise<corelib::rpc::Status> done;
    // The callback gets references to locals, and the call writes to res, so the test reads res
    // only after the future is ready.
    echo->AsyncTwice(&ctx, N(n), &res, [&](corelib::rpc::Status st) { done.set_value(std::move(st)); });
    auto f = done.get_future();
    // The limit turns a callback that does not come into a failure instead of a hang.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    const corelib::rpc::Status st = f.get();
    if (n > 0) {
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(res.n(), 8);
    } else {
      EXPECT_EQ(st.error_code(), corelib::rpc::StatusCode::INVALID_ARGUMENT);
    }
  }
}

// Every message the server wrote is read, also when its status is a
// failure, and then that status.
TEST_F(StubTest, ServerStreamReadsEveryMessageThenTheStatus) {
  auto echo = kelm::plugintest::stub::Echo::NewStub(channel_);
  struct Case {
    int64_t n;
    // The numbers read, joined as text: counting to 3 gives "012".
    std::string messages;
    corelib::rpc::StatusCode code;
    std::string text;
  } cases[] = {
      {3, "012", corelib::rpc::StatusCode::OK, ""},
      {0, "", corelib::rpc::StatusCode::NOT_FOUND, "nothing to count"},
      {-2, "01", corelib::rpc::StatusCode::ABORTED, "counted backwards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    corelib::rpc::ClientContext ctx;
    auto reader = echo->Count(&ctx, N(c.n));
    std::string got;
    Num m;
    while (reader->Read(&m)) got += std::to_string(m.n());
    EXPECT_EQ(got, c.messages);
    // Called after Read has returned false, when the messages are drained and what is left is the
    // status.
    const corelib::rpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.text);
  }
}

TEST_F(StubTest, ClientStreamFillsTheAnswerGivenAtTheStart) {
  auto echo = kelm::plugintest::stub::Echo::NewStub(channel_);
  corelib::rpc::ClientContext ctx;
  Num res;
  // The address of res is handed over before anything is written, so res must stay alive until
  // Finish has returned.
  auto writer = echo->Sum(&ctx, &res);
  for (int64_t n : {1, 2, 3}) ASSERT_TRUE(writer->Write(N(n)));
  // Ends the client's side of the stream. Without it the server's read loop would keep waiting and
  // Sum would not answer.
  ASSERT_TRUE(writer->WritesDone());
  const corelib::rpc::Status st = writer->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Read after Finish, when the answer has arrived: 1 + 2 + 3 = 6.
  EXPECT_EQ(res.n(), 6);
}

}  // namespace
