// The client's retry of calls the server never processed, against a raw
// server that refuses them: each call between its attempts keeps its own
// deadline and cancel, whatever the next connect does, and a call's `done`
// may let go of its channel on whichever thread runs it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/rpc/client.h"
#include "tests/lib/h2_frames.h"

namespace corelib::rpc {
namespace {

using namespace std::chrono_literals;
namespace h2 = testlib::h2;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

void Put(int fd, const std::string& b) {
  for (size_t off = 0; off < b.size();) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Sockets of this process in SYN-SENT towards a loopback port: a connect
// the kernel has not answered.
int SynSent(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "02") ++n;
  }
  return n;
}

// A TCP server of raw frames. Its first connection refuses the calls on it
// with REFUSED_STREAM once `refuseAt` of them came. Then, when `hang`, its
// accept queue is full (a connection it never accepts sits in it), so the
// kernel drops the SYN of every later connect and the connect hangs;
// otherwise its listener is gone and a later connect is refused.
class RefusingServer {
 public:
  RefusingServer(int refuseAt, bool hang) : refuseAt_(refuseAt), hang_(hang) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // A backlog of 0 holds one connection not yet accepted.
    EXPECT_EQ(::listen(listen_, 0), 0);
    socklen_t len = sizeof(a);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~RefusingServer() {
    thread_.request_stop();
    thread_.join();
    if (listen_ >= 0) ::close(listen_);
    if (filler_ >= 0) ::close(filler_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int refused() const { return refused_.load(); }

 private:
  void run(std::stop_token st) {
    pollfd p{listen_, POLLIN, 0};
    while (!st.stop_requested() && ::poll(&p, 1, 20) == 0) {}
    if (st.stop_requested()) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (hang_) {
      // Completes into the empty queue, which is then full.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    } else {
      ::close(std::exchange(listen_, -1));
    }
    Put(fd, h2::Settings());
    h2::FrameReader r;
    size_t prefaceLeft = h2::kPreface.size();
    std::vector<uint32_t> calls;
    char buf[16384];
    while (!st.stop_requested()) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      const size_t skip = std::min(prefaceLeft, static_cast<size_t>(n));
      prefaceLeft -= skip;
      r.Feed(buf + skip, static_cast<size_t>(n) - skip);
      while (auto f = r.Next()) {
        if (const std::string ack = h2::AckFor(*f); !ack.empty()) Put(fd, ack);
        if (f->type != h2::kHeaders) continue;
        calls.push_back(f->stream);
        if (static_cast<int>(calls.size()) != refuseAt_) continue;
        for (uint32_t s : calls) {
          Put(fd, h2::RstStream(s, h2::kRefusedStream));
          refused_.fetch_add(1);
        }
      }
    }
    ::close(fd);
  }

  const int refuseAt_;
  const bool hang_;
  int listen_ = -1;
  int filler_ = -1;
  int port_ = 0;
  std::atomic<int> refused_{0};
  std::jthread thread_;
};

// A unary call whose `done` may come on any thread.
struct Pending {
  ClientContext ctx;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> status;

  std::function<void(Status, std::string)> Done() {
    return [this](Status st, std::string) {
      std::lock_guard l(mu);
      status = std::move(st);
      cv.notify_all();
    };
  }
  bool Ended() {
    std::lock_guard l(mu);
    return status.has_value();
  }
  // The status, once it came within `limit`.
  std::optional<Status> Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu);
    cv.wait_for(l, limit, [&] { return status.has_value(); });
    return status;
  }
};

