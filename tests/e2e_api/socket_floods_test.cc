// One local user against the control socket with more than kelmarc ever
// sends: calls in flight beyond its share, streams that never send their
// request, connections that never read or let no answer through, compressed
// and oversized requests. The real daemon, reached as user 65534 through
// /run/kelmarc.sock, while root's calls and another user's are served and
// the daemon's threads stay within its pools.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/h2_frames.h"
#include "tests/lib/socket_as.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string& kSocket = testlib::kDaemonSocket;
constexpr uid_t kNobody = 65534;

using testlib::h2::Frame;

// The request headers of a call of `path`: HPACK literals without indexing,
// with new names.
std::string Headers(const std::string& path) { return testlib::h2::RequestHeaders(path); }

class SocketFloods : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, testlib::AliceStateYAML("10.99.9.2"), &managerAddr_));
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    stub_ = testlib::FreshDaemonStub();
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
  }

  void TearDown() override {
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0)
          << testlib::ReadFile(dir_ / "daemon.out") << testlib::ReadFile(testlib::kDaemonRuntimeLog);
    }
    m_.Stop();
  }

  // Root's Info with kelmarc's deadline.
  grpc::Status RootInfo() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    cli::InfoRes info;
    return stub_->Info(&ctx, cli::Empty(), &info);
  }

  // Info as another user, on a connection of its own.
  grpc::Status InfoAs(uid_t uid) {
    auto stub = cli::CLI::NewStub(testlib::ChannelAs(kSocket, uid, uid));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    cli::InfoRes r;
    return stub->Info(&ctx, cli::Empty(), &r);
  }

  // The daemon's threads by name, for the failure messages.
  std::string ThreadNames() const {
    std::map<std::string, int> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_) + "/task")) {
      std::string name = testlib::ReadFile(e.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      ++names[name];
    }
    std::string out;
    for (const auto& [name, n] : names) out += fmt::format("{} x{}, ", name, n);
    return out;
  }

  size_t Threads() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_) + "/task")) {
      ++n;
    }
    return n;
  }

  // The daemon's workers that run the calls of users but root (gRPC's own
  // threads come and go with its load, up to bounds of its own).
  size_t UserWorkers() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_) + "/task")) {
      n += testlib::ReadFile(e.path() / "comm").starts_with("kelm-work") ? 1 : 0;
    }
    return n;
  }

  testlib::TempDir dir_;
  dm::Manager m_;
  std::string managerAddr_;
  pid_t daemon_ = -1;
  std::unique_ptr<cli::CLI::Stub> stub_;
};

