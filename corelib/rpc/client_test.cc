// The client against gRPC C++'s server (an implementation it shares no
// code with), against the project's own server, and against raw HTTP/2
// frames that no well-behaved server sends.
#include "corelib/rpc/client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/proto/cli.pb.h"
#include "corelib/rpc/server.h"
#include "corelib/rpc/stub.h"
#include "corelib/rpc/tls_dial.h"
#include "tests/lib/h2_frames.h"
#include "tests/lib/tls_peer.h"

namespace corelib::rpc {
namespace {

using namespace std::chrono_literals;

// A message may come as several slices, so the text is their bytes appended in order. Dump hands
// out counted references to the slices, which stay valid while they are copied here.
std::string ToString(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The slice copies the string's bytes and the buffer takes its own reference to the slice, so
// neither the argument nor the local slice has to outlive the write that uses the result.
grpc::ByteBuffer ToBuffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

// What the gRPC C++ peer saw.
struct PeerLog {
  // Raised by OnCancel. A cancel reaches the server some time after the client's call has ended,
  // so tests wait for the value with WaitFor and then rely on the exact count, which grows over
  // the life of the peer.
  std::atomic<int> cancelled{0};
  // Guards `metadata`, which a reactor's constructor rewrites on a gRPC thread while the test may
  // be reading it.
  std::mutex mu;
  std::multimap<std::string, std::string> metadata;  // of the last call
};

// The peer's methods, by path:
//   /t/Echo     answers its first request message
//   /t/Fail     ends NOT_FOUND with a text that needs escaping
//   /t/Meta     echoes x-* request metadata into headers (-h) and trailers
//               (-t), before a binary key's "-bin"
//   /t/Sum      a client stream: answers "<messages> <bytes>"
//   /t/Stream   request "N S": N messages of S bytes
//   /t/Trickle  one message, then waits for the cancel
//   /t/Stall    waits for the cancel
class Reactor : public grpc::ServerGenericBidiReactor {
 public:
  // Runs inside CreateReactor, before any reaction. The metadata is copied out as strings because
  // the tests read it after the call, when the context is gone. Clearing first means the log holds
  // one call's keys and not a mix of several.
  Reactor(grpc::GenericCallbackServerContext* ctx, PeerLog* log) : ctx_(ctx), log_(log), method_(ctx->method()) {
    {
      std::lock_guard l(log_->mu);
      log_->metadata.clear();
      for (const auto& [k, v] : ctx->client_metadata()) {
        log_->metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
    }
    if (method_ == "/t/Meta") {
      for (const auto& [k, v] : ctx->client_metadata()) {
        const std::string key(k.data(), k.size());
        if (!key.starts_with("x-")) continue;
        const bool binary = key.ends_with("-bin");
        // The suffix is taken off and put back at the very end, since gRPC treats a value as
        // binary only when its key ends in "-bin". So "x-trace-bin" comes back as "x-trace-h-bin"
        // and "x-trace-t-bin", while "x-token" becomes "x-token-h" and "x-token-t".
        const std::string stem = binary ? key.substr(0, key.size() - 4) : key;
        const std::string tail = binary ? "-bin" : "";
        // Initial metadata goes out with the first write or the finish, so it has to be added
        // here, before the reactor has started either.
        ctx->AddInitialMetadata(stem + "-h" + tail, std::string(v.data(), v.size()));
        ctx->AddTrailingMetadata(stem + "-t" + tail, std::string(v.data(), v.size()));
      }
    }
    // Starts the chain of reads: OnReadDone stores what came and starts the next one, so a single
    // read is outstanding at a time and `in_` has one user.
    StartRead(&in_);
  }

  // With ok true this collects a message; with ok false no more will come, and the method's answer
  // is chosen. Answers are therefore produced after the request side has ended, which lets /t/Sum
  // give totals and lets the others look at the first message alone.
  void OnReadDone(bool ok) override {
    std::lock_guard l(mu_);
    if (ok) {
      msgs_.push_back(ToString(in_));
      bytes_ += msgs_.back().size();
      StartRead(&in_);
      return;
    }
    // A call that ended its request side without a message is treated as if it had sent an empty
    // one, so /t/Echo answers it with an empty message.
    const std::string first = msgs_.empty() ? "" : msgs_.front();
    if (method_ == "/t/Echo" || method_ == "/t/Meta") {
      queue(first);
      finishAfter_ = true;
    } else if (method_ == "/t/Fail") {
      // The percent sign and the newline cannot travel as they are in a grpc-message header: gRPC
      // percent-encodes them, and the client has to decode them to give back this exact text.
      finishLocked(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing: 100% gone\nreally"));
    } else if (method_ == "/t/Sum") {
      queue(std::to_string(msgs_.size()) + " " + std::to_string(bytes_));
      finishAfter_ = true;
    } else if (method_ == "/t/Stream") {
      size_t n = 0, size = 0;
      std::sscanf(first.c_str(), "%zu %zu", &n, &size);
      // The whole answer is queued at once and sent one write at a time. Message i is filled with
      // the letter i modulo 26, so message 0 is all 'a' and message 26 is 'a' again, which lets
      // the reader notice a lost or reordered message.
      for (size_t i = 0; i < n; ++i) queue(std::string(size, static_cast<char>('a' + i % 26)));
      finishAfter_ = true;
    } else if (method_ == "/t/Trickle") {
      // finishAfter_ stays false here, so the stream remains open after its one message until
      // OnCancel finishes it.
      queue("tick");
    } else if (method_ != "/t/Stall") {
      finishLocked(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    }
    // Catches an answer with nothing to write, such as /t/Stream asked for "0 5": no OnWriteDone
    // will come to finish the call. When something was queued, writing_ is already true and the
    // finish is left to OnWriteDone.
    if (finishAfter_ && pending_.empty() && !writing_) finishLocked(grpc::Status::OK);
  }

  // writing_ is cleared first because next() sets it again when another message is pending. If it
  // is still false afterwards the queue is empty, and a method that has given its whole answer
  // finishes OK. A cancel that came during the write is completed here too.
  void OnWriteDone(bool ok) override {
    std::lock_guard l(mu_);
    writing_ = false;
    if (!ok || cancelled_) {
      finishLocked(grpc::Status::CANCELLED);
      return;
    }
    next();
    if (!writing_ && finishAfter_) finishLocked(grpc::Status::OK);
  }

  // The count goes up before the lock is taken. With a write in flight the finish is left to its
  // OnWriteDone, which sees cancelled_; otherwise the call is finished here, which is how /t/Stall
  // and an idle /t/Trickle end.
  void OnCancel() override {
    log_->cancelled.fetch_add(1);
    std::lock_guard l(mu_);
    cancelled_ = true;
    if (!writing_) finishLocked(grpc::Status::CANCELLED);
  }

  // gRPC's last reaction for the call. The reactor was made with new in CreateReactor and owns
  // itself, so this is where it is freed, and nothing may use it afterwards.
  void OnDone() override { delete this; }

 private:
  // Called with mu_ held. It starts a write only when none is in flight; otherwise OnWriteDone
  // will come to this message in its turn.
  void queue(std::string m) {
    pending_.push_back(std::move(m));
    if (!writing_) next();
  }
  void next() {
    if (pending_.empty() || finished_) return;
    // The bytes move into the member `out_` because gRPC needs the buffer to stay alive until
    // OnWriteDone. That is also why the next message waits: writing it earlier would overwrite a
    // buffer still in use.
    out_ = ToBuffer(pending_.front());
    pending_.pop_front();
    writing_ = true;
    StartWrite(&out_);
  }
  // Finish may be called once per reactor, yet a cancel, a failed write and the end of the request
  // can each ask for it. The first one to come sets the status and later ones do nothing. Called
  // with mu_ held.
  void finishLocked(const grpc::Status& st) {
    if (finished_) return;
    finished_ = true;
    Finish(st);
  }

  grpc::GenericCallbackServerContext* ctx_;
  PeerLog* log_;
  const std::string method_;
  // gRPC may run OnCancel at the same time as a read or write reaction, so the queue and the four
  // flags below are touched only under this lock.
  std::mutex mu_;
  grpc::ByteBuffer in_, out_;
  std::vector<std::string> msgs_;
  size_t bytes_ = 0;
  std::deque<std::string> pending_;
  // writing_ covers the time from StartWrite to its OnWriteDone. finishAfter_ says that the call
  // ends OK once the queue is empty. finished_ and cancelled_ are never cleared again.
  bool writing_ = false, finishAfter_ = false, finished_ = false, cancelled_ = false;
};

class Service : public grpc::CallbackGenericService {
 public:
  explicit Service(PeerLog* log) : log_(log) {}
  // Runs for each call, whatever its path, since the service is generic. An unknown path is turned
  // down later, by the reactor, once the request has ended.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(ctx, log_);
  }

 private:
  PeerLog* log_;
};

// A gRPC C++ server on a Unix socket and a loopback port.
struct GrpcPeer {
  explicit GrpcPeer(const std::string& unixPath, int port = 0,
                    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials())
      : service(&log) {
    grpc::ServerBuilder b;
    // The Unix socket is plaintext whatever `creds` says; the credentials apply to the loopback
    // port alone. An empty path leaves the Unix socket out.
    if (!unixPath.empty()) b.AddListeningPort("unix:" + unixPath, grpc::InsecureServerCredentials());
    // With port 0 the kernel picks a free port. BuildAndStart stores the bound one through this
    // pointer, to the member and not the parameter of the same name, and the member stays 0 when
    // the bind fails.
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &this->port);
    b.RegisterCallbackGenericService(&service);
    // -1 lifts gRPC's limit on a received message, so a request's size is bounded by the client's
    // side of the test alone.
    b.SetMaxReceiveMessageSize(-1);
    server = b.BuildAndStart();
  }
  // The deadline matters: a plain Shutdown waits for open calls, and a /t/Stall that no one
  // cancelled would hold it. After one second gRPC cancels what is left. The server is also the
  // last member, so it is destroyed before the service and the log its reactors point to.
  ~GrpcPeer() { server->Shutdown(std::chrono::system_clock::now() + 1s); }
  PeerLog log;
  Service service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// Turns a duration into the absolute time the context keeps. It has to run before StartCall, which
// takes the deadline when the call starts.
ClientContext* WithDeadline(ClientContext* ctx, std::chrono::milliseconds d) {
  ctx->set_deadline(std::chrono::system_clock::now() + d);
  return ctx;
}

struct Answer {
  Status status;
  std::vector<std::string> messages;
};

// A call written whole, then read to its end.
Answer Call(Channel& ch, const std::string& method, const std::vector<std::string>& requests,
            std::chrono::milliseconds deadline = 10s, ClientContext* ctx = nullptr) {
  // Declared before the call, so it is destroyed after it, as StartCall requires. A test passes
  // its own context when it wants to add metadata, cancel, or read the trailers.
  ClientContext own;
  if (ctx == nullptr) ctx = &own;
  WithDeadline(ctx, deadline);
  auto call = ch.StartCall(ctx, method);
  // The results are ignored on purpose: a write returns false when the call has already ended, and
  // Finish below then gives the reason. Reading begins after the last write, so tests that need
  // both at once drive the call themselves.
  for (const auto& r : requests) call->Write(r);
  call->WritesDone();
  Answer a;
  for (std::string m; call->Read(&m);) a.messages.push_back(m);
  a.status = call->Finish();
  return a;
}

// Binding with port 0 makes the kernel choose, and getsockname tells which. The socket never
// listens and is closed before the return, so a connect to the port is refused until a server
// binds it.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, so a condition that became true during the final sleep, or
  // while the thread was not scheduled, still counts.
  return cond();
}

class RpcClient : public ::testing::Test {
 protected:
  // The process id and the test's name keep the directories of tests running in parallel apart, so
  // two of them never bind the same socket. The socket file is made later by the server, and its
  // whole path has to fit in sun_path.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rpc-client-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

// Runs the same calls over each form of target: a Unix path with and without the slashes, an
// address, and a name that has to be looked up. A new channel per target makes each form dial for
// itself.
TEST_F(RpcClient, UnaryOverUnixAndTcp) {
  GrpcPeer peer(path_);
  ASSERT_NE(peer.port, 0);
  for (const std::string& target :
       std::vector<std::string>{"unix:" + path_, "unix://" + path_, "127.0.0.1:" + std::to_string(peer.port),
                                "localhost:" + std::to_string(peer.port)}) {
    SCOPED_TRACE(target);
    auto ch = Channel::Create(target, {});
    Answer a = Call(*ch, "/t/Echo", {"hello"});
    ASSERT_TRUE(a.status.ok()) << a.status.error_message();
    EXPECT_EQ(a.messages, std::vector<std::string>{"hello"});
    // The same connection serves the next calls.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(*ch, "/t/Echo", {std::to_string(i)}).messages.at(0), std::to_string(i));

    // A failed call ends its own stream only: the next call on the channel, to a path the reactor
    // does not know, still gets an answer from the server. The text has to come back with its
    // percent sign and newline decoded.
    a = Call(*ch, "/t/Fail", {"x"});
    EXPECT_EQ(a.status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(a.status.error_message(), "no such thing: 100% gone\nreally");
    EXPECT_EQ(Call(*ch, "/t/Nothing", {"x"}).status.error_code(), StatusCode::UNIMPLEMENTED);
  }
}

TEST_F(RpcClient, TypedAndAsyncUnary) {
  GrpcPeer peer(path_);
  auto ch = Channel::Create("unix:" + path_, {});
  // /t/Echo returns the request's bytes unchanged, so the same message type serves as request and
  // response, and the address coming back shows that both the serialising and the parsing worked.
  client::cli::ManagerAddr req, resp;
  req.set_address("manager.example:443");
  ClientContext ctx;
  WithDeadline(&ctx, 10s);
  Status st = BlockingUnaryCall(*ch, "/t/Echo", &ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.address(), "manager.example:443");

  // The callback runs on another thread, so the status and the thread's id are passed under this
  // mutex. They are declared before the call starts because the lambda holds them by reference
  // until it has run.
  std::mutex m;
  std::condition_variable cv;
  std::optional<Status> done;
  std::thread::id on;
  ClientContext actx;
  WithDeadline(&actx, 10s);
  client::cli::ManagerAddr aresp;
  AsyncUnaryCall(*ch, "/t/Echo", &actx, req, &aresp, [&](Status s) {
    std::lock_guard l(m);
    done = s;
    on = std::this_thread::get_id();
    cv.notify_all();
  });
  std::unique_lock l(m);
  // The predicate is tested before waiting, so a callback that ran before this thread got here is
  // not missed. The lock is held again afterwards, which makes the reads of `done` and `on` below
  // sound.
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return done.has_value(); }));
  EXPECT_TRUE(done->ok()) << done->error_message();
  EXPECT_EQ(aresp.address(), "manager.example:443");
  // `done` runs on the caller's thread only when a call could not start. This one did, so it has
  // to be the connection's thread.
  EXPECT_NE(on, std::this_thread::get_id());
}

TEST_F(RpcClient, StreamsBothWaysThroughSmallWindows) {
  GrpcPeer peer(path_);
  ChannelOptions o;
  // 64 KiB, against an answer of 100 messages of 32768 bytes, which is 3,276,800 bytes. The peer
  // can be about two messages ahead of the reader and then needs window updates, which come as
  // messages are read.
  o.streamWindow = 64 << 10;
  auto ch = Channel::Create("unix:" + path_, o);
  // The answer is fifty times the window: it comes only as it is read.
  ClientContext ctx;
  WithDeadline(&ctx, 60s);
  auto call = ch->StartCall(&ctx, "/t/Stream");
  ASSERT_TRUE(call->Write("100 32768"));
  ASSERT_TRUE(call->WritesDone());
  // Gives the peer time to fill the window before the first Read, so the transfer has to start
  // again from a standstill.
  std::this_thread::sleep_for(100ms);
  size_t n = 0;
  for (std::string m; call->Read(&m); ++n) {
    ASSERT_EQ(m, std::string(32768, static_cast<char>('a' + n % 26))) << n;
  }
  Status st = call->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(n, 100u);

  // A client stream many times gRPC's window.
  std::vector<std::string> reqs(30, std::string(100 << 10, 'r'));
  // 30 messages of 102,400 bytes make the 3,072,000 in the expected text. The writes block
  // whenever the server's window is full, so the exact total shows that nothing was lost or sent
  // twice across those waits.
  Answer a = Call(*ch, "/t/Sum", reqs, 60s);
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  EXPECT_EQ(a.messages, std::vector<std::string>{"30 3072000"});
}

TEST_F(RpcClient, DeadlineAndCancel) {
  GrpcPeer peer(path_);
  auto ch = Channel::Create("unix:" + path_, {});
  // The server never answers, so the client's own clock ends the call. The peer must then see a
  // cancel too, which shows that the stream was reset and not merely forgotten on this side.
  Answer a = Call(*ch, "/t/Stall", {"x"}, 200ms);
  EXPECT_EQ(a.status.error_code(), StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(a.status.error_message(), "Deadline Exceeded");
  EXPECT_TRUE(WaitFor([&] { return peer.log.cancelled.load() == 1; }));

  // Cancelled from another thread while its reader waits mid-stream.
  ClientContext ctx;
  WithDeadline(&ctx, 20s);
  auto call = ch->StartCall(&ctx, "/t/Trickle");
  call->Write("x");
  call->WritesDone();
  std::string m;
  // Receiving the first message proves the stream is open on both sides, so the cancel below meets
  // a running call and not one still being set up.
  ASSERT_TRUE(call->Read(&m));
  EXPECT_EQ(m, "tick");
  // The 50 ms let the main thread block in Read. The context is declared before this thread and
  // therefore outlives it, since a jthread joins when it is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.TryCancel();
  });
  EXPECT_FALSE(call->Read(&m));
  Status st = call->Finish();
  EXPECT_EQ(st.error_code(), StatusCode::CANCELLED);
  EXPECT_EQ(st.error_message(), "Cancelled");
  EXPECT_TRUE(WaitFor([&] { return peer.log.cancelled.load() == 2; }));

  // Cancelled before it starts: ended at once, never sent.
  ClientContext early;
  // The context remembers a cancel made before it has a call, and StartCall then returns a call
  // that has already ended. The writer learns this from Write's false, the caller from the status.
  early.TryCancel();
  auto never = ch->StartCall(&early, "/t/Echo");
  EXPECT_FALSE(never->Write("x"));
  EXPECT_EQ(never->Finish().error_code(), StatusCode::CANCELLED);
  // Time for a request sent by mistake to reach the peer and be counted. The count staying at 2
  // shows that no third call was cancelled there.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer.log.cancelled.load(), 2);
}

// A connect that stalls (a TLS peer that never answers the ClientHello)
// ends with the cancel of its call, and so does a second call waiting for
// that connect; neither waits for its deadline.
TEST_F(RpcClient, CancelEndsACallWhileItsConnectionIsMade) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // The socket listens but is never accepted from. The kernel completes the TCP connection out of
  // the backlog, so the client gets past its connect and then waits for a TLS answer that does not
  // come.
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ChannelOptions o;
  o.tls = true;
  auto ch = Channel::Create("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), o);
  ClientContext first, second;
  Status firstSt, secondSt;
  std::chrono::steady_clock::duration firstTook{}, secondTook{};
  // Both calls have a 20 s deadline, so an end within the 3 s checked below can come from the
  // cancel alone.
  auto run = [&](ClientContext* ctx, Status* st, std::chrono::steady_clock::duration* took) {
    const auto start = std::chrono::steady_clock::now();
    *st = Call(*ch, "/t/Echo", {"x"}, 20s, ctx).status;
    *took = std::chrono::steady_clock::now() - start;
  };
  {
    std::jthread t1(run, &first, &firstSt, &firstTook);
    // The pauses set the roles: after 100 ms the first call is busy connecting, and after 200 ms
    // more the second is waiting for that connect. Both threads join at the end of this block, so
    // the statuses and times are complete when they are checked.
    std::this_thread::sleep_for(100ms);
    std::jthread t2(run, &second, &secondSt, &secondTook);
    std::this_thread::sleep_for(200ms);
    first.TryCancel();
    second.TryCancel();
  }
  ::close(lfd);
  EXPECT_EQ(firstSt.error_code(), StatusCode::CANCELLED) << firstSt.error_message();
  EXPECT_EQ(secondSt.error_code(), StatusCode::CANCELLED) << secondSt.error_message();
  EXPECT_LT(firstTook, 3s);
  EXPECT_LT(secondTook, 3s);
}

// What the peer sent and the caller has not read counts against the
// channel's budget. Within a stream window of a quarter of the budget, an
// answer the caller leaves unread a while is held back by the window and
// then taken whole; with a window past the budget the peer fills it, and the
// connection is closed with the budget's text.
TEST_F(RpcClient, UnreadAnswersPastTheBudgetCloseTheConnection) {
  GrpcPeer peer(path_);
  // 256 KiB is a quarter of the 1 MiB budget, and 4 MiB is four times the budget. The answer is 48
  // messages of 65,536 bytes, 3 MiB, so it fits the larger window whole but not the budget.
  for (const uint32_t window : {256u << 10, 4u << 20}) {
    SCOPED_TRACE(window);
    ChannelOptions o;
    o.memoryBudget = 1 << 20;
    o.streamWindow = window;
    auto ch = Channel::Create("unix:" + path_, o);
    ClientContext ctx;
    WithDeadline(&ctx, 10s);
    auto call = ch->StartCall(&ctx, "/t/Stream");
    call->Write("48 65536");
    call->WritesDone();
    // Not read while the peer would send 3 MiB.
    std::this_thread::sleep_for(1s);
    // Counts what is still handed out after the pause. In the first round that is the whole
    // answer; in the second the reads stop early, and the reason comes from Finish.
    size_t got = 0;
    for (std::string m; call->Read(&m);) ++got;
    const Status st = call->Finish();
    // Flow control alone keeps this round inside the budget: the peer cannot have more than the
    // window outstanding, so the messages arrive as fast as they are read and the call ends OK.
    if (window < o.memoryBudget) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(got, 48u);
      continue;
    }
    EXPECT_LT(got, 48u);
    EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    EXPECT_NE(st.error_message().find("the connection held more than its memory budget of 1048576 bytes"),
              std::string::npos)
        << st.error_message();
    // The channel connects again for the next call.
    Answer after = Call(*ch, "/t/Echo", {"again"});
    // Running past the budget costs the connection and its calls, not the channel. The charges of
    // the lost connection must be gone, or this call would fail the same way.
    ASSERT_TRUE(after.status.ok()) << after.status.error_message();
    EXPECT_EQ(after.messages, std::vector<std::string>{"again"});
  }
}

TEST_F(RpcClient, MetadataGoesAndTrailersComeBack) {
  GrpcPeer peer(path_);
  auto ch = Channel::Create("unix:" + path_, {});
  // Holds each byte value once, from 255 down to 0, so NUL, control bytes and bytes above 127 all
  // pass through base64. The length, 256, is no multiple of three, so the last group is a partial
  // one.
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(255 - c));
  // Binary values go in base64 and come back as their bytes, in the
  // headers and the trailers.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"x-token", "abc 123"}, {"x-trace-bin", bytes}, {"x-empty-bin", ""}, {"x-two-bin", std::string("\0\n", 2)}};
  ClientContext ctx;
  for (const auto& [k, v] : sent) ctx.AddMetadata(k, v);
  Answer a = Call(*ch, "/t/Meta", {"m"}, 10s, &ctx);
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  // Headers and trailers are merged into this one map, which is filled once the call has ended.
  // That is why the peer gives the two copies different names, "-h" and "-t".
  const auto& got = ctx.GetServerTrailingMetadata();
  std::lock_guard l(peer.log.mu);
  for (const auto& [k, v] : sent) {
    SCOPED_TRACE(k);
    const bool binary = k.ends_with("-bin");
    const std::string stem = binary ? k.substr(0, k.size() - 4) : k;
    for (const std::string& back : {stem + "-h", stem + "-t"}) {
      const std::string key = back + (binary ? "-bin" : "");
      // Exactly one, since the map accepts duplicates: a value taken both from the headers and
      // from the trailers would show up as two.
      ASSERT_EQ(got.count(key), 1u) << key;
      EXPECT_EQ(got.find(key)->second, v) << key;
    }
    // The server's own view of the request. It tells a value damaged on the way out from one
    // damaged on the way back.
    ASSERT_EQ(peer.log.metadata.count(k), 1u);
    EXPECT_EQ(peer.log.metadata.find(k)->second, v);
  }
  EXPECT_EQ(peer.log.metadata.count("grpc-encoding"), 0u);
}

