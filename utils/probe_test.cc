/*
 * Checks ProbeUDPEcho over IPv4 loopback. Responder runs a UDP socket on its own thread, replies
 * with a chosen number of bytes and keeps the last 8-byte datagram, which lets a test check both
 * the reply-length rule and the stamp that was sent. The failure cases use a port that was just
 * closed and text that is no address.
 */
#include "utils/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace utils {
namespace {

using namespace std::chrono_literals;

// A UDP responder on 127.0.0.1 that answers each datagram with `reply_len`
// bytes (or stays silent when negative), until destroyed.
class Responder {
 public:
  explicit Responder(int reply_len) : reply_len_(reply_len) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one, and getsockname below reads it back.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The short time-out lets the loop notice a stop request within about 20 ms when no
        // datagram arrives.
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // Stored before the reply goes out, so a probe that got its answer finds its own stamp
        // here.
        if (n == 8) std::memcpy(last_, buf, 8);
        if (reply_len_ < 0) continue;
        std::string reply(static_cast<size_t>(reply_len_), 'r');
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~Responder() {
    // The thread must have ended before the descriptor is closed, because its loop still polls and
    // reads it.
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // The stamp of the last probe, as a signed nanosecond count.
  int64_t LastStamp() const {
    uint64_t v = 0;
    // Undoes the big-endian order: each step moves the value up 8 bits, so bytes 01 02 become
    // 0x0102.
    for (uint8_t b : last_) v = (v << 8) | b;
    return static_cast<int64_t>(v);
  }

 private:
  int reply_len_;
  int fd_ = -1;
  int port_ = 0;
  uint8_t last_[8] = {};
  std::jthread thread_;
};

TEST(ProbeUDPEcho, AnswersByLength) {
  struct Case {
    int reply_len;  // -1: no answer
    bool ok;
  };
  // 8 is the shortest reply that counts, 100 overflows the probe's buffer yet counts, 4 is too
  // short, and -1 runs into the 300 ms time-out.
  for (Case c : {Case{8, true}, Case{100, true}, Case{4, false}, Case{-1, false}}) {
    Responder r(c.reply_len);
    auto before = std::chrono::system_clock::now();
    ProbeResult res = ProbeUDPEcho("127.0.0.1", r.port(), 300ms);
    EXPECT_EQ(res.ok, c.ok) << c.reply_len;
    if (c.ok) {
      EXPECT_GT(res.rtt.count(), 0);
      // The probe carries the sender's clock, big-endian nanoseconds.
      int64_t sent = r.LastStamp();
      int64_t lo = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
      EXPECT_GE(sent, lo);
      // The stamp may lie at most 5 seconds after `before`, which a wrong unit or byte order would
      // miss by far.
      EXPECT_LT(sent - lo, int64_t{5'000'000'000});
    } else {
      EXPECT_EQ(res.rtt.count(), 0);
    }
  }
}

TEST(ProbeUDPEcho, RefusalAndBadAddressFail) {
  // A port nobody listens on: the kernel answers with a refusal.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Closing the socket leaves a port number that was free a moment ago and now has no listener.
  close(fd);
  auto start = std::chrono::steady_clock::now();
  ProbeResult res = ProbeUDPEcho("127.0.0.1", ntohs(a.sin_port), 2s);
  EXPECT_FALSE(res.ok);
  // Well under the 2 s time-out, so the probe must have ended on the error and not by waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a refusal ends the probe early";

  EXPECT_FALSE(ProbeUDPEcho("not-an-ip", 7, 100ms).ok);
  EXPECT_FALSE(ProbeUDPEcho("", 7, 100ms).ok);
}

}  // namespace
}  // namespace utils