// Calls in flight that wait on the manager: one user's are refused at once
// past its bound, with the bound in the text; of those taken, only the
// user's share of the workers runs and the rest wait without a thread.
// Root's are all taken and run at once on root's own workers, and root and
// another user are answered throughout.
TEST_F(SocketFloods, CallsInFlightOfOneUserAreBoundedAndRootsAreNot) {
  ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
  constexpr int kUserCalls = 200;
  constexpr int kRootCalls = 40;
  for (int i = 0; i < kUserCalls + kRootCalls; ++i) m_.Script("ListFeedbacksUnderAccount", dm::Answer::Stall());

  struct Call {
    grpc::ClientContext ctx;
    cli::Feedback_List reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<cli::Feedback_List>> reader;
  };
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<cli::CLI::Stub>> nobody;
  for (int i = 0; i < 4; ++i) nobody.push_back(cli::CLI::NewStub(testlib::ChannelAs(kSocket, kNobody, kNobody)));
  std::vector<std::unique_ptr<Call>> calls;
  auto start = [&](cli::CLI::Stub& stub) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    c->reader = stub.AsyncListFeedbacks(&c->ctx, cli::Empty(), &cq);
    c->reader->Finish(&c->reply, &c->status, c.get());
    calls.push_back(std::move(c));
  };
  for (int i = 0; i < kUserCalls; ++i) start(*nobody[i % nobody.size()]);

  // Refused at once: the calls past the bound end while the rest still wait.
  // Each is answered as soon as it is read, but gRPC's client opens the
  // calls past a connection's 32 streams only as earlier ones end, so on a
  // busy machine the last refusals take a while.
  int refused = 0;
  const auto until = std::chrono::system_clock::now() + 60s;
  while (refused < kUserCalls - 32) {
    void* tag = nullptr;
    bool ok = false;
    if (cq.AsyncNext(&tag, &ok, until) != grpc::CompletionQueue::GOT_EVENT) break;
    const auto* c = static_cast<Call*>(tag);
    EXPECT_EQ(c->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << c->status.error_message();
    EXPECT_EQ(c->status.error_message(), "too many calls of this user at once (at most 32)");
    ++refused;
  }
  EXPECT_EQ(refused, kUserCalls - 32) << "calls of one user past its bound were not refused";
  constexpr size_t kWorkersPerUser = 6;
  EXPECT_TRUE(m_.WaitRequests("ListFeedbacksUnderAccount", kWorkersPerUser, 20s));
  EXPECT_FALSE(m_.WaitRequests("ListFeedbacksUnderAccount", kWorkersPerUser + 1, 1s))
      << "more of one user's calls ran than its share of the workers";
  // A thread for each running call, none for those that wait or were
  // refused (a few more are gRPC's own and the workers of the calls before).
  EXPECT_LE(UserWorkers(), kWorkersPerUser) << "threads for calls that only wait: " << ThreadNames();
  EXPECT_TRUE(InfoAs(1000).ok()) << "another user waited behind the flood";

  // Root past the user's bound: every call is taken, and Info is answered.
  // (A connection carries 32 streams at once, root's too.)
  std::vector<std::unique_ptr<cli::CLI::Stub>> root;
  for (int i = 0; i < 2; ++i) root.push_back(testlib::FreshDaemonStub());
  for (int i = 0; i < kRootCalls; ++i) start(*root[i % root.size()]);
  EXPECT_TRUE(m_.WaitRequests("ListFeedbacksUnderAccount", kWorkersPerUser + kRootCalls, 20s))
      << "root's calls were held back";
  const grpc::Status info = RootInfo();
  EXPECT_TRUE(info.ok()) << info.error_message();

  for (auto& c : calls) c->ctx.TryCancel();
  for (size_t left = calls.size() - refused; left > 0; --left) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    const auto* c = static_cast<Call*>(tag);
    EXPECT_NE(c->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << "root's call was refused";
  }
  // The places come back as the calls end.
  grpc::Status again;
  for (int i = 0; i < 100; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    cli::InfoRes r;
    again = nobody[0]->Info(&ctx, cli::Empty(), &r);
    if (again.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(again.ok()) << again.error_message();
}

// The SETTINGS frame the server sends first on a connection, read from a raw
// socket after the client's preface: the value of SETTINGS_MAX_CONCURRENT_STREAMS
// (0 when the server sent none: no bound).
uint32_t AdvertisedStreamLimit(int fd) {
  static constexpr char kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};  // an empty SETTINGS frame
  if (!testlib::SendPreface(fd) || ::send(fd, kSettings, sizeof(kSettings), MSG_NOSIGNAL) != sizeof(kSettings)) {
    return 0;
  }
  std::string got;
  char buf[4096];
  for (int i = 0; i < 50; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, n);
    while (got.size() >= 9) {
      const size_t len = (uint8_t(got[0]) << 16) | (uint8_t(got[1]) << 8) | uint8_t(got[2]);
      if (got.size() < 9 + len) break;
      if (got[3] == 4 && (got[4] & 1) == 0) {
        for (size_t at = 9; at + 6 <= 9 + len; at += 6) {
          const uint16_t id = (uint8_t(got[at]) << 8) | uint8_t(got[at + 1]);
          const uint32_t value = (uint32_t(uint8_t(got[at + 2])) << 24) | (uint8_t(got[at + 3]) << 16) |
                                 (uint8_t(got[at + 4]) << 8) | uint8_t(got[at + 5]);
          if (id == 3) return value;
        }
        return 0;
      }
      got.erase(0, 9 + len);
    }
  }
  return 0;
}