TEST_F(RpcClient, ConnectsOnceTheServerIsUpAndAgainAfterItWent) {
  const int port = FreePort();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  auto ch = Channel::Create(target, {});
  // Creating a channel does not dial. No connect has been tried yet, so none has failed.
  EXPECT_FALSE(ch->ConnectFailed());
  Answer a = Call(*ch, "/t/Echo", {"x"}, 5s);
  EXPECT_EQ(a.status.error_code(), StatusCode::UNAVAILABLE);
  // The text names the target as it was given and the system's reason, which is what tells a user
  // which address was wrong.
  EXPECT_EQ(a.status.error_message(), "connect to " + target + ": Connection refused");
  EXPECT_TRUE(ch->ConnectFailed());
  {
    // The same channel is used again straight after the refusal, and its next call dials anew
    // instead of repeating the earlier failure. Success also clears ConnectFailed.
    GrpcPeer peer("", port);
    ASSERT_EQ(peer.port, port);
    a = Call(*ch, "/t/Echo", {"up"});
    ASSERT_TRUE(a.status.ok()) << a.status.error_message();
    EXPECT_FALSE(ch->ConnectFailed());
  }
  // The server went and came back: the first call after finds it again
  // (or fails UNAVAILABLE when it saw the loss first).
  GrpcPeer again("", port);
  a = Call(*ch, "/t/Echo", {"again"});
  // Two outcomes are right here, depending on whether the client noticed the lost connection
  // before or after it put the call on it. The second try has no such choice: the loss is known by
  // then, and it must succeed.
  if (!a.status.ok()) {
    EXPECT_EQ(a.status.error_code(), StatusCode::UNAVAILABLE) << a.status.error_message();
    a = Call(*ch, "/t/Echo", {"again"});
  }
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  EXPECT_EQ(a.messages.at(0), "again");
}

