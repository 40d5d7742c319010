#include "client/cli/handler/handler.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>

#include "client/cli/handler/probe.h"
#include "client/proto/cli.grpc.pb.h"

#include "tests/lib/testlib.h"

namespace client::cli::handler {
namespace {

using namespace std::chrono_literals;

TEST(FailureMapping, StatusToUserText) {
  struct Case {
    corelib::rpc::StatusCode code;
    std::string message;
    std::string unary;   // what a unary call or the opening of a stream fails with
    std::string stream;  // what a running feedback stream ends with
  };
  const Case cases[] = {
      {corelib::rpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses", kTextNotRunning, kTextNotRunning},
      {corelib::rpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded", kTextNoResponse, kTextNoResponse},
      {corelib::rpc::StatusCode::CANCELLED, "Cancelled", kTextNoResponse, kTextNoResponse},
      {corelib::rpc::StatusCode::INTERNAL, "network unreachable", kTextManagerUnreachable, kTextManagerUnreachable},
      {corelib::rpc::StatusCode::INTERNAL, "network unreachable!", "network unreachable!", "network unreachable!"},
      {corelib::rpc::StatusCode::UNAUTHENTICATED, "MFA verification required", kTextMfaLogout,
       "MFA verification required"},
      {corelib::rpc::StatusCode::UNAUTHENTICATED, "token has expired", "token has expired", "token has expired"},
      {corelib::rpc::StatusCode::UNKNOWN, "not logged in yet", "not logged in yet", "not logged in yet"},
      {corelib::rpc::StatusCode::PERMISSION_DENIED, "no access", "no access", "no access"},
  };
  for (const auto& c : cases) {
    corelib::rpc::Status st(c.code, c.message);
    EXPECT_EQ(interceptError(st).Message(), c.unary) << c.message;
    EXPECT_EQ(processGrpcError(st).Message(), c.stream) << c.message;
    // A mapped error carries no status: it maps to itself.
    EXPECT_FALSE(corelib::StatusCode(interceptError(st)).has_value());
  }
}

// A Unix listener of the test's own, to stand for the daemon's socket.
class Listener {
 public:
  Listener(const std::string& path, int backlog) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sun_family = AF_UNIX;
    std::strncpy(addr_.sun_path, path.c_str(), sizeof(addr_.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_)), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~Listener() { ::close(fd_); }
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // -1 when none came within `wait`.
  int Accept(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 ? Accept() : -1;
  }
  // A connection that waits in the backlog, never sending.
  int Queue() {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_)) != 0) {
      ::close(c);
      return -1;
    }
    return c;
  }

 private:
  int fd_ = -1;
  sockaddr_un addr_{};
};

std::string Frame(uint8_t type, const std::string& payload) {
  const size_t n = payload.size();
  std::string f = {static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8),
                   static_cast<char>(n),
                   static_cast<char>(type),
                   0,
                   0,
                   0,
                   0,
                   0};
  return f + payload;
}

TEST(ProbeDaemon, TellsARefusalFromAnAbsentAndAServingDaemon) {
  testlib::TempDir dir;
  const std::string text = "too many open control connections of this user (at most 64)";
  const std::string goaway = Frame(7, std::string("\0\0\0\0\0\0\0\x0b", 8) + text);
  const std::string settings = Frame(4, "");
  EXPECT_EQ(ProbeDaemon(dir / "none.sock", 1s).kind, Probe::kAbsent);
  struct Case {
    std::string reply;
    Probe::Kind kind;
    std::string refusal;
  } cases[] = {
      {goaway, Probe::kRefused, text},
      {Frame(7, std::string("\0\0\0\0\0\0\0\x0b", 8)), Probe::kRefused,
       "the daemon refused the connection (ENHANCE_YOUR_CALM)"},
      {settings, Probe::kServed, ""},
      {"", Probe::kAbsent, ""},                    // closed without a word
      {goaway.substr(0, 20), Probe::kAbsent, ""},  // cut short
      {Frame(0, "data"), Probe::kAbsent, ""},      // not a daemon's first frame
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string path = dir / fmt::format("s{}.sock", n++);
    Listener l(path, 4);
    std::thread daemon([&] {
      const int fd = l.Accept();
      ::send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      if (c.kind == Probe::kServed) std::this_thread::sleep_for(200ms);
      ::close(fd);
    });
    Probe p = ProbeDaemon(path, 2s);
    daemon.join();
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.refusal, c.refusal);
    if (p.kind == Probe::kServed) {
      // What the probe read goes on to the channel.
      EXPECT_EQ(p.received, c.reply);
      p.fd.reset();
    }
  }
}