// Streams that send their headers and never their request: each takes its
// user's place at once, the server bounds how many a connection opens, and
// each ends after a short wait, leaving the connection to close as idle.
// Root and another user are answered meanwhile, and no thread waits for a
// request.
TEST_F(SocketFloods, StreamsThatNeverSendTheirRequestEndAndLeaveTheConnectionIdle) {
  {
    const int fd = testlib::ConnectUnixAs(kSocket, kNobody, kNobody);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(AdvertisedStreamLimit(fd), 32u) << "no bound on the streams of a connection";
    ::close(fd);
  }
  const int fd = testlib::ConnectUnixAs(kSocket, kNobody, kNobody);
  ASSERT_GE(fd, 0);
  // A second descriptor of the same socket, to see the server close it.
  const int watch = ::dup(fd);
  ASSERT_GE(watch, 0);
  grpc::ChannelArguments args;
  auto channel = grpc::CreateCustomInsecureChannelFromFd("unix:" + kSocket, fd, args);
  grpc::GenericStub generic(channel);
  grpc::CompletionQueue cq;
  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
    grpc::Status status;
  };
  constexpr int kStreams = 20;
  const std::vector<std::string> paths = {"/client.cli.CLI/Info", "/client.cli.CLI/SelectNetwork",
                                          "/client.cli.CLI/MonitorTunnel", "/client.cli.CLI/SubmitFeedback"};
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = std::make_unique<Stream>();
    s->call = generic.PrepareCall(&s->ctx, paths[i % paths.size()], &cq);
    s->call->StartCall(reinterpret_cast<void*>(1));  // the headers, at once
    streams.push_back(std::move(s));
  }
  for (auto& s : streams) s->call->Finish(&s->status, s.get());
  std::this_thread::sleep_for(500ms);

  EXPECT_TRUE(RootInfo().ok());
  EXPECT_TRUE(InfoAs(kNobody).ok()) << "the user's places left were refused";
  EXPECT_TRUE(InfoAs(1000).ok());
  EXPECT_LE(UserWorkers(), 2u) << "threads for streams without a request: " << ThreadNames();

  int ended = 0;
  const auto until = std::chrono::system_clock::now() + 30s;
  while (ended < kStreams) {
    void* tag = nullptr;
    bool ok = false;
    if (cq.AsyncNext(&tag, &ok, until) != grpc::CompletionQueue::GOT_EVENT) break;
    if (tag == reinterpret_cast<void*>(1)) continue;
    EXPECT_FALSE(static_cast<Stream*>(tag)->status.ok());
    ++ended;
  }
  EXPECT_EQ(ended, kStreams) << "streams without a request were left open";
  // No call is left on the connection: it closes as idle.
  bool closed = false;
  if (ended == kStreams) {
    pollfd p{watch, POLLRDHUP, 0};
    closed = ::poll(&p, 1, 60000) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  EXPECT_TRUE(closed) << "the connection was kept";
  ::close(watch);
  for (auto& s : streams) s->ctx.TryCancel();
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

// A connection that never takes the daemon's settings, so no bound on its
// streams is in force, opening streams without requests by the thousand
// (reading what the daemon sends): past the user's places they are refused
// at once, and past the connection's bound on open calls it is shut down.
// None is kept waiting in memory; root and another user are answered.
TEST_F(SocketFloods, RequestlessStreamsPastTheStreamBoundAreRefusedAndTheirConnectionShutDown) {
  const int fd = testlib::ConnectUnixAs(kSocket, kNobody, kNobody);
  ASSERT_GE(fd, 0);
  const std::string block = Headers("/client.cli.CLI/Info");
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "");
  for (uint32_t id = 1; id < 2 * 10000; id += 2) out += Frame(1, 4, id, block);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[1 << 16];
    while (!stop) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 100) > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0) return;
    }
  });
  for (size_t at = 0; at < out.size();) {
    const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  pollfd p{fd, POLLRDHUP, 0};
  const bool down = ::poll(&p, 1, 20000) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  EXPECT_TRUE(down) << "a connection that kept opening streams without requests was kept";
  EXPECT_TRUE(RootInfo().ok());
  EXPECT_TRUE(InfoAs(1000).ok());
  stop = true;
  reader.join();
  ::close(fd);
  EXPECT_TRUE(testlib::WaitUntil([&] { return InfoAs(kNobody).ok(); }, 20s))
      << "the user's places did not come back with its connection";
}