TEST_F(RpcClient, ClosingTheChannelEndsItsCalls) {
  GrpcPeer peer(path_);
  auto ch = Channel::Create("unix:" + path_, {});
  ClientContext ctx;
  auto call = ch->StartCall(&ctx, "/t/Stall");
  call->WritesDone();
  std::atomic<bool> returned = false;
  std::jthread reader([&] {
    std::string m;
    EXPECT_FALSE(call->Read(&m));
    returned = true;
  });
  // Lets the reader block in Read. The check after it shows that the reset below is what releases
  // it, and not a call that had ended on its own.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  // Drops the last handle while another thread is inside the call. The call object belongs to the
  // test, so it can still be asked for its status afterwards.
  ch.reset();
  reader.join();
  // Either code is accepted: the close may reach the call as a cancel or as the loss of its
  // connection.
  const StatusCode code = call->Finish().error_code();
  EXPECT_TRUE(code == StatusCode::CANCELLED || code == StatusCode::UNAVAILABLE) << static_cast<int>(code);
}

class Refusing : public Handler {
 public:
  std::optional<Status> Open(const CallPtr&) override { return Status(StatusCode::UNIMPLEMENTED, ""); }
  void Request(const CallPtr&, std::string) override {}
};

TEST_F(RpcClient, GoawayTextReachesTheCall) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  Refusing handler;
  auto budget = std::make_shared<Budget>(1 << 20);
  // The admission callback turns each connection away with a text. The client has to carry that
  // text from the GOAWAY into the status of the call it was connecting for.
  auto server = Server::Start(fd,
                              [&](int) {
                                return Admitted{false, budget, nullptr, "too many connections from uid 1000"};
                              },
                              &handler, {});
  ASSERT_TRUE(server.has_value());
  auto ch = Channel::Create("unix:" + path_, {});
  // The second round shows that the channel dials again after being turned away and reports the
  // text again, where a client that had dropped it would give a bare UNAVAILABLE.
  for (int i = 0; i < 2; ++i) {
    Answer r = Call(*ch, "/t/Echo", {"x"});
    EXPECT_EQ(r.status.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(r.status.error_message(), "too many connections from uid 1000");
  }
}