// A full backlog makes the probe wait for the accept, not fail; when the
// daemon does not come round within the wait it counts as absent.
TEST(ProbeDaemon, WaitsForRoomInTheBacklog) {
  testlib::TempDir dir;
  const std::string path = dir / "busy.sock";
  Listener l(path, 0);
  int filler = l.Queue();
  ASSERT_GE(filler, 0);
  ASSERT_LT(l.Queue(), 0) << "the backlog is not full";
  EXPECT_EQ(ProbeDaemon(path, 200ms).kind, Probe::kAbsent);
  std::thread daemon([&] {
    std::this_thread::sleep_for(300ms);
    ::close(l.Accept());
    const int fd = l.Accept();
    const std::string settings = Frame(4, "");
    ::send(fd, settings.data(), settings.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);
    ::close(fd);
  });
  Probe p = ProbeDaemon(path, 5s);
  daemon.join();
  EXPECT_EQ(p.kind, Probe::kServed);
  p.fd.reset();
  ::close(filler);
}

TEST(Paths, AbsoluteAndClean) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string wd = cwd;
  EXPECT_EQ(Abs("").value(), wd);
  EXPECT_EQ(Abs("a.txt").value(), wd + "/a.txt");
  EXPECT_EQ(Abs("./x/../y//z/").value(), wd + "/y/z");
  EXPECT_EQ(Abs("/tmp/./a/../b").value(), "/tmp/b");
  EXPECT_EQ(Abs("/../..").value(), "/");
}

// A stand-in daemon for what a real one cannot be made to do on demand: a
// handler slower than the deadline, a stream that falls silent, a stream
// cancelled by its reader.
class FakeDaemon final : public client::cli::CLI::Service {
 public:
  std::atomic<int> infoDelayMs{0};
  std::atomic<bool> streamCancelled{false};
  // Set before the calls: the failures Info and GetFileConfig answer with.
  grpc::Status infoStatus = grpc::Status::OK;
  grpc::Status fileConfigStatus = grpc::Status::OK;
  // Pauses before each progress message, then the final status.
  std::vector<int> pausesMs;
  grpc::Status finalStatus = grpc::Status::OK;

  grpc::Status Info(grpc::ServerContext* ctx, const Empty*, InfoRes* res) override {
    if (!sleepFor(ctx, infoDelayMs)) return grpc::Status::CANCELLED;
    if (!infoStatus.ok()) return infoStatus;
    res->set_version("fake");
    return grpc::Status::OK;
  }

  grpc::Status GetFileConfig(grpc::ServerContext*, const Empty*, File::Config* res) override {
    if (!fileConfigStatus.ok()) return fileConfigStatus;
    res->set_max_file_size(7 << 20);
    return grpc::Status::OK;
  }

  grpc::Status SubmitFeedback(grpc::ServerContext* ctx, const Feedback::SubmitReq* req,
                              grpc::ServerWriter<Feedback::Progress>* w) override {
    for (size_t i = 0; i < pausesMs.size(); ++i) {
      if (!sleepFor(ctx, pausesMs[i])) {
        streamCancelled = true;
        return grpc::Status::CANCELLED;
      }
      Feedback::Progress p;
      p.set_current(static_cast<int64_t>(i));
      p.set_message(req->content());
      if (!w->Write(p)) {
        streamCancelled = ctx->IsCancelled();
        return grpc::Status::CANCELLED;
      }
    }
    return finalStatus;
  }