// Connections that make calls far past the advertised bound (they never
// acknowledge the server's settings) and never read: the daemon's answers
// pile up unwritten, holding no thread, until each connection passes the
// bound on its open calls and is shut down. Root and another user are
// answered throughout, and the daemon's threads stay within its pools.
TEST_F(SocketFloods, ConnectionsThatIgnoreTheStreamBoundAndNeverReadAreShutDown) {
  ASSERT_TRUE(InfoAs(1000).ok());
  const std::string block = Headers("/client.cli.CLI/Info");
  const std::string emptyMessage(5, '\0');
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "");
  for (uint32_t id = 1; id < 2 * 4000; id += 2) {
    out += Frame(1, 4, id, block) + Frame(0, 1, id, emptyMessage);  // headers, then the request and its end
  }
  constexpr int kConnections = 4;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(testlib::ConnectUnixAs(kSocket, kNobody, kNobody));
    ASSERT_GE(fds.back(), 0);
  }
  // Written from threads: the daemon may stop reading once its own writes
  // back up.
  std::vector<std::thread> writers;
  for (int fd : fds) {
    writers.emplace_back([fd, &out] {
      for (size_t at = 0; at < out.size();) {
        const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    });
  }
  // Root and another user call until every flood connection is closed,
  // seen without reading (which would let the daemon's writes through).
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLRDHUP, 0});
  size_t closed = 0, peakThreads = 0;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       closed < p.size() && std::chrono::steady_clock::now() < until;) {
    const grpc::Status root = RootInfo();
    EXPECT_TRUE(root.ok()) << "root was refused during the flood: " << root.error_message();
    const grpc::Status other = InfoAs(1000);
    EXPECT_TRUE(other.ok()) << "another user was refused during the flood: " << other.error_message();
    if (!root.ok() || !other.ok()) break;
    peakThreads = std::max(peakThreads, UserWorkers());
    ::poll(p.data(), p.size(), 100);
    closed = 0;
    for (const pollfd& one : p) closed += (one.revents & (POLLRDHUP | POLLHUP)) != 0 ? 1 : 0;
  }
  EXPECT_EQ(closed, p.size()) << "a connection past its bound on open calls was kept";
  // The flood's admitted calls ran on the user's share of the workers (8),
  // the other user's on one more.
  EXPECT_LE(peakThreads, 8u + 1u) << "threads for answers that wait for their peer: " << ThreadNames();
  EXPECT_TRUE(RootInfo().ok());
  grpc::Status after = InfoAs(kNobody);
  for (int i = 0; i < 100 && !after.ok(); ++i) {
    std::this_thread::sleep_for(100ms);
    after = InfoAs(kNobody);
  }
  EXPECT_TRUE(after.ok()) << "the flooding user was held back after its connections went: " << after.error_message();
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& w : writers) w.join();
  for (int fd : fds) ::close(fd);
}

// A connection that lets no answer through (a zero flow-control window) but
// answers the daemon's pings: its calls' answers wait in the daemon for as
// long as it lives, and hold only its user's places: no thread, nothing of
// another user's. Its user's places come back when it goes.
TEST_F(SocketFloods, AConnectionThatLetsNoAnswerThroughHoldsOnlyItsUsersPlaces) {
  ASSERT_TRUE(RootInfo().ok());
  const size_t threadsBefore = Threads();
  const int fd = testlib::ConnectUnixAs(kSocket, kNobody, kNobody);
  ASSERT_GE(fd, 0);
  // SETTINGS_INITIAL_WINDOW_SIZE (4) = 0.
  const std::string zeroWindow("\x00\x04\x00\x00\x00\x00", 6);
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, zeroWindow);
  const std::string block = Headers("/client.cli.CLI/Info");
  for (uint32_t id = 1; id < 2 * 32; id += 2) out += Frame(1, 4, id, block) + Frame(0, 1, id, std::string(5, '\0'));
  ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  // Acknowledges the daemon's settings and answers its pings.
  std::atomic<bool> done{false};
  std::thread peer([&] {
    std::string got;
    char buf[4096];
    while (!done) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      while (got.size() >= 9) {
        const size_t len = (uint8_t(got[0]) << 16) | (uint8_t(got[1]) << 8) | uint8_t(got[2]);
        if (got.size() < 9 + len) break;
        const uint8_t type = got[3], flags = got[4];
        std::string reply;
        if (type == 4 && (flags & 1) == 0) reply = Frame(4, 1, 0, "");
        if (type == 6 && (flags & 1) == 0) reply = Frame(6, 1, 0, got.substr(9, len));
        if (!reply.empty()) (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        got.erase(0, 9 + len);
      }
    }
  });
  // Past the keepalive's ping and its time-out: the connection is served on.
  std::this_thread::sleep_for(11s);
  pollfd hup{fd, POLLRDHUP, 0};
  EXPECT_FALSE(::poll(&hup, 1, 0) == 1 && (hup.revents & (POLLRDHUP | POLLHUP)) != 0)
      << "a connection that answers pings was dropped";
  const grpc::Status mine = InfoAs(kNobody);
  EXPECT_EQ(mine.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << mine.error_message();
  EXPECT_EQ(mine.error_message(), "too many calls of this user at once (at most 32)");
  EXPECT_TRUE(RootInfo().ok());
  EXPECT_TRUE(InfoAs(1000).ok()) << "another user was refused";
  EXPECT_LE(UserWorkers(), 8u + 1u) << "threads for answers that cannot be written: " << ThreadNames();
  // Nothing is held for those answers: a few threads more at most, gRPC's.
  EXPECT_LE(Threads(), threadsBefore + 4) << "threads for answers that cannot be written: " << ThreadNames();

  done = true;
  peer.join();
  ::close(fd);
  EXPECT_TRUE(testlib::WaitUntil([&] { return InfoAs(kNobody).ok(); }, 20s))
      << "the user's places did not come back with its connection";
}