// A CA and a leaf with the subject CN "localhost" that it signed, made here;
// by default the leaf's names are "localhost" and 127.0.0.1.
struct Pki {
  // PEM texts as the servers and ChannelOptions take them. The CA's private key is not kept,
  // because nothing is signed after MakePki returns.
  std::string caPem, leafPem, leafKeyPem;
};

std::string Pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // `data` points into the BIO's own memory and has no terminating NUL, so the text is copied with
  // its length before the BIO is freed.
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// san: the leaf's subjectAltName, none when empty.
X509* MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca, long serial,
               const std::string& san = "") {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago to a day from now, in seconds. The hour back keeps a small difference
  // between clocks from making the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself, which together with the signature by its own
  // key makes it a self-signed root.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so the extension built from the text is freed here. The position
  // -1 appends it after those already added.
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  // A verifier accepts a certificate as an issuer only when it is marked as a CA and may sign
  // certificates. The leaf gets the opposite mark, and the usage for servers that TLS clients look
  // for.
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    if (!san.empty()) add(NID_subject_alt_name, san.c_str());
    add(NID_ext_key_usage, "serverAuth");
  }
  // Has to come last: the signature covers the key, names, dates and extensions, so a change after
  // it would make the certificate invalid. The caller frees the result.
  X509_sign(x, signer, EVP_sha256());
  return x;
}

// Makes fresh keys at each call, so two results share the CA's name but not its key, and a client
// trusting one of them rejects the other by its signature.
Pki MakePki(const std::string& san = "DNS:localhost,IP:127.0.0.1") {
  Pki p;
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* leafKey = EVP_EC_gen("P-256");
  X509* ca = MakeCert(caKey, caKey, nullptr, "test CA", true, 1);
  X509* leaf = MakeCert(leafKey, caKey, ca, "localhost", false, 2, san);
  p.caPem = Pem(ca);
  p.leafPem = Pem(leaf);
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no password: the key is written unencrypted, so the servers can load it without
  // asking for one.
  PEM_write_bio_PrivateKey(b, leafKey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  p.leafKeyPem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  // The certificates hold their own references to the keys and the result holds only strings, so
  // everything OpenSSL allocated can be freed here.
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leafKey);
  EVP_PKEY_free(caKey);
  return p;
}

// The handshake's outcomes as the caller tells them apart: a peer that
// speaks no TLS, a handshake that failed (the certificate's names, its
// issuer, no HTTP/2), a peer not reached at all. Only a certificate's
// subjectAltNames name its host: a subject CN alone does not.
TEST_F(RpcClient, Tls) {
  const Pki pki = MakePki();
  const Pki other = MakePki();
  const Pki cnOnly = MakePki("");
  const Pki otherSan = MakePki("DNS:other.example");
  grpc::SslServerCredentialsOptions so;
  so.pem_key_cert_pairs.push_back({pki.leafKeyPem, pki.leafPem});
  GrpcPeer tlsPeer("", 0, grpc::SslServerCredentials(so));
  grpc::SslServerCredentialsOptions cnOnlyOpts;
  cnOnlyOpts.pem_key_cert_pairs.push_back({cnOnly.leafKeyPem, cnOnly.leafPem});
  GrpcPeer cnOnlyPeer("", 0, grpc::SslServerCredentials(cnOnlyOpts));
  grpc::SslServerCredentialsOptions otherSanOpts;
  otherSanOpts.pem_key_cert_pairs.push_back({otherSan.leafKeyPem, otherSan.leafPem});
  GrpcPeer otherSanPeer("", 0, grpc::SslServerCredentials(otherSanOpts));
  GrpcPeer plainPeer("", 0);
  // Presents the good leaf, so the handshake passes the certificate checks and fails for the
  // missing HTTP/2 selection alone.
  testlib::NoAlpnTlsPeer noAlpn(pki.leafPem, pki.leafKeyPem);
  int closed = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // A port that was just bound and closed again, with nothing listening on it, so the dial to it
    // ends in a refused connect before any TLS.
    closed = ntohs(a.sin_port);
    ::close(fd);
  }
  const std::string tls = std::to_string(tlsPeer.port);
  const std::string plain = std::to_string(plainPeer.port);
  constexpr auto kOk = TlsFailure::kNone;
  constexpr auto kRefused = TlsFailure::kHandshake;
  // `kind` is kNone both for success and for a peer that was never reached, because no handshake
  // took place there; `wants` tells the two apart. An empty `serverName` leaves the host of the
  // target as the name to be checked.
  struct Case {
    std::string target, serverName, roots, wants;  // wants: empty for OK, else a part of the text
    TlsFailure kind;
  } cases[] = {
      {"127.0.0.1:" + tls, "", pki.caPem, "", kOk},
      {"localhost:" + tls, "", pki.caPem, "", kOk},
      {"127.0.0.1:" + tls, "localhost", pki.caPem, "", kOk},
      {"127.0.0.1:" + tls, "other.example", pki.caPem, "certificate verify failed", kRefused},
      {"127.0.0.1:" + tls, "", other.caPem, "certificate verify failed", kRefused},
      {"localhost:" + std::to_string(cnOnlyPeer.port), "", cnOnly.caPem, "certificate verify failed", kRefused},
      {"localhost:" + std::to_string(otherSanPeer.port), "", otherSan.caPem, "certificate verify failed", kRefused},
      {"localhost:" + std::to_string(noAlpn.port), "", pki.caPem, "did not select HTTP/2", kRefused},
      {"127.0.0.1:" + plain, "", pki.caPem, "first record does not look like a TLS handshake", TlsFailure::kNotTls},
      {"127.0.0.1:" + std::to_string(closed), "", pki.caPem, "refused", kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " as " + c.serverName);
    ChannelOptions o;
    o.tls = true;
    o.tlsServerName = c.serverName;
    o.rootCertificatesPem = c.roots;
    auto ch = Channel::Create(c.target, o);
    Answer a = Call(*ch, "/t/Echo", {"secret"});
    // Checked for each case, the successful ones too: the caller decides by this value and not by
    // the text whether the peer spoke TLS at all.
    EXPECT_EQ(a.status.tls_failure(), c.kind) << a.status.error_message();
    if (c.wants.empty()) {
      ASSERT_TRUE(a.status.ok()) << a.status.error_message();
      EXPECT_EQ(a.messages, std::vector<std::string>{"secret"});
      // Streams over TLS, past one record.
      a = Call(*ch, "/t/Stream", {"10 40000"}, 60s);
      // A TLS record carries at most 16,384 bytes of data, so each 40,000-byte message needs at
      // least three, and the client has to join them again.
      ASSERT_TRUE(a.status.ok()) << a.status.error_message();
      EXPECT_EQ(a.messages.size(), 10u);
    } else {
      EXPECT_EQ(a.status.error_code(), StatusCode::UNAVAILABLE);
      EXPECT_NE(a.status.error_message().find(c.wants), std::string::npos) << a.status.error_message();
      // What the user reads of every failed handshake.
      EXPECT_EQ(a.status.error_message().find("authentication handshake failed") != std::string::npos, c.kind != kOk)
          << a.status.error_message();
      EXPECT_TRUE(ch->ConnectFailed());
    }
  }
}

