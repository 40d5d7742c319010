// The server against gRPC C++'s client (an implementation it shares no code
// with) and against raw HTTP/2 frames that no well-behaved client sends.
#include "corelib/rpc/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "corelib/rpc/client.h"
#include "tests/lib/h2_frames.h"

namespace corelib::rpc {
namespace {

using namespace std::chrono_literals;

// Echo answers its request; Stream sends the request's length in messages
// of "m"; Fail ends NOT_FOUND with a text that needs escaping; Stall waits
// for its stop; any other path is refused UNIMPLEMENTED at its headers,
// "/t/Refuse" RESOURCE_EXHAUSTED.
class TestHandler : public Handler {
 public:
  ~TestHandler() override {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.request_stop();
  }
  std::optional<Status> Open(const CallPtr& call) override {
    static const std::set<std::string> known = {"/t/Echo", "/t/Stream", "/t/Fail", "/t/Stall", "/t/Big"};
    if (call->method() == "/t/Refuse") return Status(StatusCode::RESOURCE_EXHAUSTED, "full");
    if (!known.contains(call->method())) return Status(StatusCode::UNIMPLEMENTED, "");
    return std::nullopt;
  }
  void Request(const CallPtr& call, std::string message) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, call, message = std::move(message)](std::stop_token) {
      if (call->method() == "/t/Echo") {
        call->Send(message);
        call->Finish(Status::OK);
      } else if (call->method() == "/t/Big") {
        call->Send(std::string(8 << 20, 'b'));
        call->Finish(Status::OK);
      } else if (call->method() == "/t/Stream") {
        for (size_t i = 0; i < message.size(); ++i) call->Send("m");
        call->Finish(Status::OK);
      } else if (call->method() == "/t/Fail") {
        call->Finish(Status(StatusCode::NOT_FOUND, "no such thing: 100% gone\nreally"));
      } else {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait_for(l, call->stop(), 60s, [] { return false; });
        stopped_.fetch_add(call->stop().stop_requested() ? 1 : 0);
        call->Finish(Status::OK);
      }
    });
  }
  std::atomic<int> stopped_{0};

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

class RpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rpc-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s.sock").string();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Start(ServerOptions o = {}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(fd, 128), 0);
    auto s = Server::Start(
        fd,
        [this](int) {
          accepted_.fetch_add(1);
          return Admitted{false, budget_, nullptr, refusal_};
        },
        &handler_, o);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  grpc::Status Unary(const std::string& method, const std::string& req, std::string* resp,
                     std::chrono::milliseconds deadline = 10s, grpc::ClientContext* ctx = nullptr) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    auto ch = grpc::CreateCustomChannel("unix:" + path_, grpc::InsecureChannelCredentials(), args);
    grpc::GenericStub stub(ch);
    grpc::ClientContext own;
    if (ctx == nullptr) ctx = &own;
    ctx->set_deadline(std::chrono::system_clock::now() + deadline);
    grpc::Slice s(req);
    grpc::ByteBuffer in(&s, 1), out;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    stub.UnaryCall(ctx, method, grpc::StubOptions(), &in, &out, [&](grpc::Status st) {
      std::lock_guard l(m);
      status = st;
      done = true;
      cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
    if (status.ok() && resp != nullptr) {
      std::vector<grpc::Slice> slices;
      (void)out.Dump(&slices);
      resp->clear();
      for (auto& sl : slices) resp->append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    }
    return status;
  }

  // A raw connection to the server.
  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }

  bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  std::filesystem::path dir_;
  std::string path_;
  TestHandler handler_;
  std::shared_ptr<Budget> budget_ = std::make_shared<Budget>(16 << 20);
  std::string refusal_;
  std::atomic<int> accepted_{0};
  std::unique_ptr<Server> server_;
};

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  f += char(payload.size() >> 16);
  f += char(payload.size() >> 8);
  f += char(payload.size());
  f += char(type);
  f += char(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += char(stream >> shift);
  return f + payload;
}
std::string Literal(const std::string& n, const std::string& v) {
  std::string b(1, '\0');
  b += char(n.size());
  b += n;
  if (v.size() < 127) {
    b += char(v.size());
  } else {
    b += char(127);
    size_t rest = v.size() - 127;
    while (rest >= 128) {
      b += char(0x80 | (rest & 0x7f));
      rest >>= 7;
    }
    b += char(rest);
  }
  return b + v;
}
std::string RequestHeaders(const std::string& path) {
  return Literal(":method", "POST") + Literal(":scheme", "http") + Literal(":path", path) +
         Literal(":authority", "x") + Literal("content-type", "application/grpc") + Literal("te", "trailers");
}
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(4, 0, 0, "");