// Frames with an empty payload that end nothing, written as fast as the
// socket takes them on a call's stream: the daemon closes the connection
// after a GOAWAY that says why; root, another user and the flooding user
// itself are answered after.
TEST_F(SocketFloods, EmptyFramesCloseTheirConnection) {
  const int fd = testlib::ConnectUnixAs(kSocket, kNobody, kNobody);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testlib::SendPreface(fd));
  std::string start = Frame(4, 0, 0, "") + Frame(1, 4, 1, Headers("/client.cli.CLI/Info"));
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  std::string batch;
  for (int i = 0; i < 4096; ++i) batch += Frame(0, 0, 1, "");
  std::atomic<bool> stop{false};
  std::atomic<bool> refused{false};
  std::thread flood([&] {
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!stop && std::chrono::steady_clock::now() < until) {
      if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        refused = true;
        return;
      }
    }
  });
  // What the daemon wrote before it closed: a GOAWAY among its frames.
  testlib::h2::FrameReader reader;
  std::optional<testlib::h2::ReadFrame> goaway;
  bool closed = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !closed && std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) reader.Feed(buf, static_cast<size_t>(n));
      closed = n == 0 || (n < 0 && errno != EAGAIN);
    }
    while (auto f = reader.Next()) {
      if (f->type == testlib::h2::kGoaway) goaway = f;
    }
  }
  stop = true;
  flood.join();
  ::close(fd);
  EXPECT_TRUE(closed) << "a connection flooded with empty frames was kept";
  ASSERT_TRUE(goaway.has_value()) << "the connection was closed without a GOAWAY";
  EXPECT_EQ(uint8_t(goaway->payload[7]), testlib::h2::kEnhanceYourCalm);
  EXPECT_THAT(goaway->payload.substr(8), HasSubstr("empty payload"));
  EXPECT_TRUE(RootInfo().ok());
  EXPECT_TRUE(InfoAs(1000).ok());
  EXPECT_TRUE(InfoAs(kNobody).ok()) << "the flooding user was held back after its connection went";
}