 private:
  static bool sleepFor(grpc::ServerContext* ctx, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->IsCancelled()) return false;
      std::this_thread::sleep_for(5ms);
    }
    return !ctx->IsCancelled();
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ / "kelmarc.sock";
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    b.RegisterService(&daemon_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  std::unique_ptr<Handler> handler(std::chrono::milliseconds unary = 30s, std::chrono::milliseconds idle = 60s) {
    Options o;
    o.socketPath = socket_;
    o.unaryTimeout = unary;
    o.feedbackIdleTimeout = idle;
    return std::move(Handler::Init(o).value());
  }

  // Drains a stream: the progress numbers received, then the outcome text
  // ("ok" on success).
  static std::string drain(FeedbackStream& s) {
    std::string got;
    while (auto p = s.Next()) got += std::to_string(p->current()) + p->message() + " ";
    auto r = s.Outcome();
    return got + (r.has_value() ? "ok" : r.error().Message());
  }

  testlib::TempDir dir_;
  std::string socket_;
  FakeDaemon daemon_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(HandlerTest, UnaryCallsAndTheirDeadline) {
  auto h = handler(400ms);
  EXPECT_EQ(h->FetchInfo().value().version(), "fake");
  daemon_.infoDelayMs = 1500;
  auto start = std::chrono::steady_clock::now();
  auto r = h->FetchInfo();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), kTextNoResponse);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  // A method the daemon does not serve keeps the transport's text.
  auto stats = h->FetchStats();
  ASSERT_FALSE(stats.has_value());
  EXPECT_NE(stats.error().Message(), kTextNoResponse);
}

// The state and the file limits asked together: each answer and each
// failure as the two calls would give them one after the other, the
// state's failure first.
TEST_F(HandlerTest, InfoAndFileConfigTogether) {
  const grpc::Status notLoggedIn(grpc::StatusCode::UNKNOWN, "not logged in yet");
  const grpc::Status unreachable(grpc::StatusCode::INTERNAL, "network unreachable");
  struct Case {
    const char* name;
    grpc::Status info, fileConfig;
    std::string wantInfo, wantFileConfig;  // "ok" or the failure's text
  };
  const Case cases[] = {
      {"both answered", grpc::Status::OK, grpc::Status::OK, "ok", "ok"},
      {"the limits fail", grpc::Status::OK, unreachable, "ok", kTextManagerUnreachable},
      {"the state fails", notLoggedIn, grpc::Status::OK, "not logged in yet", ""},
      {"both fail", notLoggedIn, unreachable, "not logged in yet", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.infoStatus = c.info;
    daemon_.fileConfigStatus = c.fileConfig;
    auto both = handler()->FetchInfoAndFileConfig();
    EXPECT_EQ(both.info.has_value() ? "ok" : both.info.error().Message(), c.wantInfo);
    if (!both.info.has_value()) continue;
    EXPECT_EQ(both.info->version(), "fake");
    EXPECT_EQ(both.fileConfig.has_value() ? "ok" : both.fileConfig.error().Message(), c.wantFileConfig);
    if (both.fileConfig.has_value()) {
      EXPECT_EQ(both.fileConfig->max_file_size(), 7 << 20);
    }
  }

  Options o;
  o.socketPath = dir_ / "absent.sock";
  auto absent = std::move(Handler::Init(o).value())->FetchInfoAndFileConfig();
  ASSERT_FALSE(absent.info.has_value());
  EXPECT_EQ(absent.info.error().Message(), kTextNotRunning);

  // A backlog kept full: neither call gets through the channel's own
  // connect, and both are answered on the connection that found room.
  daemon_.infoStatus = daemon_.fileConfigStatus = grpc::Status::OK;
  const std::string busy = dir_ / "busy.sock";
  Listener full(busy, 0);
  const int filler = full.Queue();
  ASSERT_GE(filler, 0);
  grpc::ServerBuilder b;
  b.RegisterService(&daemon_);
  auto fdServer = b.BuildAndStart();
  std::thread accepting([&] {
    std::this_thread::sleep_for(300ms);
    ::close(full.Accept());
    const int fd = full.Accept();
    if (fd >= 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
      grpc::AddInsecureChannelFromFd(fdServer.get(), fd);
    }
  });
  o.socketPath = busy;
  auto h = std::move(Handler::Init(o).value());
  auto got = h->FetchInfoAndFileConfig();
  accepting.join();
  ASSERT_TRUE(got.info.has_value()) << got.info.error().Message();
  ASSERT_TRUE(got.fileConfig.has_value()) << got.fileConfig.error().Message();
  EXPECT_EQ(got.fileConfig->max_file_size(), 7 << 20);
  ::close(filler);
  h.reset();
  fdServer->Shutdown(std::chrono::system_clock::now() + 1s);
}

TEST_F(HandlerTest, NoDaemonListening) {
  Options o;
  o.socketPath = dir_ / "absent.sock";
  auto h = std::move(Handler::Init(o).value());
  auto r = h->FetchInfo();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), kTextNotRunning);
  auto s = h->SubmitFeedback(Feedback::SubmitReq());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(drain(**s), kTextNotRunning);
}