bool SendAll(int fd, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads frames until the peer closes or `limit` passes; (type, error code of
// a GOAWAY or RST_STREAM, stream) of each.
struct Seen {
  std::vector<std::tuple<int, uint32_t, uint32_t>> frames;
  bool closed = false;
  size_t Count(int type) const {
    size_t n = 0;
    for (auto& f : frames) n += std::get<0>(f) == type;
    return n;
  }
};
Seen ReadFrames(int fd, std::chrono::milliseconds limit) {
  Seen seen;
  std::string buf;
  const auto until = std::chrono::steady_clock::now() + limit;
  timeval tv{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  while (std::chrono::steady_clock::now() < until) {
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof(b), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      seen.closed = true;
      break;
    }
    if (n > 0) buf.append(b, static_cast<size_t>(n));
    while (buf.size() >= 9) {
      const size_t len = (uint8_t(buf[0]) << 16) | (uint8_t(buf[1]) << 8) | uint8_t(buf[2]);
      if (buf.size() < 9 + len) break;
      const int type = uint8_t(buf[3]);
      const uint32_t stream = ((uint8_t(buf[5]) & 0x7f) << 24) | (uint8_t(buf[6]) << 16) | (uint8_t(buf[7]) << 8) | uint8_t(buf[8]);
      uint32_t code = 0;
      auto word = [&](size_t at) {
        return (uint32_t(uint8_t(buf[at])) << 24) | (uint8_t(buf[at + 1]) << 16) | (uint8_t(buf[at + 2]) << 8) |
               uint8_t(buf[at + 3]);
      };
      if (type == 7 && len >= 8) code = word(13);
      if (type == 3 && len >= 4) code = word(9);
      seen.frames.emplace_back(type, code, stream);
      buf.erase(0, 9 + len);
    }
  }
  return seen;
}

namespace h2 = testlib::h2;

// A raw client: what the server sends, frame by frame, with its SETTINGS
// acknowledged and nothing else answered unless the test does.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawPeer() { ::close(fd_); }
  bool Send(const std::string& b) { return SendAll(fd_, b); }
  // The next frame within `limit`; nullopt when none came or the server closed.
  std::optional<h2::ReadFrame> Next(std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto f = reader_.Next()) {
        if (f->type == h2::kSettings && (f->flags & h2::kAck) == 0) Send(h2::SettingsAck());
        return f;
      }
      if (closed_ || std::chrono::steady_clock::now() >= until) return std::nullopt;
      char b[16384];
      const ssize_t n = ::recv(fd_, b, sizeof(b), 0);
      if (n > 0) {
        reader_.Feed(b, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
      }
    }
  }
  // The next frame of `type`, skipping others.
  std::optional<h2::ReadFrame> NextOf(uint8_t type, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto f = Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!f.has_value()) return std::nullopt;
      seen_.push_back(*f);
      if (f->type == type) return f;
    }
    return std::nullopt;
  }
  // Whether the server closes the connection within `limit`.
  bool Closes(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      if (auto f = Next(100ms)) seen_.push_back(*f);
    }
    return closed_;
  }
  const std::vector<h2::ReadFrame>& seen() const { return seen_; }

 private:
  int fd_;
  h2::FrameReader reader_;
  bool closed_ = false;
  std::vector<h2::ReadFrame> seen_;
};

uint32_t Word(const std::string& p, size_t at) {
  return (uint32_t(uint8_t(p[at])) << 24) | (uint8_t(p[at + 1]) << 16) | (uint8_t(p[at + 2]) << 8) | uint8_t(p[at + 3]);
}
uint32_t GoawayLast(const h2::ReadFrame& f) { return Word(f.payload, 0) & 0x7fffffff; }
uint32_t GoawayCode(const h2::ReadFrame& f) { return Word(f.payload, 4); }

// The fields of one header block the server sent (its first: the table
// starts empty).
std::map<std::string, std::string> DecodeFields(const std::string& block) {
  std::map<std::string, std::string> out;
  nghttp2_hd_inflater* inf = nullptr;
  if (nghttp2_hd_inflate_new(&inf) != 0) return out;
  const auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t n = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, 1);
    if (n < 0) break;
    in += n;
    left -= static_cast<size_t>(n);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      out[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
          std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
    if (n == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inf);
  return out;
}

// A whole unary call of `path` on `stream`; `extra` is more of its header
// block.
std::string UnaryRequest(uint32_t stream, std::string_view path, std::string_view extra = {}) {
  return h2::Headers(stream, h2::RequestHeaders(path, extra)) + h2::Data(stream, h2::GrpcMessage("hi"), true);
}