// kelmarc never compresses: a compressed request is refused before it is
// inflated, whatever it would hold; an uncompressed one larger than any
// bounded request is refused unread; the largest bounded one still passes.
TEST_F(SocketFloods, CompressedAndOversizedRequestsAreRefusedUnread) {
  cli::Network_Name big;
  big.set_name(std::string(4 << 20, 'n'));
  cli::Empty empty;
  {
    grpc::ChannelArguments args;
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    args.SetMaxSendMessageSize(-1);
    auto gz = cli::CLI::NewStub(grpc::CreateCustomChannel("unix:" + kSocket, grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    const grpc::Status st = gz->SelectNetwork(&ctx, big, &empty);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
    EXPECT_THAT(st.error_message(), HasSubstr("gzip")) << "a compressed request was inflated";
  }
  auto plain = [&](auto method, const auto& req, auto* reply) {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    auto s = cli::CLI::NewStub(grpc::CreateCustomChannel("unix:" + kSocket, grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    return ((*s).*method)(&ctx, req, reply);
  };
  {
    const grpc::Status st = plain(&cli::CLI::Stub::SelectNetwork, big, &empty);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  }
  {
    // The largest reply a caller may send: longest id, content, window and
    // 64 attachments at the longest path.
    cli::Feedback_ReplyReq req;
    req.set_id(std::string(1024, 'i'));
    req.set_content(std::string(1 << 20, 'c'));
    req.set_log_start(std::string(64, 's'));
    req.set_log_end(std::string(64, 'e'));
    req.set_with_log(true);
    req.set_log_expire_days(INT64_MAX);
    for (int i = 0; i < 64; ++i) req.add_attach_paths("/" + std::string(4094, 'p'));
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    auto s = cli::CLI::NewStub(grpc::CreateCustomChannel("unix:" + kSocket, grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto reader = s->ReplyFeedback(&ctx, req);
    cli::Feedback_Progress p;
    while (reader->Read(&p)) {
    }
    const grpc::Status st = reader->Finish();
    EXPECT_NE(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    EXPECT_THAT(st.error_message(), Not(HasSubstr("larger than max")));
  }
  EXPECT_TRUE(RootInfo().ok());
}

// The daemon's descriptors in use, and the CPU it has used (in clock ticks).
size_t OpenFds(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}
long CpuTicks(pid_t pid) {
  const std::string stat = testlib::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3 to 13, then utime and stime.
  for (int i = 3; i <= 13; ++i) in >> field;
  in >> utime >> stime;
  return utime + stime;
}

// Out of descriptors (connections of other users hold them all), the daemon
// waits for one to be free instead of trying its listener again and again,
// and root's open connection is answered; once the others close, new
// connections are taken again. Release builds only: the sanitizers' check of
// an object's type opens a pipe the first time it meets a type, and without
// a descriptor takes any object for a bad one (corelib/rpc's server test
// holds the listener's part under them).
TEST_F(SocketFloods, OutOfDescriptorsTheDaemonWaitsForOneToBeFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  ASSERT_TRUE(RootInfo().ok());
  rlimit rl{};
  ASSERT_EQ(::prlimit(daemon_, RLIMIT_NOFILE, nullptr, &rl), 0);
  rlimit low = rl;
  low.rlim_cur = OpenFds(daemon_) + 16;
  ASSERT_EQ(::prlimit(daemon_, RLIMIT_NOFILE, &low, nullptr), 0);
  // Idle connections of two users, past what the daemon can take: the rest
  // wait in the listener's queue (or are refused when it is full).
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    const uid_t uid = i % 2 == 0 ? kNobody : 1000;
    const int fd = testlib::ConnectUnixAs(kSocket, uid, uid, SOCK_NONBLOCK);
    if (fd < 0) break;
    testlib::SendPreface(fd);
    fds.push_back(fd);
  }
  ASSERT_TRUE(testlib::WaitUntil([&] { return OpenFds(daemon_) + 1 >= low.rlim_cur; }, 20s))
      << OpenFds(daemon_) << " of " << low.rlim_cur;
  // Nothing to do but wait: a listener tried in a loop would take a core.
  const long before = CpuTicks(daemon_);
  std::this_thread::sleep_for(2s);
  const long used = CpuTicks(daemon_) - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << "CPU ticks in 2 s while out of descriptors";
  const auto start = std::chrono::steady_clock::now();
  const grpc::Status info = RootInfo();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(info.ok()) << info.error_message();
  RecordProperty("root_info_ms", std::to_string(took.count()));
  RecordProperty("cpu_ticks_2s", std::to_string(used));
  for (const int fd : fds) ::close(fd);
  EXPECT_TRUE(testlib::WaitUntil([&] { return OpenFds(daemon_) + 8 < low.rlim_cur; }, 20s))
      << OpenFds(daemon_) << " of " << low.rlim_cur;
  ASSERT_EQ(::prlimit(daemon_, RLIMIT_NOFILE, &rl, nullptr), 0);
  stub_ = testlib::FreshDaemonStub();
  const grpc::Status again = RootInfo();
  EXPECT_TRUE(again.ok()) << again.error_message();
}

}  // namespace