// Dials of one trust share one context: the roots are read once, not at
// every dial, and a refusal of other roots builds theirs once too.
TEST_F(RpcClient, TlsContextSharedByDials) {
  const Pki pki = MakePki();
  const Pki other = MakePki();
  grpc::SslServerCredentialsOptions so;
  so.pem_key_cert_pairs.push_back({pki.leafKeyPem, pki.leafPem});
  GrpcPeer peer("", 0, grpc::SslServerCredentials(so));
  const std::string target = "localhost:" + std::to_string(peer.port);
  TlsContexts& contexts = TlsContexts::Process();
  // The counter belongs to the process and other tests add to it, so this one compares
  // differences.
  const uint64_t before = contexts.Built();
  auto dial = [&](const std::string& roots) {
    ChannelOptions o;
    o.tls = true;
    o.rootCertificatesPem = roots;
    // The channel lives until the end of this statement, so each dial makes its own connection and
    // handshake and cannot reuse an earlier one.
    return Call(*Channel::Create(target, o), "/t/Echo", {"x"}).status;
  };
  for (int i = 0; i < 6; ++i) {
    const Status st = dial(pki.caPem);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  // Six handshakes with equal roots account for one build. The contexts are found by what they
  // trust, not by the channel, since each dial had a channel of its own.
  EXPECT_EQ(contexts.Built() - before, 1u);
  for (int i = 0; i < 3; ++i) {
    const Status st = dial(other.caPem);
    EXPECT_NE(st.error_message().find("certificate verify failed"), std::string::npos) << st.error_message();
  }
  const Status again = dial(pki.caPem);
  EXPECT_TRUE(again.ok()) << again.error_message();
  // The other roots added one build for three refusals, and going back to the first roots added
  // none: their context was still kept.
  EXPECT_EQ(contexts.Built() - before, 2u);
}

// The system's store follows its bundle file: replaced by one that trusts
// only the server's new issuer, the next dial trusts the new certificate
// and no longer the old one; unchanged, nothing is read again.
TEST_F(RpcClient, TlsSystemBundleReplaced) {
  const Pki oldPki = MakePki();
  const Pki newPki = MakePki();
  grpc::SslServerCredentialsOptions oldOpts, newOpts;
  oldOpts.pem_key_cert_pairs.push_back({oldPki.leafKeyPem, oldPki.leafPem});
  newOpts.pem_key_cert_pairs.push_back({newPki.leafKeyPem, newPki.leafPem});
  GrpcPeer oldPeer("", 0, grpc::SslServerCredentials(oldOpts));
  GrpcPeer newPeer("", 0, grpc::SslServerCredentials(newOpts));
  const auto dir = std::filesystem::temp_directory_path() / ("kelm-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string bundle = (dir / "ca-certificates.crt").string();
  // Writes a second file and renames it over the first, so a reader finds either the old bundle or
  // the new one and never a half-written file. The stream is a temporary, closed and flushed
  // before the rename.
  auto install = [&](const std::string& pem) {
    const std::string tmp = bundle + ".new";
    std::ofstream(tmp) << pem;
    std::filesystem::rename(tmp, bundle);
  };
  // A separate set of contexts with its own list of places to look. The first does not exist, so
  // the bundle has to be found at the second.
  TlsContexts contexts({(dir / "absent.pem").string(), bundle});
  // Dials by hand instead of through a Channel, so that the handshake uses the local contexts and
  // their bundle file. With no roots in the options, trust comes from that file.
  auto handshake = [&](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ChannelOptions o;
    o.tls = true;
    ConnectBound bound;
    bound.until = std::chrono::steady_clock::now() + 10s;
    bound.what = "connect to localhost";
    Status st;
    // A null result means the handshake failed and `st` holds the reason. The socket stays the
    // caller's in both cases, so it is closed here after the SSL object is freed.
    SSL* ssl = TlsHandshake(contexts, fd, o, "localhost", bound, &st);
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
    return st;
  };
  install(oldPki.caPem);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(handshake(oldPeer.port).ok());
  Status st = handshake(newPeer.port);
  EXPECT_NE(st.error_message().find("certificate verify failed"), std::string::npos) << st.error_message();
  // Four handshakes so far, one of them refused, and the bundle was read once: a refusal alone is
  // no reason to read it again.
  EXPECT_EQ(contexts.Built(), 1u);

  install(newPki.caPem);
  st = handshake(newPeer.port);
  EXPECT_TRUE(st.ok()) << st.error_message();
  st = handshake(oldPeer.port);
  EXPECT_NE(st.error_message().find("certificate verify failed"), std::string::npos) << st.error_message();
  // The replaced file cost one more build, at the first handshake after it, and the second
  // handshake used the same context.
  EXPECT_EQ(contexts.Built(), 2u);
  std::filesystem::remove_all(dir);
}

namespace h2 = testlib::h2;

// Sends all of b, going on after short writes. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE that would end the test program. The floods below use that false as
// their signal to stop.
bool Put(int fd, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads the resident size from the VmRSS line, which is in kB: after the six characters of
// "VmRSS:", "  2048 kB" parses as 2048 and gives 2,097,152 bytes. Zero when the line is not found.
size_t RssBytes() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A server of raw frames on a Unix socket: for each connection in turn it
// sends SETTINGS, acknowledges the client's, waits for the call's HEADERS,
// then runs `attack` (with the connection's number, from 0), and reads what
// comes until the client goes.
class FakeServer {
 public:
  FakeServer(const std::string& path, std::function<void(int)> attack, bool ackPings = true)
      : FakeServer(
            path, [attack = std::move(attack)](int fd, int) { attack(fd); }, ackPings) {}
  FakeServer(const std::string& path, std::function<void(int, int)> attack, bool ackPings = true)
      : attack_(std::move(attack)), ackPings_(ackPings) {
    // A failing case leaves its socket file behind and a loop uses the same path again, so the
    // path is unlinked before the bind, which would otherwise fail because the name exists.
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    // Started last, once the socket listens and the other members are set. A client that dials
    // right after the constructor waits in the backlog until the thread accepts it.
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  int pings() const { return pings_.load(); }
  int connections() const { return connections_.load(); }
  // The DATA of stream 1 on connection i, once it has closed.
  std::string body(int i) {
    std::lock_guard l(mu_);
    // Empty also while connection i is still open, because a body is stored when serve returns.
    // Callers close the channel and then wait for it.
    return i < static_cast<int>(bodies_.size()) ? bodies_[static_cast<size_t>(i)] : std::string();
  }
  ~FakeServer() {
    // The thread polls the listening socket, so it has to have ended before that is closed. Its
    // polls last at most 50 ms, after which it sees the request to stop.
    thread_.request_stop();
    thread_.join();
    ::close(listen_);
  }

 private:
  // Serves one connection to its end before it accepts the next, so a client's second connection
  // waits in the backlog until the first has closed. Bodies are pushed in the order of the
  // connections, which makes the connection's number their index.
  void run(std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      pollfd p{listen_, POLLIN, 0};
      while (!st.stop_requested() && ::poll(&p, 1, 50) == 0) {}
      if (st.stop_requested()) return;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      connections_.fetch_add(1);
      std::string body = serve(st, fd, i);
      std::lock_guard l(mu_);
      bodies_.push_back(std::move(body));
    }
  }

  std::string serve(std::stop_token st, int fd, int index) {
    std::string body;
    // A send that stays blocked for two seconds fails, so a flood to a client that has stopped
    // reading ends in a false from Put and does not hang the thread.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    Put(fd, h2::Settings());
    h2::FrameReader r;
    bool attacked = false;
    // The client's 24-byte preface is no frame and must not reach the frame reader. It may come in
    // pieces: after a first read of 10 bytes, 14 are left to skip from the next one, and the
    // frames start behind them.
    size_t prefaceLeft = h2::kPreface.size();
    const auto until = std::chrono::steady_clock::now() + 10s;
    char buf[16384];
    while (!st.stop_requested() && std::chrono::steady_clock::now() < until) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      size_t skip = std::min(prefaceLeft, static_cast<size_t>(n));
      prefaceLeft -= skip;
      r.Feed(buf + skip, static_cast<size_t>(n) - skip);
      while (auto f = r.Next()) {
        // Counted before the check for acknowledging, so pings that are deliberately left
        // unanswered are counted too.
        if (f->type == h2::kPing) pings_.fetch_add(1);
        if (f->type == h2::kPing && !ackPings_) continue;
        // AckFor returns an empty string for a frame that needs no answer. Answering the client's
        // SETTINGS and pings keeps the connection in order, so what fails the call is what the
        // case sends.
        if (const std::string ack = h2::AckFor(*f); !ack.empty()) Put(fd, ack);
        if (f->type == h2::kData && f->stream == 1) body += f->payload;
        // Stream 1 is the first stream a client opens on a connection, so this is the call under
        // test. The flag keeps a second HEADERS frame on it from starting the case again. The
        // callback runs on this thread, so nothing is read until it returns.
        if (f->type == h2::kHeaders && f->stream == 1 && !attacked) {
          attacked = true;
          attack_(fd, index);
        }
      }
    }
    ::close(fd);
    return body;
  }

  std::function<void(int, int)> attack_;
  const bool ackPings_;
  int listen_ = -1;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> bodies_;

 public:
  std::atomic<int> pings_{0};

 private:
  std::jthread thread_;
};

// A correct start of a gRPC answer, used in front of the faulty parts so that the client gets as
// far as the part under test.
std::string ResponseHeaders() {
  return h2::Indexed(8) + h2::Literal("content-type", "application/grpc");  // :status 200
}

// Puts one 4,000-byte value into the HPACK dynamic table and then names it 4,000 times, at one
// byte each. About 8 KB on the wire decodes to some 16 MB of headers, so a client has to count
// decoded sizes and not received ones.
std::string Bomb() {
  std::string b = h2::LiteralIndexed("x-bomb", std::string(4000, 'b'));
  for (int i = 0; i < 4000; ++i) b += h2::Indexed(h2::kFirstDynamicIndex);
  return b;
}

TEST_F(RpcClient, HostileServersFailTheirCallsWithinBounds) {
  struct Attack {
    std::string name;
    std::function<void(int)> send;
    // Several codes are listed where the outcome depends on what the client notices first, such as
    // the bad frame or the closing of the connection.
    std::vector<StatusCode> codes;  // any of these
    std::string text;               // a part of the status text, when given
  };
  const std::vector<StatusCode> anyFailure = {StatusCode::INTERNAL,           StatusCode::UNAVAILABLE,
                                              StatusCode::RESOURCE_EXHAUSTED, StatusCode::DEADLINE_EXCEEDED,
                                              StatusCode::CANCELLED,          StatusCode::UNKNOWN};
  const std::vector<Attack> attacks = {
      {"HPACK bomb in the headers",
       [](int fd) { Put(fd, h2::Headers(1, ResponseHeaders() + Bomb())); },
       {StatusCode::RESOURCE_EXHAUSTED},
       "header list larger than max"},
      {"HPACK bomb in the trailers",
       [](int fd) {
         // A complete message and a grpc-status of 0 do not save the call: trailers past the bound
         // fail it, like headers do.
         Put(fd, h2::Headers(1, ResponseHeaders()) + h2::Data(1, h2::GrpcMessage("ok"), false) +
                     h2::Headers(1, h2::Literal("grpc-status", "0") + Bomb(), h2::kEndHeaders | h2::kEndStream));
       },
       {StatusCode::RESOURCE_EXHAUSTED},
       "header list larger than max"},
      {"CONTINUATION flood",
       [](int fd) {
         // Flags of 0 leave out END_HEADERS, so the header block stays open and only CONTINUATION
         // frames may follow. None of the 10,000 ends it.
         std::string b = h2::Headers(1, ResponseHeaders(), 0);
         for (int i = 0; i < 10000; ++i) b += h2::Continuation(1, h2::Literal("x-c", "v"), false);
         Put(fd, b);
       },
       {StatusCode::INTERNAL, StatusCode::UNAVAILABLE},
       ""},
      {"a message prefix announcing 1 GiB",
       [](int fd) {
         // One flag byte for "not compressed", then the length 0x40000000 in big-endian order, the
         // 1,073,741,824 in the expected text. A thousand bytes follow, so the refusal has to come
         // from the prefix and not from waiting for the rest.
         std::string prefix("\0\x40\0\0\0", 5);
         Put(fd, h2::Headers(1, ResponseHeaders()) + h2::Data(1, prefix + std::string(1000, 'm'), false));
       },
       {StatusCode::RESOURCE_EXHAUSTED},
       "received message larger than max (1073741824 vs. 4194304)"},
      {"a compressed message",
       [](int fd) { Put(fd, h2::Headers(1, ResponseHeaders()) + h2::Data(1, std::string("\1\0\0\0\3abc", 8), false)); },
       {StatusCode::INTERNAL},
       "compressed message but identity is the only encoding"},
      {"WINDOW_UPDATE flood and empty DATA frames",
       [](int fd) {
         Put(fd, h2::Headers(1, ResponseHeaders()));
         std::string b;
         // None of these frames carries data or ends anything. The loop below repeats the batch up
         // to 25 times, 150,000 frames, and stops when the client has closed the connection.
         for (int i = 0; i < 2000; ++i) b += h2::WindowUpdate(0, 1) + h2::WindowUpdate(1, 1) + h2::Data(1, "", false);
         for (int i = 0; i < 25 && Put(fd, b); ++i) {}
       },
       anyFailure, ""},
      {"empty DATA frames",
       [](int fd) {
         Put(fd, h2::Headers(1, ResponseHeaders()));
         std::string b;
         // Empty DATA uses up no window, so flow control does not slow this down, and the client
         // needs a count of its own. Up to 200 batches make 200,000 frames.
         for (int i = 0; i < 1000; ++i) b += h2::Data(1, "", false);
         for (int i = 0; i < 200 && Put(fd, b); ++i) {}
       },
       {StatusCode::INTERNAL},
       "ENHANCE_YOUR_CALM"},
      {"DATA frames of padding only",
       [](int fd) {
         Put(fd, h2::Headers(1, ResponseHeaders()));
         std::string b;
         // Flag 0x8 means padded: the first byte gives four bytes of padding, and those are the
         // rest of the payload. The frame takes five bytes of window and brings no data, so it has
         // to count as an empty one.
         for (int i = 0; i < 1000; ++i) b += h2::Frame(h2::kData, 0x8, 1, std::string(1, '\4') + std::string(4, '\0'));
         for (int i = 0; i < 200 && Put(fd, b); ++i) {}
       },
       {StatusCode::INTERNAL},
       "ENHANCE_YOUR_CALM"},
      {"a header value announcing 1 GiB",
       [](int fd) {
         // A literal header with a new name, whose value length is given as 2^30. Only 128,000
         // bytes of the value follow, and the block is never ended, so a client that reserved the
         // announced length would show in the memory check.
         const std::string start =
             h2::Indexed(8) + std::string(1, '\0') + h2::String("x-big") + h2::Integer(1u << 30, 7);
         std::string b = h2::Headers(1, start + std::string(16000, 'v'), 0);
         for (int i = 0; i < 7; ++i) b += h2::Continuation(1, std::string(16000, 'v'), false);
         Put(fd, b);
       },
       {StatusCode::INTERNAL, StatusCode::UNAVAILABLE, StatusCode::RESOURCE_EXHAUSTED},
       ""},
      {"DATA past the window",
       [](int fd) {
         Put(fd, h2::Headers(1, ResponseHeaders()));
         const std::string frame = h2::Data(1, std::string(16000, 'd'), false);
         // Up to 16,000,000 bytes against a stream window of 65,536, sent without waiting for
         // window updates.
         for (int i = 0; i < 1000 && Put(fd, frame); ++i) {}
       },
       {StatusCode::INTERNAL, StatusCode::UNAVAILABLE, StatusCode::RESOURCE_EXHAUSTED},
       ""},
      // Refused on its one more connection too.
      {"the stream refused",
       [](int fd) { Put(fd, h2::RstStream(1, h2::kRefusedStream)); },
       {StatusCode::UNAVAILABLE},
       ""},
      {"HTTP 404",
       [](int fd) { Put(fd, h2::Headers(1, h2::Indexed(13), h2::kEndHeaders | h2::kEndStream)); },
       {StatusCode::UNIMPLEMENTED},
       "unexpected HTTP status code 404"},
      {"the stream ended right after a message's prefix",
       [](int fd) {
         // The first message is whole. The second is cut to its five-byte prefix, which promises
         // three bytes, and END_STREAM comes with it, so the stream ends inside a message.
         Put(fd, h2::Headers(1, ResponseHeaders()) +
                     h2::Data(1, h2::GrpcMessage("x") + h2::GrpcMessage("abc").substr(0, 5), true));
       },
       {StatusCode::INTERNAL},
       "the server ended the stream inside a message"},
      {"a grpc-status past gRPC's codes",
       [](int fd) {
         // gRPC's codes end at 16, so 17 is the first one without a meaning. The client reports
         // UNKNOWN and keeps the number in the text.
         Put(fd,
             h2::Headers(1, ResponseHeaders() + h2::Literal("grpc-status", "17"), h2::kEndHeaders | h2::kEndStream));
       },
       {StatusCode::UNKNOWN},
       "unknown grpc-status 17"},
      {"a grpc-status of many digits",
       [](int fd) {
         // Eleven digits, more than a 32-bit number holds. It has to be refused by its form,
         // before an overflow could turn it into some other code.
         Put(fd, h2::Headers(1, ResponseHeaders() + h2::Literal("grpc-status", "69692609999"),
                             h2::kEndHeaders | h2::kEndStream));
       },
       {StatusCode::UNKNOWN},
       "malformed grpc-status"},
      {"a grpc-status of three digits with a message",
       [](int fd) {
         // With a grpc-message present the server's own text stands, and "%21" in it decodes to an
         // exclamation mark. The code 999 still becomes UNKNOWN.
         const std::string status = h2::Literal("grpc-status", "999") + h2::Literal("grpc-message", "m%21");
         Put(fd, h2::Headers(1, ResponseHeaders() + status, h2::kEndHeaders | h2::kEndStream));
       },
       {StatusCode::UNKNOWN},
       "m!"},
      {"a binary trailer that is not base64",
       [](int fd) {
         // A padding sign may only stand at the end of base64, and here another character follows
         // it. The call fails although its grpc-status is 0, because the metadata could not be
         // handed over as the server meant it.
         Put(fd, h2::Headers(1, ResponseHeaders()) + h2::Data(1, h2::GrpcMessage("ok"), false) +
                     h2::Headers(1, h2::Literal("grpc-status", "0") + h2::Literal("x-trace-bin", "YQ=!"),
                                 h2::kEndHeaders | h2::kEndStream));
       },
       {StatusCode::INTERNAL},
       "the server sent a malformed binary header x-trace-bin"},
      {"the stream ended without trailers",
       [](int fd) { Put(fd, h2::Headers(1, ResponseHeaders()) + h2::Data(1, h2::GrpcMessage("x"), true)); },
       {StatusCode::UNKNOWN, StatusCode::INTERNAL},
       ""},
      // A connection error, and then silence: the call ends once the GOAWAY
      // is out, not at its deadline.
      {"a PING on a stream",
       [](int fd) { Put(fd, h2::Frame(h2::kPing, 0, 1, std::string(8, '\0'))); },
       {StatusCode::INTERNAL},
       "HTTP/2 error in what the server sent: PROTOCOL_ERROR"},
      {"a SETTINGS acknowledgement with a payload",
       [](int fd) { Put(fd, h2::Frame(h2::kSettings, h2::kAck, 0, std::string(6, '\0'))); },
       {StatusCode::INTERNAL},
       "HTTP/2 error in what the server sent: FRAME_SIZE_ERROR"},
      {"a header block that does not decode",
       [](int fd) { Put(fd, h2::Headers(1, "\xff\xff\xff\xff\xff\xff")); },
       {StatusCode::INTERNAL},
       "HTTP/2 error in what the server sent: COMPRESSION_ERROR"},
      {"a connection window past 2^31-1",
       [](int fd) { Put(fd, h2::WindowUpdate(0, h2::kMaxWindow) + h2::WindowUpdate(0, h2::kMaxWindow)); },
       {StatusCode::INTERNAL},
       "HTTP/2 error in what the server sent: FLOW_CONTROL_ERROR"},
  };
  // Taken once before the first case, so the limit of 64 MiB below covers the growth over all of
  // them, and something kept from each case would add up.
  const size_t before = RssBytes();
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    FakeServer server(path_, a.send);
    ChannelOptions o;
    o.streamWindow = 64 << 10;
    auto ch = Channel::Create("unix:" + path_, o);
    const auto start = std::chrono::steady_clock::now();
    // The two-second deadline is a backstop. Where DEADLINE_EXCEEDED is not among the codes, the
    // call has to end through the client's own checks before then.
    Answer r = Call(*ch, "/t/Echo", {"x"}, 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(std::find(a.codes.begin(), a.codes.end(), r.status.error_code()), a.codes.end())
        << static_cast<int>(r.status.error_code()) << " " << r.status.error_message();
    // An empty text is found at position 0 of any string, so cases without one pass here and are
    // judged by their code.
    EXPECT_NE(r.status.error_message().find(a.text), std::string::npos) << r.status.error_message();
    EXPECT_LT(RssBytes(), before + (64 << 20));
  }
}

// A server that answers a call and then sends empty DATA frames with
// END_STREAM on its stream, which has ended: they end nothing, and the
// client closes the connection at the bound (the server's writes fail long
// before all went out); its next call goes to a new connection.
TEST_F(RpcClient, EmptyFramesOnAnEndedStreamCloseTheConnection) {
  std::atomic<int> flood{0};  // 1: cut short, 2: all of it went
  // The callback refers to `flood`, which is declared before the server and so outlives the
  // server's thread.
  FakeServer server(path_, [&](int fd, int index) {
    Put(fd, h2::Headers(1, ResponseHeaders()) + h2::Data(1, h2::GrpcMessage("ok"), false) +
                h2::Headers(1, h2::Literal("grpc-status", "0"), h2::kEndHeaders | h2::kEndStream));
    // Later connections answer and stop there, which lets the test show that the channel works
    // again after the first was closed.
    if (index != 0) return;
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += h2::Data(1, "", true);
    int sent = 0;
    while (sent < 400 && Put(fd, batch)) ++sent;
    // 400 batches of 1,000 frames would be all of it. Put fails earlier once the client has closed
    // the connection, and then `sent` stays below 400.
    flood = sent < 400 ? 1 : 2;
  });
  auto ch = Channel::Create("unix:" + path_, {});
  Answer a = Call(*ch, "/t/Echo", {"x"});
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  ASSERT_TRUE(WaitFor([&] { return flood.load() != 0; }, 30s));
  EXPECT_EQ(flood.load(), 1) << "the client took 400,000 empty frames on an ended stream";
  Answer b = Call(*ch, "/t/Echo", {"y"});
  EXPECT_TRUE(b.status.ok()) << b.status.error_message();
  // One connection for the answered call and one for the call after the flood. The first cannot
  // have been used again.
  EXPECT_EQ(server.connections(), 2);
}

// Empty messages a stream's caller has not read cost what their objects
// take: within a window of a quarter of the budget, a peer that sends
// nothing but 5-byte prefixes fills the budget and the connection is closed.
TEST_F(RpcClient, UnreadEmptyMessagesCountAgainstTheBudget) {
  FakeServer server(path_, [](int fd) {
    std::string prefixes;
    // 50,000 prefixes of five bytes are 250,000 bytes, below the 262,144 of the window, so flow
    // control lets them all through. To pass the 1,048,576 of the budget, each message has to be
    // charged at least 21 bytes although it has no content.
    for (int i = 0; i < 50000; ++i) prefixes += h2::GrpcMessage("");
    std::string b = h2::Headers(1, ResponseHeaders());
    // 16,380 is 5 times 3,276, so no prefix is split between two frames, and it stays under
    // HTTP/2's default frame limit of 16,384.
    for (size_t i = 0; i < prefixes.size(); i += 16380) b += h2::Data(1, prefixes.substr(i, 16380), false);
    Put(fd, b);
  });
  ChannelOptions o;
  o.memoryBudget = 1 << 20;
  o.streamWindow = 256 << 10;
  auto ch = Channel::Create("unix:" + path_, o);
  ClientContext ctx;
  WithDeadline(&ctx, 5s);
  auto call = ch->StartCall(&ctx, "/t/Stream");
  call->Write("x");
  call->WritesDone();
  // Nothing is read meanwhile, so the messages pile up in the client and the budget is reached
  // before the first Read.
  std::this_thread::sleep_for(1s);
  size_t got = 0;
  for (std::string m; call->Read(&m);) ++got;
  const Status st = call->Finish();
  EXPECT_LT(got, 50000u);
  EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_NE(st.error_message().find("memory budget of 1048576 bytes"), std::string::npos) << st.error_message();
}

TEST_F(RpcClient, KeepaliveDropsASilentServer) {
  for (const bool acks : {true, false}) {
    SCOPED_TRACE(acks ? "pings answered" : "pings not answered");
    FakeServer server(
        path_, [](int fd) { Put(fd, h2::Headers(1, ResponseHeaders())); }, acks);
    ChannelOptions o;
    o.keepaliveTime = 100ms;
    o.keepaliveTimeout = 200ms;
    // Without this the floor would raise the 100 ms above to the default spacing, and no ping
    // would go out within the call's 1.5 s.
    o.minKeepaliveTime = 0ms;
    auto ch = Channel::Create("unix:" + path_, o);
    Answer r = Call(*ch, "/t/Echo", {"x"}, 1500ms);
    if (acks) {
      // Answered pings keep the connection alive, so the call runs to its own deadline: a silent
      // server is not a dead one.
      EXPECT_EQ(r.status.error_code(), StatusCode::DEADLINE_EXCEEDED) << r.status.error_message();
      // Two pings after the server's HEADERS, then none while it sends no
      // more: a third would be a server's third ping strike.
      EXPECT_EQ(server.pings(), 2);
    } else {
      EXPECT_EQ(r.status.error_code(), StatusCode::UNAVAILABLE);
      EXPECT_EQ(r.status.error_message(), "keepalive ping not answered within 200 ms");
      // The first ping goes out after about 100 ms and its 200 ms pass before the call's deadline,
      // so the connection is dropped while that ping is still the only one sent.
      EXPECT_EQ(server.pings(), 1);
    }
  }
}

// The whole answer is on stream 1, so it suits only the first call on a connection. Tests that use
// it make a new connection per call.
std::string OkAnswer(std::string_view message) {
  return h2::Headers(1, ResponseHeaders()) + h2::Data(1, h2::GrpcMessage(message), false) +
         h2::Headers(1, h2::Literal("grpc-status", "0"), h2::kEndHeaders | h2::kEndStream);
}

// A grpc-status the server gives is the call's status whatever the HTTP
// status or content-type around it; an HTTP status alone is mapped; an
// informational answer is passed over.
TEST_F(RpcClient, TheServersGrpcStatusStandsOverItsHttpAnswer) {
  // The final trailers, shared by the case in which the answer comes after an informational one.
  const std::string end = h2::Literal("grpc-status", "0");
  struct Case {
    std::string name;
    std::string frames;
    StatusCode code;
    std::string message;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"503 with grpc-status 14, trailers only",
       h2::Headers(1,
                   h2::Literal(":status", "503") + h2::Literal("content-type", "text/plain") +
                       h2::Literal("grpc-status", "14") + h2::Literal("grpc-message", "overloaded%20now"),
                   h2::kEndHeaders | h2::kEndStream),
       StatusCode::UNAVAILABLE,
       "overloaded now",
       {}},
      {"503 with grpc-status 14, a body following",
       h2::Headers(
           1, h2::Literal(":status", "503") + h2::Literal("grpc-status", "14") + h2::Literal("grpc-message", "drain")) +
           h2::Data(1, "<html>", true),
       StatusCode::UNAVAILABLE,
       "drain",
       {}},
      {"200 of HTML with grpc-status 7",
       h2::Headers(1,
                   h2::Indexed(8) + h2::Literal("content-type", "text/html") + h2::Literal("grpc-status", "7") +
                       h2::Literal("grpc-message", "no"),
                   h2::kEndHeaders | h2::kEndStream),
       StatusCode::PERMISSION_DENIED,
       "no",
       {}},
      {"503 alone",
       h2::Headers(1, h2::Literal(":status", "503"), h2::kEndHeaders | h2::kEndStream),
       StatusCode::UNAVAILABLE,
       "unexpected HTTP status code 503",
       {}},
      {"100, then the answer",
       h2::Headers(1, h2::Literal(":status", "100") + h2::Literal("x-early", "1")) + h2::Headers(1, ResponseHeaders()) +
           h2::Data(1, h2::GrpcMessage("hi"), false) + h2::Headers(1, end, h2::kEndHeaders | h2::kEndStream),
       StatusCode::OK,
       "",
       {"hi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(path_, [&](int fd) { Put(fd, c.frames); });
    auto ch = Channel::Create("unix:" + path_, {});
    ClientContext ctx;
    Answer r = Call(*ch, "/t/Echo", {"x"}, 5s, &ctx);
    EXPECT_EQ(r.status.error_code(), c.code) << r.status.error_message();
    // Compared whole and not by a part: the server's own text has to stand alone, with nothing
    // added about the HTTP status.
    EXPECT_EQ(r.status.error_message(), c.message);
    EXPECT_EQ(r.messages, c.messages);
    // The informational header block is dropped with its fields, so nothing of it may be mixed
    // into the metadata of the real answer.
    EXPECT_EQ(ctx.GetServerTrailingMetadata().count("x-early"), 0u);
  }
}

TEST_F(RpcClient, SendsItsUserAgent) {
  GrpcPeer peer(path_);
  // The first value is what the options give, the second what must be sent: the client's own name
  // alone, or the given one in front of it.
  for (const auto& [given, sent] : std::vector<std::pair<std::string, std::string>>{
           {"", "kelm-rpc"}, {"kelmarc/1.2.3", "kelmarc/1.2.3 kelm-rpc"}}) {
    ChannelOptions o;
    o.userAgent = given;
    auto ch = Channel::Create("unix:" + path_, o);
    ASSERT_TRUE(Call(*ch, "/t/Echo", {"x"}).status.ok());
    std::lock_guard l(peer.log.mu);
    ASSERT_EQ(peer.log.metadata.count("user-agent"), 1u);
    // gRPC's server may add its own after it.
    EXPECT_TRUE(peer.log.metadata.find("user-agent")->second.starts_with(sent))
        << peer.log.metadata.find("user-agent")->second;
  }
}

// A call the server provably did not process is tried once more on a new
// connection, its request sent whole again; a call the server may have
// processed, or one whose answer began, is not.
TEST_F(RpcClient, CallsTheServerNeverProcessedAreTriedOnceMore) {
  struct Case {
    std::string name;
    std::function<void(int)> first;  // what the first connection does with the call
    int connections;                 // the connections the call took
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {"GOAWAY below the call's stream",
       [](int fd) { Put(fd, h2::Frame(h2::kGoaway, 0, 0, std::string("\0\0\0\0\0\0\0\0", 8) + "restarting")); }, 2,
       StatusCode::OK},
      {"stream refused", [](int fd) { Put(fd, h2::RstStream(1, h2::kRefusedStream)); }, 2, StatusCode::OK},
      {"refused after its headers came",
       [](int fd) { Put(fd, h2::Headers(1, ResponseHeaders()) + h2::RstStream(1, h2::kRefusedStream)); }, 1,
       StatusCode::UNAVAILABLE},
      {"GOAWAY naming the call's stream, then the connection closed",
       [](int fd) {
         // The last-stream-id is 1, the call's own stream, so the server may have processed it.
         // Sending it again could run it twice, and the call fails with the connection instead.
         Put(fd, h2::Frame(h2::kGoaway, 0, 0, std::string("\0\0\0\1\0\0\0\0", 8)));
         ::shutdown(fd, SHUT_RDWR);
       },
       1, StatusCode::UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(path_, [&](int fd, int i) {
      // Only the first connection misbehaves. A second one, if the client makes it, answers in
      // full, so the number of connections and the status together show whether the call was tried
      // again.
      if (i == 0) {
        c.first(fd);
      } else {
        Put(fd, OkAnswer("again"));
      }
    });
    auto ch = Channel::Create("unix:" + path_, {});
    // A client stream: both messages go again.
    Answer r = Call(*ch, "/t/Sum", {"one", "two"}, 5s);
    EXPECT_EQ(r.status.error_code(), c.code) << r.status.error_message();
    EXPECT_EQ(server.connections(), c.connections);
    if (c.code == StatusCode::OK) {
      EXPECT_EQ(r.messages, std::vector<std::string>{"again"});
      // Closing the channel closes its connection, which makes the server store what it read
      // there.
      ch.reset();
      ASSERT_TRUE(WaitFor([&] { return !server.body(1).empty(); }));
      // Both messages have to be on the second connection, whole and in order, although they were
      // first written for the first one.
      EXPECT_EQ(server.body(1), h2::GrpcMessage("one") + h2::GrpcMessage("two"));
    }
  }
}

// Unary calls through the async path, a server refusing the first stream
// of every other connection and closing the others after one answer: each
// call is answered on its own second connection.
TEST_F(RpcClient, AsyncCallsAreTriedOnceMoreToo) {
  FakeServer server(path_, [](int fd, int i) {
    // Connections 0, 2 and 4 refuse their call and 1, 3 and 5 answer it.
    if (i % 2 == 0) {
      Put(fd, h2::RstStream(1, h2::kRefusedStream));
      return;
    }
    // The GOAWAY names stream 1 as processed, so the answer just sent stands. The connection takes
    // no further calls, and the next one has to dial.
    Put(fd, OkAnswer("fine") + h2::Frame(h2::kGoaway, 0, 0, std::string("\0\0\0\1\0\0\0\0", 8)));
    ::shutdown(fd, SHUT_RDWR);
  });
  auto ch = Channel::Create("unix:" + path_, {});
  for (int i = 0; i < 3; ++i) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Status> done;
    std::string answer;
    // Lives in the loop's body beyond the wait below, so the context outlasts the call, and so do
    // the variables the callback writes to.
    ClientContext ctx;
    WithDeadline(&ctx, 5s);
    ch->StartUnary(&ctx, "/t/Echo", "x", [&](Status st, std::string a) {
      std::lock_guard l(m);
      done = st;
      answer = a;
      cv.notify_all();
    });
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return done.has_value(); }));
    EXPECT_TRUE(done->ok()) << done->error_message();
    // Without its five-byte prefix, the framed message is just "fine": the callback gets the
    // content, not the framing.
    EXPECT_EQ(answer, h2::GrpcMessage("fine").substr(5));
  }
  // Three calls with two connections each. More would mean that a call was tried a third time or
  // that an answered one was sent again.
  EXPECT_EQ(server.connections(), 6);
}