// The header fields of stream 1's answer (headers and trailers), read until
// its end, a reset ("rst" is set) or 5 s.
std::multimap<std::string, std::string> AnswerFields(int fd) {
  std::multimap<std::string, std::string> fields;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return fields;
  std::string buf;
  const auto until = std::chrono::steady_clock::now() + 5s;
  timeval tv{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    char b[65536];
    const ssize_t n = ::recv(fd, b, sizeof(b), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) buf.append(b, static_cast<size_t>(n));
    while (!ended && buf.size() >= 9) {
      const size_t len = (uint8_t(buf[0]) << 16) | (uint8_t(buf[1]) << 8) | uint8_t(buf[2]);
      if (buf.size() < 9 + len) break;
      const int type = uint8_t(buf[3]);
      const int flags = uint8_t(buf[4]);
      const bool one = uint8_t(buf[8]) == 1 && buf[5] == 0 && buf[6] == 0 && buf[7] == 0;
      if (one && type == 3) {
        fields.emplace("rst", "");
        ended = true;
      } else if (one && (type == 1 || type == 9)) {
        // The server sends neither padding nor priority.
        auto* in = reinterpret_cast<uint8_t*>(buf.data() + 9);
        size_t left = len;
        while (true) {
          nghttp2_nv nv;
          int out = 0;
          const bool final = (flags & 4) != 0;
          const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &out, in, left, final ? 1 : 0);
          if (used < 0) {
            ended = true;
            break;
          }
          in += used;
          left -= static_cast<size_t>(used);
          if ((out & NGHTTP2_HD_INFLATE_EMIT) != 0) {
            fields.emplace(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                           std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
          }
          if ((out & NGHTTP2_HD_INFLATE_FINAL) != 0) {
            nghttp2_hd_inflate_end_headers(inflater);
            break;
          }
          if ((out & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
        }
        if (type == 1 && (flags & 1) != 0) ended = true;
      }
      buf.erase(0, 9 + len);
    }
  }
  nghttp2_hd_inflate_del(inflater);
  return fields;
}

TEST_F(RpcServer, UnaryStreamsStatusesAndRefusalsReachAGrpcClient) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string out;
  ASSERT_TRUE(Unary("/t/Echo", "ping", &out).ok());
  EXPECT_EQ(out, "ping");
  ASSERT_TRUE(Unary("/t/Echo", "", &out).ok());
  EXPECT_EQ(out, "");
  const std::string large(3 << 20, 'q');
  ASSERT_TRUE(Unary("/t/Echo", large, &out).ok());
  EXPECT_EQ(out, large);
  ASSERT_TRUE(Unary("/t/Big", "", &out).ok());
  EXPECT_EQ(out.size(), size_t{8} << 20);

  struct Case {
    std::string method;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {"/t/Fail", grpc::StatusCode::NOT_FOUND, "no such thing: 100% gone\nreally"},
      {"/t/Refuse", grpc::StatusCode::RESOURCE_EXHAUSTED, "full"},
      {"/t/Nope", grpc::StatusCode::UNIMPLEMENTED, ""},
  };
  for (const Case& c : cases) {
    const grpc::Status st = Unary(c.method, "x", nullptr);
    EXPECT_EQ(st.error_code(), c.code) << c.method << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), c.text) << c.method;
  }

  // A server stream of 5 messages.
  grpc::GenericStub stub(grpc::CreateChannel("unix:" + path_, grpc::InsecureChannelCredentials()));
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  auto call = stub.PrepareCall(&ctx, "/t/Stream", &cq);
  void* tag;
  bool ok;
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
  grpc::Slice s(std::string(5, 'x'));
  grpc::ByteBuffer req(&s, 1);
  call->WriteLast(req, grpc::WriteOptions(), reinterpret_cast<void*>(2));
  ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
  int got = 0;
  for (;;) {
    grpc::ByteBuffer m;
    call->Read(&m, reinterpret_cast<void*>(3));
    ASSERT_TRUE(cq.Next(&tag, &ok));
    if (!ok) break;
    ++got;
  }
  grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(4));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got, 5);
}