// Call B has no deadline; both are refused by the server's first
// connection, whose next connect hangs. A second call A, on the same
// connection or started once B's retry connects, ends on its own deadline
// or cancel while B still waits for that connect; B then ends on its own
// cancel. The channel's connect bound is far off: a call held until the
// connect gave up would end with B.
TEST(RpcRetry, ACallWaitingForAConnectEndsOnItsOwnDeadlineAndCancel) {
  struct Case {
    std::string name;
    bool fresh;  // A starts while B's retry connects, instead of beside B
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"a refused call's deadline", false, false},
      {"a refused call's cancel", false, true},
      {"a new call's deadline while another's retry connects", true, false},
      {"a new call's cancel while another's retry connects", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingServer server(c.fresh ? 1 : 2, true);
    ChannelOptions o;
    o.connectTimeout = 60s;
    Pending a, b;
    auto ch = Channel::Create(server.target(), o);
    ch->StartUnary(&b.ctx, "/t/Echo", "b", b.Done());
    a.ctx.set_deadline(std::chrono::system_clock::now() + (c.cancel ? 60s : 300ms));
    if (c.fresh) {
      // B is refused and its retry's connect waits on the full queue.
      ASSERT_TRUE(WaitFor([&] { return server.refused() == 1 && SynSent(server.port()) == 1; }));
    }
    std::jthread starter([&] { ch->StartUnary(&a.ctx, "/t/Echo", "a", a.Done()); });
    if (!c.fresh) {
      ASSERT_TRUE(WaitFor([&] { return server.refused() == 2; }));
    }
    if (c.cancel) {
      // A waits for the connect too by now (or it ends before it started).
      std::this_thread::sleep_for(100ms);
      a.ctx.TryCancel();
    }
    const auto st = a.Wait(30s);
    const bool bEnded = b.Ended();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->error_code(), c.cancel ? StatusCode::CANCELLED : StatusCode::DEADLINE_EXCEEDED)
        << st->error_message();
    EXPECT_FALSE(bEnded);
    starter.join();
    b.ctx.TryCancel();
    const auto bst = b.Wait();
    ASSERT_TRUE(bst.has_value());
    EXPECT_EQ(bst->error_code(), StatusCode::CANCELLED) << bst->error_message();
  }
}

// A call's `done` holds the last reference to its channel and lets go of it
// there, on the retrier's thread: the retry's connect failed, or the call's
// deadline came while it connected. The channel closes under it and nothing
// of it is touched after. A call the channel still held between its
// attempts ends with the close.
TEST(RpcRetry, ADoneMayLetGoOfItsChannelOnAnyThread) {
  struct Case {
    std::string name;
    bool hang;  // the retry's connect hangs, else it is refused
    std::chrono::milliseconds deadline;
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {"the retry's connect refused", false, 10s, StatusCode::UNAVAILABLE},
      {"the deadline came while the retry connects", true, 300ms, StatusCode::DEADLINE_EXCEEDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingServer server(1, c.hang);
    auto holder = std::make_shared<std::shared_ptr<Channel>>(Channel::Create(server.target(), {}));
    Pending p;
    // The context goes with the channel, once the call ended: the last
    // reference to what the channel shared goes with it.
    auto ctx = std::make_shared<std::unique_ptr<ClientContext>>(std::make_unique<ClientContext>());
    (*ctx)->set_deadline(std::chrono::system_clock::now() + c.deadline);
    (*holder)->StartUnary(ctx->get(), "/t/Echo", "x", [&p, holder, ctx](Status st, std::string) mutable {
      holder->reset();
      ctx->reset();
      std::lock_guard l(p.mu);
      p.status = std::move(st);
      p.cv.notify_all();
    });
    // The last references are the callback's own.
    holder.reset();
    ctx.reset();
    const auto st = p.Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->error_code(), c.code) << st->error_message();
    // What ran on after the callback would do it now.
    std::this_thread::sleep_for(100ms);
  }

  // A call between its attempts when the channel goes: it ends with it.
  RefusingServer server(1, true);
  Pending p;
  auto ch = Channel::Create(server.target(), {});
  ch->StartUnary(&p.ctx, "/t/Echo", "x", p.Done());
  ASSERT_TRUE(WaitFor([&] { return server.refused() == 1 && SynSent(server.port()) == 1; }));
  ch.reset();
  const auto st = p.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->error_code(), StatusCode::CANCELLED) << st->error_message();
  EXPECT_EQ(st->error_message(), "the channel was closed");
}

}  // namespace
}  // namespace corelib::rpc