// A cancel or a passed deadline ends a call on its second attempt, which
// the server never answers; the cancel reaches the stream there.
TEST_F(RpcClient, ACancelAndADeadlineReachTheCallsSecondAttempt) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    FakeServer server(path_, [](int fd, int i) {
      // The second connection gets no reply at all, so the call can end only by what the client
      // does itself.
      if (i == 0) Put(fd, h2::RstStream(1, h2::kRefusedStream));
    });
    ChannelOptions o;
    auto ch = Channel::Create("unix:" + path_, o);
    ClientContext ctx;
    std::jthread canceller;
    // The refusal comes at once, so after 300 ms the call is on its second attempt. The cancel has
    // to reach it there and not on the stream it started with.
    if (cancel) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(300ms);
        ctx.TryCancel();
      });
    }
    // With the cancel the deadline is far away, and without it 500 ms is the call's whole time,
    // both attempts included.
    Answer r = Call(*ch, "/t/Echo", {"x"}, cancel ? 20s : 500ms, &ctx);
    EXPECT_EQ(r.status.error_code(), cancel ? StatusCode::CANCELLED : StatusCode::DEADLINE_EXCEEDED)
        << r.status.error_message();
    EXPECT_EQ(server.connections(), 2);
  }
}

// The keepalive time is never below its floor, and doubles for the
// channel's later connections each time a server closed one for pinging too
// often; any other GOAWAY leaves it.
TEST_F(RpcClient, KeepaliveBacksOffOnTooManyPings) {
  struct Case {
    // `time` is what the options ask for and `floor` the least allowed. In the first case 1 s is
    // raised to 10 s, and four doublings give 160 s; 300 ms without a floor becomes 4,800 ms. Zero
    // means no pings and stays zero.
    std::chrono::milliseconds time, floor;
    std::string goawayText;
    uint32_t goawayCode;
    std::chrono::milliseconds first, after;  // before any GOAWAY, after four
  };
  const Case cases[] = {
      {1s, 10s, "too_many_pings", h2::kEnhanceYourCalm, 10s, 160s},
      {300ms, 0ms, "too_many_pings", h2::kEnhanceYourCalm, 300ms, 4800ms},
      {300ms, 0ms, "too_many_pings", h2::kNoError, 300ms, 300ms},
      {300ms, 0ms, "calm down", h2::kEnhanceYourCalm, 300ms, 300ms},
      {0ms, 10s, "too_many_pings", h2::kEnhanceYourCalm, 0ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time.count());
    SCOPED_TRACE(c.goawayText);
    // The last-stream-id is 0, so the server claims to have processed nothing, and each call gets
    // its second attempt on another connection.
    std::string payload("\0\0\0\0", 4);
    // The error code in big-endian order, four bytes, as a GOAWAY frame carries it. The debug text
    // follows directly behind it.
    payload += {static_cast<char>(c.goawayCode >> 24), static_cast<char>(c.goawayCode >> 16),
                static_cast<char>(c.goawayCode >> 8), static_cast<char>(c.goawayCode)};
    FakeServer server(path_, [&](int fd, int) { Put(fd, h2::Frame(h2::kGoaway, 0, 0, payload + c.goawayText)); });
    std::mutex m;
    std::vector<std::chrono::milliseconds> told;
    ChannelOptions o;
    o.keepaliveTime = c.time;
    o.minKeepaliveTime = c.floor;
    o.keepaliveWithoutCalls = true;
    // Called on the connections' threads, so the list is kept under the mutex. Both are declared
    // before the channel and outlive it.
    o.onKeepaliveBackoff = [&](std::chrono::milliseconds t) {
      std::lock_guard l(m);
      told.push_back(t);
    };
    auto ch = Channel::Create("unix:" + path_, o);
    EXPECT_EQ(ch->KeepaliveTime(), c.first);
    for (int i = 0; i < 2; ++i) {
      // Refused, then its one more attempt refused too.
      Answer r = Call(*ch, "/t/Echo", {"x"}, 5s);
      EXPECT_EQ(r.status.error_code(), StatusCode::UNAVAILABLE) << r.status.error_message();
    }
    // Two calls with two attempts each make four connections, each of which ends with the case's
    // GOAWAY.
    ASSERT_TRUE(WaitFor([&] { return server.connections() >= 4; }));
    // A call may end before its connection's thread has raised the time, so the value is waited
    // for and not read once.
    ASSERT_TRUE(WaitFor([&] { return ch->KeepaliveTime() == c.after; })) << ch->KeepaliveTime().count();
    // Each connection's thread tells its own, in any order.
    auto longest = [&] {
      std::lock_guard l(m);
      // Backing off only ever raises the time, so the largest value told is the final one,
      // whatever the order in which the callbacks ran.
      return told.empty() ? 0ms : *std::max_element(told.begin(), told.end());
    };
    // Where the time must not change, the expected 0 ms means that the callback told of no new
    // value.
    EXPECT_TRUE(WaitFor([&] { return longest() == (c.after != c.first ? c.after : 0ms); })) << longest().count();
  }
}

}  // namespace
}  // namespace corelib::rpc