// A deadline, a cancellation and the server's stop each fire the call's
// stop, so the work under it ends.
TEST_F(RpcServer, DeadlineCancelAndShutdownFireTheCallsStop) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Unary("/t/Stall", "", nullptr, 300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(WaitFor([&] { return handler_.stopped_ == 1; })) << "the deadline did not reach the call";

  grpc::ClientContext ctx;
  std::thread cancel([&] {
    std::this_thread::sleep_for(300ms);
    ctx.TryCancel();
  });
  EXPECT_EQ(Unary("/t/Stall", "", nullptr, 30s, &ctx).error_code(), grpc::StatusCode::CANCELLED);
  cancel.join();
  EXPECT_TRUE(WaitFor([&] { return handler_.stopped_ == 2; })) << "the cancellation did not reach the call";
  EXPECT_TRUE(WaitFor([&] { return server_->Calls() == 0; }));

  std::thread stalled([&] { (void)Unary("/t/Stall", "", nullptr, 60s); });
  ASSERT_TRUE(WaitFor([&] { return server_->Calls() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Shutdown(300ms)) << "a stalled call was reported as ended in the grace";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  stalled.join();
  EXPECT_TRUE(WaitFor([&] { return handler_.stopped_ == 3; })) << "the stop did not reach the call";
}

// The peer reads the bound in SETTINGS. Streams past it that it opened
// before acknowledging it are taken as calls up to twice the bound (the
// handler answers them as any call: a client could not have held them
// back) and refused REFUSED_STREAM past that, the connection kept; once it
// acknowledged the bound, a stream past it closes the connection.
TEST_F(RpcServer, StreamsPastTheBoundBeforeAndAfterTheSettingsAck) {
  ServerOptions o;
  o.maxConcurrentStreams = 4;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  {
    RawPeer p(Connect());
    // The preface, its SETTINGS not yet acknowledged, then 40 requestless
    // streams.
    std::string b = std::string(h2::kPreface) + h2::Settings();
    for (uint32_t id = 1; id < 80; id += 2) b += h2::Headers(id, h2::RequestHeaders("/t/Stall"));
    ASSERT_TRUE(p.Send(b));
    auto settings = p.NextOf(h2::kSettings);
    ASSERT_TRUE(settings.has_value());
    EXPECT_NE(settings->payload.find(std::string("\0\x03\0\0\0\x04", 6)), std::string::npos)
        << "the bound the peer reads";
    EXPECT_FALSE(p.Closes(1500ms));
    size_t refused = 0;
    for (const auto& f : p.seen()) refused += f.type == h2::kRstStream && Word(f.payload, 0) == h2::kRefusedStream;
    EXPECT_EQ(refused, 32u);
    EXPECT_EQ(server_->Calls(), 8u);
  }
  ASSERT_TRUE(WaitFor([&] { return server_->Calls() == 0; }));
  {
    RawPeer p(Connect());
    ASSERT_TRUE(p.Send(std::string(h2::kPreface) + h2::Settings()));
    // Its SETTINGS read and acknowledged.
    ASSERT_TRUE(p.NextOf(h2::kSettings).has_value());
    std::string b;
    for (uint32_t id = 1; id <= 9; id += 2) b += h2::Headers(id, h2::RequestHeaders("/t/Stall"));
    ASSERT_TRUE(p.Send(b));
    auto goaway = p.NextOf(h2::kGoaway);
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(GoawayCode(*goaway), h2::kProtocolError);
    EXPECT_TRUE(p.Closes(5s));
  }
}

// Each flood ends with its connection closed, the budget back where it was,
// and a well-behaved client served meanwhile and after.
TEST_F(RpcServer, FloodsCloseTheirConnectionAndGiveTheBudgetBack) {
  ServerOptions o;
  o.keepaliveTime = 500ms;
  o.keepaliveTimeout = 500ms;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  const std::string bigValue(4000, 'v');
  struct Flood {
    const char* name;
    std::function<std::string(int round)> chunk;  // what one round sends
    bool read;                                     // whether the flooder reads
  } floods[] = {
      {"ping flood, never reading", [](int) {
         std::string b;
         for (int i = 0; i < 200; ++i) b += Frame(6, 0, 0, std::string(8, 'p'));
         return b;
       }, false},
      {"rapid reset", [](int round) {
         std::string b;
         for (uint32_t i = 0; i < 50; ++i) {
           const uint32_t id = 1 + 2 * (round * 50 + i);
           b += Frame(1, 4, id, RequestHeaders("/t/Stall")) + Frame(3, 0, id, std::string("\0\0\0\x08", 4));
         }
         return b;
       }, true},
      {"continuation flood", [](int round) {
         std::string b;
         if (round == 0) b += Frame(1, 0, 1, RequestHeaders("/t/Stall"));
         for (int i = 0; i < 20; ++i) b += Frame(9, 0, 1, Literal("x-pad", std::string(1000, 'c')));
         return b;
       }, true},
      {"hpack bomb", [&bigValue](int round) {
         // One large table entry (literal with incremental indexing), then
         // header blocks of nothing but references to it.
         std::string b;
         const uint32_t id = 1 + 2 * round;
         std::string block = RequestHeaders("/t/Stall");
         std::string entry = "\x40";
         entry += char(5);
         entry += "x-big";
         entry += Literal("", bigValue).substr(2);
         block += entry;
         block += std::string(2000, char(0x80 | 62));
         b += Frame(1, 4, id, block);
         return b;
       }, true},
      {"unknown methods, never reading", [](int round) {
         std::string b;
         for (uint32_t i = 0; i < 50; ++i) b += Frame(1, 4, 1 + 2 * (round * 50 + i), RequestHeaders("/t/Nope"));
         return b;
       }, false},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    const size_t before = budget_->Used();
    int fd = Connect();
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ASSERT_TRUE(SendAll(fd, kPreface));
    size_t peak = 0;
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + 8s;
    for (int round = 0; std::chrono::steady_clock::now() < until && !closed; ++round) {
      const std::string c = f.chunk(round);
      if (::send(fd, c.data(), c.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) closed = true;
      if (f.read) {
        char b[65536];
        while (true) {
          ssize_t n = ::recv(fd, b, sizeof(b), MSG_DONTWAIT);
          if (n == 0) closed = true;
          if (n <= 0) break;
        }
      }
      peak = std::max(peak, budget_->Used());
      std::string out;
      if (round % 50 == 0) {
        EXPECT_TRUE(Unary("/t/Echo", "hi", &out).ok());
      }
    }
    EXPECT_TRUE(closed || WaitFor([&] { return server_->Connections() == 0; }, 15s)) << "the flood's connection stayed";
    ::close(fd);
    EXPECT_LT(peak, budget_->Limit() + (1u << 20)) << "the connection went past its budget";
    EXPECT_TRUE(WaitFor([&] { return budget_->Used() <= before; }, 15s)) << budget_->Used() << " bytes kept";
    std::string out;
    EXPECT_TRUE(Unary("/t/Echo", "after", &out).ok());
  }
}

// A request that is compressed or too large is refused with its status,
// one whose header block is past the bound is reset, before their bytes
// are kept.
TEST_F(RpcServer, RequestsRefusedAtTheirHeadersOrPrefix) {
  ServerOptions o;
  o.maxReceiveMessageBytes = 1000;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  std::string out;
  const grpc::Status big = Unary("/t/Echo", std::string(5000, 'x'), &out);
  EXPECT_EQ(big.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(big.error_message(), "received message larger than max (5000 vs. 1000)");
  {
    grpc::ChannelArguments args;
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    grpc::GenericStub stub(grpc::CreateCustomChannel("unix:" + path_, grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext ctx;
    grpc::Slice s(std::string(900, 'z'));
    grpc::ByteBuffer in(&s, 1), res;
    std::promise<grpc::Status> p;
    stub.UnaryCall(&ctx, "/t/Echo", grpc::StubOptions(), &in, &res, [&](grpc::Status st) { p.set_value(st); });
    const grpc::Status st = p.get_future().get();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
    EXPECT_NE(st.error_message().find("gzip"), std::string::npos);
  }
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-pad", std::string(9000, 'm'));
  const grpc::Status meta = Unary("/t/Echo", "x", &out, 10s, &ctx);
  EXPECT_FALSE(meta.ok()) << "a header block past the bound was taken";
  EXPECT_TRUE(Unary("/t/Echo", "ok", &out).ok());

  // The refusal of a compression names the encodings that are taken.
  RawPeer p(Connect());
  ASSERT_TRUE(p.Send(h2::ClientStart() +
                     h2::Headers(1, h2::RequestHeaders("/t/Echo", h2::Literal("grpc-encoding", "gzip"))) +
                     h2::Data(1, std::string("\1\0\0\0\3abc", 8), true)));
  auto answer = p.NextOf(h2::kHeaders);
  ASSERT_TRUE(answer.has_value());
  const std::map<std::string, std::string> fields = DecodeFields(answer->payload);
  EXPECT_EQ(fields.count("grpc-status") ? fields.at("grpc-status") : "", "12");
  EXPECT_EQ(fields.count("grpc-accept-encoding") ? fields.at("grpc-accept-encoding") : "", "identity");
}

// The server's own closes, idle and stop: a GOAWAY naming no stream and a
// PING first; calls opened before the PING's answer are served; the final
// GOAWAY names the last of them; a stream past it is refused
// REFUSED_STREAM; the socket closes once the calls have ended.
TEST_F(RpcServer, IdleCloseAndStopAreGracefulInTwoSteps) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "idle close");
    ServerOptions o;
    o.idle = stop ? 60s : 300ms;
    server_.reset();
    std::filesystem::remove(path_);
    ASSERT_NO_FATAL_FAILURE(Start(o));
    RawPeer p(Connect());
    ASSERT_TRUE(p.Send(h2::ClientStart()));
    std::jthread stopper;
    if (stop) {
      ASSERT_TRUE(p.NextOf(h2::kSettings).has_value());
      stopper = std::jthread([this] { server_->Shutdown(10s); });
    }
    auto first = p.NextOf(h2::kGoaway);
    ASSERT_TRUE(first.has_value()) << "no GOAWAY";
    EXPECT_EQ(GoawayLast(*first), 0x7fffffffu) << "the first GOAWAY names a stream: calls in flight are lost";
    EXPECT_EQ(GoawayCode(*first), h2::kNoError);
    auto ping = p.NextOf(h2::kPing);
    ASSERT_TRUE(ping.has_value()) << "no PING after the first GOAWAY" << [&] {
      std::string t;
      for (auto& f : p.seen()) t += fmt::format(" {}/{}/{}", f.type, f.flags, f.stream);
      return t;
    }();

    // Opened before the PING's answer: served, the second one kept open by
    // its deadline for a while.
    ASSERT_TRUE(p.Send(UnaryRequest(1, "/t/Echo") + UnaryRequest(3, "/t/Stall", h2::Literal("grpc-timeout", "500m"))));
    bool echoed = false;
    while (!echoed) {
      auto f = p.Next();
      if (!f.has_value()) break;
      echoed = f->stream == 1 && h2::EndsStream(*f);
      if (echoed) {
        EXPECT_EQ(f->type, h2::kHeaders) << "the call opened after the first GOAWAY was reset";
      }
    }
    EXPECT_TRUE(echoed) << "the call opened after the first GOAWAY was not answered";
    ASSERT_TRUE(p.Send(h2::AckFor(*ping)));
    auto last = p.NextOf(h2::kGoaway);
    ASSERT_TRUE(last.has_value()) << "no final GOAWAY";
    EXPECT_EQ(GoawayLast(*last), 3u);
    EXPECT_EQ(GoawayCode(*last), h2::kNoError);

    // Past the final GOAWAY: refused, so the peer sends it elsewhere.
    ASSERT_TRUE(p.Send(UnaryRequest(5, "/t/Echo")));
    std::optional<uint32_t> code5;
    while (!code5.has_value()) {
      auto f = p.Next();
      if (!f.has_value()) break;
      if (f->stream == 5) code5 = f->type == h2::kRstStream ? Word(f->payload, 0) : 0xffffffffu;
    }
    EXPECT_EQ(code5, std::optional<uint32_t>(h2::kRefusedStream));
    EXPECT_TRUE(p.Closes(5s)) << "the connection stayed after its last call";
  }
}

// Calls one after another, 280-420 ms apart, against the idle close of
// 300 ms of the tests below; KELM_IDLE_CALLS makes the run longer.
int IdleCloseCalls() {
  const char* s = std::getenv("KELM_IDLE_CALLS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 100;
}
constexpr auto kIdleClose = 300ms;

// gRPC core's client (grpcio) on one channel, a call every 280-420 ms
// against an idle close of 300 ms: each call lands on a connection that
// is closing, or on the next one, and none fails.
TEST_F(RpcServer, CallsAcrossTheIdleCloseOfAGrpcClientAllSucceed) {
  ServerOptions o;
  o.idle = kIdleClose;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  const std::string script = R"(
import random, sys, time, grpc
ch = grpc.insecure_channel('unix:' + sys.argv[1])
echo = ch.unary_unary('/t/Echo')
failed = []
random.seed(int(sys.argv[3]))
for i in range(int(sys.argv[2])):
    try:
        if echo(b'hi', timeout=10) != b'hi': failed.append('wrong answer')
    except grpc.RpcError as e:
        failed.append(f'{e.code()}: {e.details()}')
    time.sleep(random.uniform(0.28, 0.42))
print(len(failed), *failed[:3], sep='\n')
)";
  const std::string file = (dir_ / "idle.py").string();
  std::ofstream(file) << script;
  const int kCalls = IdleCloseCalls();
  FILE* out = ::popen(fmt::format("/usr/bin/python3 {} {} {} {} 2>&1", file, path_, kCalls, ::getpid()).c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string got;
  char b[4096];
  for (size_t n; (n = std::fread(b, 1, sizeof(b), out)) > 0;) got.append(b, n);
  ASSERT_EQ(::pclose(out), 0) << got;
  EXPECT_EQ(got.substr(0, got.find('\n')), "0") << "calls failed of " << kCalls << ":\n" << got;
  std::printf("grpcio across the idle close: %s failed of %d calls on %d connections\n",
              got.substr(0, got.find('\n')).c_str(), kCalls, accepted_.load());
}

// The same with the project's own client: a call that meets the first
// GOAWAY goes on the closing connection, one past the last goes to the
// next, and none fails; the connections did close between the calls.
TEST_F(RpcServer, CallsAcrossTheIdleCloseOfTheOwnClientAllSucceed) {
  ServerOptions o;
  o.idle = kIdleClose;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  const int kCalls = IdleCloseCalls();
  auto ch = Channel::Create("unix:" + path_, {});
  std::mt19937 random(::getpid());
  std::uniform_int_distribution<int> pause(280, 420);
  std::map<std::string, int> failed;
  for (int i = 0; i < kCalls; ++i) {
    ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto call = ch->StartCall(&ctx, "/t/Echo");
    call->Write("hi");
    call->WritesDone();
    std::string answer, m;
    while (call->Read(&m)) answer += m;
    const Status st = call->Finish();
    if (!st.ok()) {
      ++failed[fmt::format("{}: {}", static_cast<int>(st.error_code()), st.error_message())];
    } else if (answer != "hi") {
      ++failed["wrong answer: " + answer];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
  }
  int failures = 0;
  for (auto& [why, n] : failed) failures += n;
  EXPECT_EQ(failures, 0) << "of " << kCalls << " calls; first: " << failed.begin()->first;
  EXPECT_GT(accepted_.load(), 1) << "no connection closed as idle between the calls";
  std::printf("own client across the idle close: %d failed of %d calls on %d connections\n", failures, kCalls,
              accepted_.load());
}

// Requests of every size up to a bound of 32 MiB go from the project's
// client to its server as the server's windows open (nghttp2's, given back
// as the server reads), and come back whole.
TEST_F(RpcServer, RequestsPastTheWindowGoOutAsItOpens) {
  budget_ = std::make_shared<Budget>(128 << 20);
  ServerOptions so;
  so.maxReceiveMessageBytes = 32 << 20;
  ASSERT_NO_FATAL_FAILURE(Start(so));
  ChannelOptions co;
  co.maxReceiveMessageBytes = 32 << 20;
  co.memoryBudget = 128 << 20;
  auto ch = Channel::Create("unix:" + path_, co);
  // HTTP/2's initial window, less the message's prefix.
  constexpr size_t kWindow = 65535 - 5;
  for (const size_t size : {kWindow - 1, kWindow, size_t{400'000}, size_t{4} << 20, size_t{32} << 20}) {
    SCOPED_TRACE(size);
    std::string text(size, 'q');
    for (size_t i = 0; i < size; i += 4096) text[i] = static_cast<char>('a' + (i / 4096) % 26);
    ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    auto call = ch->StartCall(&ctx, "/t/Echo");
    ASSERT_TRUE(call->Write(text));
    ASSERT_TRUE(call->WritesDone());
    std::string answer, m;
    while (call->Read(&m)) answer = std::move(m);
    const Status st = call->Finish();
    ASSERT_TRUE(st.ok()) << static_cast<int>(st.error_code()) << " " << st.error_message();
    EXPECT_TRUE(answer == text) << answer.size();
  }
}

// Every close the server decides comes after a GOAWAY that says why: the
// keepalive time-out, the flood bounds, here frames with an empty payload
// that end nothing (on an open stream, on one gone, with END_STREAM on a
// call that ended, padding only), and connection errors; a single empty
// frame among real ones is taken.
TEST_F(RpcServer, ClosesTheServerDecidesComeAfterAGoaway) {
  ServerOptions o;
  o.keepaliveTime = 300ms;
  o.keepaliveTimeout = 300ms;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  auto emptyData = [](uint32_t stream, int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += h2::Frame(h2::kData, 0, stream, "");
    return b;
  };
  std::string paddingOnly;
  for (int i = 0; i < 100; ++i) paddingOnly += h2::Frame(h2::kData, 0x8, 1, char(20) + std::string(20, '\0'));
  std::string endedEmpty;
  for (int i = 0; i < 1000; ++i) endedEmpty += h2::Frame(h2::kData, 0x1, 1, "");
  const std::string stall = h2::Headers(1, h2::RequestHeaders("/t/Stall"));
  struct Case {
    const char* name;
    std::string first;  // sent, then the server's end of stream `ended` awaited (0: none)
    uint32_t ended;
    std::string flood;
    uint32_t code;
    const char* text;
  } cases[] = {
      {"keepalive time-out", "", 0, "", h2::kNoError, "keepalive"},
      {"empty DATA on an open call", stall, 0, emptyData(1, 1000), h2::kEnhanceYourCalm, "empty payload"},
      {"empty CONTINUATION", h2::Headers(1, h2::RequestHeaders("/t/Stall"), 0), 0,
       h2::Continuation(1, "", false) + h2::Continuation(1, "", false) + h2::Continuation(1, "", false),
       h2::kEnhanceYourCalm, "empty payload"},
      {"empty DATA after a refusal", h2::Headers(3, h2::RequestHeaders("/t/Nope")), 3,
       h2::Headers(5, h2::RequestHeaders("/t/Stall")) + emptyData(5, 1000), h2::kEnhanceYourCalm, "empty payload"},
      // END_STREAM on a stream that has ended ends nothing.
      {"empty DATA with END_STREAM after the call's end",
       h2::Headers(1, h2::RequestHeaders("/t/Echo")) + h2::Data(1, h2::GrpcMessage("hi"), true), 1, endedEmpty,
       h2::kEnhanceYourCalm, "empty payload"},
      {"padding only", stall, 0, paddingOnly, h2::kEnhanceYourCalm, "empty payload"},
      // A connection error, the client silent after it.
      {"a PING on a stream", stall, 0, h2::Frame(h2::kPing, 0, 1, std::string(8, '\0')), h2::kProtocolError, ""},
      {"a connection window past 2^31-1", stall, 0,
       h2::WindowUpdate(0, h2::kMaxWindow) + h2::WindowUpdate(0, h2::kMaxWindow), 3 /* FLOW_CONTROL_ERROR */, ""},
      {"empty DATA between PINGs", stall, 0,
       emptyData(1, 1) + h2::Ping(1) + emptyData(1, 1) + h2::Ping(2) + emptyData(1, 1), h2::kEnhanceYourCalm,
       "empty payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p(Connect());
    ASSERT_TRUE(p.Send(h2::ClientStart() + c.first));
    if (c.ended != 0) {
      std::optional<h2::ReadFrame> f;
      do f = p.Next();
      while (f.has_value() && !(f->stream == c.ended && h2::EndsStream(*f)));
      ASSERT_TRUE(f.has_value()) << "the call did not end";
    }
    ASSERT_TRUE(p.Send(c.flood));
    auto goaway = p.NextOf(h2::kGoaway, 3s);
    ASSERT_TRUE(goaway.has_value()) << "closed without a GOAWAY";
    EXPECT_EQ(GoawayCode(*goaway), c.code);
    EXPECT_THAT(goaway->payload.substr(8), ::testing::HasSubstr(c.text));
    EXPECT_TRUE(p.Closes(3s));
  }
  // One empty frame before the message, and an empty one with END_STREAM:
  // served.
  RawPeer p(Connect());
  ASSERT_TRUE(p.Send(h2::ClientStart() + h2::Headers(1, h2::RequestHeaders("/t/Echo")) + emptyData(1, 1) +
                     h2::Data(1, h2::GrpcMessage("hi"), false) + emptyData(1, 1) + h2::Data(1, "", true)));
  bool answered = false;
  while (!answered) {
    auto f = p.Next();
    if (!f.has_value()) break;
    ASSERT_NE(f->type, h2::kGoaway) << "a well-formed request was taken for a flood";
    answered = f->stream == 1 && h2::EndsStream(*f) && f->type == h2::kHeaders;
  }
  EXPECT_TRUE(answered);
}

// A call takes one request message: the first byte of a second ends it
// INTERNAL there, not at the request's end (which a flood of empty messages
// never sends), and what it held is given back.
TEST_F(RpcServer, ASecondRequestMessageEndsTheCallAtItsFirstByte) {
  ServerOptions o;
  o.requestWait = 60s;  // nothing but the second message ends these calls
  ASSERT_NO_FATAL_FAILURE(Start(o));
  auto ch = Channel::Create("unix:" + path_, {});
  for (const std::vector<std::string>& requests :
       {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"", ""}}) {
    ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    auto call = ch->StartCall(&ctx, "/t/Echo");
    for (const auto& r : requests) call->Write(r);
    // The request side stays open: the answer comes without its end.
    std::string m;
    EXPECT_FALSE(call->Read(&m));
    const Status st = call->Finish();
    EXPECT_EQ(st.error_code(), StatusCode::INTERNAL) << st.error_message();
    EXPECT_EQ(st.error_message(), "more than one request message");
  }

  // A message and then empty ones, as many as the stream's window takes.
  const size_t before = budget_->Used();
  int fd = Connect();
  std::string flood = FrameMessage("x");
  while (flood.size() + kPrefixBytes < 65535) flood += FrameMessage("");
  std::string frames = kPreface + Frame(1, 4, 1, RequestHeaders("/t/Echo"));
  for (size_t i = 0; i < flood.size(); i += 16380) frames += Frame(0, 0, 1, flood.substr(i, 16380));
  ASSERT_TRUE(SendAll(fd, frames));
  const Seen seen = ReadFrames(fd, 2s);
  bool answered = false, echoed = false;
  for (auto& [type, code, stream] : seen.frames) {
    answered |= type == 1 && stream == 1;
    echoed |= type == 0 && stream == 1;
  }
  EXPECT_TRUE(answered) << "the call was not ended at its second message";
  EXPECT_FALSE(echoed) << "a request of many messages was taken";
  ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return budget_->Used() <= before; })) << budget_->Used() << " bytes kept";
}

// A binary header's value is base64, padded or not; one that is not fails
// its call before the handler sees it.
TEST_F(RpcServer, BinaryMetadataIsBase64) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const struct {
    std::string value;
    std::string status;
  } cases[] = {
      {"AAH/Cg", "0"}, {"AAH/Cg==", "0"},     {"", "0"},       {"YQ,YWI=", "0"}, {"YQ=", "13"},
      {"Y", "13"},     {"not base64!", "13"}, {"YQ,%%", "13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    int fd = Connect();
    const std::string body = std::string("\0\0\0\0\2", 5) + "hi";
    ASSERT_TRUE(SendAll(fd, kPreface + Frame(1, 4, 1, RequestHeaders("/t/Echo") + Literal("x-trace-bin", c.value)) +
                                Frame(0, 1, 1, body)));
    const auto fields = AnswerFields(fd);
    ::close(fd);
    ASSERT_EQ(fields.count("grpc-status"), 1u) << fields.size() << " fields";
    EXPECT_EQ(fields.find("grpc-status")->second, c.status);
    if (c.status != "0") {
      ASSERT_EQ(fields.count("grpc-message"), 1u);
      EXPECT_EQ(fields.find("grpc-message")->second, "a malformed binary header x-trace-bin");
    }
  }
  // gRPC C++'s own encoding of every byte.
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-trace-bin", bytes);
  std::string out;
  const grpc::Status st = Unary("/t/Echo", "x", &out, 10s, &ctx);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(out, "x");
}

// The CPU this process has used, in clock ticks, from its stat file opened
// before (read again without a new descriptor).
long CpuTicks(int statFd) {
  char buf[1024];
  const ssize_t n = ::pread(statFd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // No stream here: out of descriptors the sanitizers' type checks fail.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  // After the name: fields 3 to 13, then utime and stime.
  for (int field = 2; field < 14 && p != nullptr; ++field) p = std::strchr(p + 1, ' ');
  if (p == nullptr) return -1;
  char* end = nullptr;
  const long utime = std::strtol(p + 1, &end, 10);
  const long stime = std::strtol(end, nullptr, 10);
  return utime + stime;
}

// Out of descriptors with connections waiting in its queue, the listener
// waits for one to be free instead of being tried again and again; once
// they are free the waiting connections are taken, and a connection open
// all along is answered.
TEST_F(RpcServer, OutOfDescriptorsTheListenerWaitsForOneToBeFree) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto ch = Channel::Create("unix:" + path_, {});
  auto echo = [&](Channel& c) {
    ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto call = c.StartCall(&ctx, "/t/Echo");
    call->Write("x");
    call->WritesDone();
    std::string m;
    while (call->Read(&m)) {}
    return call->Finish();
  };
  ASSERT_TRUE(echo(*ch).ok());
  const int accepted = accepted_.load();
  const int statFd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(statFd, 0);
  // Sockets made now, connected once no descriptor is left.
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rlimit low = rl;
  low.rlim_cur = std::min<rlim_t>(rl.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fill.push_back(fd);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  for (int fd : waiting) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Nothing to do but wait: a listener tried in a loop would take a core.
  const long before = CpuTicks(statFd);
  std::this_thread::sleep_for(2s);
  const long used = CpuTicks(statFd) - before;
  for (int fd : fill) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << "CPU ticks in 2 s while out of descriptors";
  EXPECT_TRUE(WaitFor([&] { return accepted_.load() == accepted + 4; })) << accepted_.load() - accepted;
  EXPECT_TRUE(echo(*ch).ok());
  auto fresh = Channel::Create("unix:" + path_, {});
  EXPECT_TRUE(echo(*fresh).ok());
  for (int fd : waiting) ::close(fd);
  ::close(statFd);
}

// A refused connection reads one GOAWAY with the reason, and nothing else
// (kelmarc shows its text).
TEST_F(RpcServer, RefusedConnectionGetsTheReason) {
  refusal_ = "too many open control connections of this user (at most 1)";
  ASSERT_NO_FATAL_FAILURE(Start());
  int fd = Connect();
  ASSERT_TRUE(SendAll(fd, kPreface));
  std::string got;
  char b[4096];
  for (ssize_t n; (n = ::recv(fd, b, sizeof(b), 0)) > 0;) got.append(b, static_cast<size_t>(n));
  ::close(fd);
  ASSERT_EQ(got.size(), 9 + 8 + refusal_.size());
  EXPECT_EQ(got[3], 7) << "not a GOAWAY";
  EXPECT_EQ(got[16], 11) << "not ENHANCE_YOUR_CALM";
  EXPECT_EQ(got.substr(17), refusal_);
}

// Pings from the peer more often than once a second are let through twice,
// then the connection goes with "too_many_pings"; a peer that stops
// answering the server's ping is dropped.
TEST_F(RpcServer, PingPolicyAndKeepalive) {
  ServerOptions o;
  o.keepaliveTime = 300ms;
  o.keepaliveTimeout = 300ms;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  int fd = Connect();
  ASSERT_TRUE(SendAll(fd, kPreface + Frame(4, 1, 0, "")));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(SendAll(fd, Frame(6, 0, 0, std::string(8, char('0' + i)))));
  Seen seen = ReadFrames(fd, 2s);
  EXPECT_TRUE(seen.closed);
  bool calm = false;
  for (auto& [type, code, stream] : seen.frames) calm |= type == 7 && code == 11;
  EXPECT_TRUE(calm) << "no GOAWAY ENHANCE_YOUR_CALM";
  ::close(fd);

  fd = Connect();
  ASSERT_TRUE(SendAll(fd, kPreface + Frame(4, 1, 0, "")));
  seen = ReadFrames(fd, 3s);
  EXPECT_GE(seen.Count(6), 1u) << "no keepalive ping";
  EXPECT_TRUE(seen.closed) << "a peer that never answers the ping was kept";
  ::close(fd);
}

}  // namespace
}  // namespace corelib::rpc