// A daemon whose backlog another user keeps full: the call waits for room
// and is answered on the connection that found it. One that refuses the
// connection: the call fails with the bound it names.
TEST_F(HandlerTest, BusyAndRefusingDaemons) {
  const std::string busy = dir_ / "busy.sock";
  Listener full(busy, 0);
  const int filler = full.Queue();
  ASSERT_GE(filler, 0);
  grpc::ServerBuilder b;
  b.RegisterService(&daemon_);
  auto fdServer = b.BuildAndStart();
  std::thread accepting([&] {
    std::this_thread::sleep_for(300ms);
    ::close(full.Accept());
    const int fd = full.Accept();
    // gRPC takes a descriptor that does not block.
    if (fd >= 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
      grpc::AddInsecureChannelFromFd(fdServer.get(), fd);
    }
  });
  Options o;
  o.socketPath = busy;
  auto h = std::move(Handler::Init(o).value());
  auto r = h->FetchInfo();
  accepting.join();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->version(), "fake");
  EXPECT_EQ(h->FetchInfo().value().version(), "fake");
  ::close(filler);

  const std::string refusing = dir_ / "refusing.sock";
  const std::string text = "too many open control connections of this user (at most 64)";
  const std::string goaway = Frame(7, std::string("\0\0\0\0\0\0\0\x0b", 8) + text);
  Listener l(refusing, 4);
  std::atomic<bool> done{false};
  std::thread refuse([&] {
    while (!done) {
      const int fd = l.Accept(100ms);
      if (fd < 0) continue;
      ::send(fd, goaway.data(), goaway.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  o.socketPath = refusing;
  auto refused = std::move(Handler::Init(o).value())->FetchInfo();
  done = true;
  refuse.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), text);
  h.reset();
  fdServer->Shutdown(std::chrono::system_clock::now() + 1s);
}

TEST_F(HandlerTest, FeedbackStreamDeliversInOrderAndOutlivesShortPauses) {
  // Four pauses below the idle limit add up to well above it.
  daemon_.pausesMs = {0, 250, 250, 250, 250};
  auto h = handler(30s, 400ms);
  Feedback::SubmitReq req;
  req.set_content("x");
  auto s = h->SubmitFeedback(req);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(drain(**s), "0x 1x 2x 3x 4x ok");
}

TEST_F(HandlerTest, SilentFeedbackStreamIsCancelled) {
  daemon_.pausesMs = {0, 5000};
  auto h = handler(30s, 300ms);
  auto s = h->SubmitFeedback(Feedback::SubmitReq());
  ASSERT_TRUE(s.has_value());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(drain(**s), "0 " + std::string(kTextStoppedResponding));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (int i = 0; i < 200 && !daemon_.streamCancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(daemon_.streamCancelled);
}

TEST_F(HandlerTest, FeedbackFailureTexts) {
  auto h = handler();
  daemon_.finalStatus = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "MFA verification required");
  // Before any progress the stream failed to open: the multi-factor text.
  daemon_.pausesMs = {};
  EXPECT_EQ(drain(**h->SubmitFeedback(Feedback::SubmitReq())), kTextMfaLogout);
  // Inside a running stream the daemon's own text stays.
  daemon_.pausesMs = {0};
  EXPECT_EQ(drain(**h->SubmitFeedback(Feedback::SubmitReq())), "0 MFA verification required");
  daemon_.finalStatus = grpc::Status(grpc::StatusCode::INTERNAL, "network unreachable");
  EXPECT_EQ(drain(**h->SubmitFeedback(Feedback::SubmitReq())), "0 " + std::string(kTextManagerUnreachable));
}

TEST_F(HandlerTest, AbandonedStreamEndsTheCall) {
  daemon_.pausesMs = {0, 0, 5000};
  auto h = handler();
  {
    auto s = std::move(h->SubmitFeedback(Feedback::SubmitReq()).value());
    ASSERT_TRUE(s->Next().has_value());
  }
  for (int i = 0; i < 200 && !daemon_.streamCancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(daemon_.streamCancelled);
}

}  // namespace
}  // namespace client::cli::handler
