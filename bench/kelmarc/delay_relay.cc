/*
 * Every accepted connection is paired with a new connection to the target, and two threads carry
 * the bytes, one per direction. Within a direction, a reader stamps each chunk with the time it
 * may go and a writer sleeps until then, so reading goes on while earlier chunks wait. The accept
 * thread fills the lists of sockets and threads under `m_`. The destructor relies on an order: end
 * accepting, shut the sockets down, join, and only then close.
 */
#include "bench/kelmarc/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole bench.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

DelayRelay::DelayRelay(const std::string& target, std::chrono::milliseconds oneWay) : oneWay_(oneWay) {
  auto colon = target.rfind(':');
  targetHost_ = target.substr(0, colon);
  targetPort_ = std::stoi(target.substr(colon + 1));
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back for
  // `address_`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayRelay::~DelayRelay() {
  stopping_ = true;
  // Shutdown wakes a blocked accept4, while closing waits until after the join so the descriptor
  // number cannot be reused under the accept thread.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(m_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // No lock is needed here: the acceptor has been joined, so nothing adds to the lists any more.
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

void DelayRelay::acceptLoop() {
  while (!stopping_) {
    int in = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) {
      if (errno == EINTR) continue;
      return;
    }
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(targetPort_));
    inet_pton(AF_INET, targetHost_.c_str(), &a.sin_addr);
    if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(in);
      if (out >= 0) ::close(out);
      continue;
    }
    noDelay(in);
    noDelay(out);
    std::lock_guard lk(m_);
    if (stopping_) {
      ::close(in);
      ::close(out);
      return;
    }
    fds_.push_back(in);
    fds_.push_back(out);
    threads_.emplace_back([this, in, out] { pipe(in, out); });
    threads_.emplace_back([this, in, out] { pipe(out, in); });
  }
}

void DelayRelay::pipe(int from, int to) {
  std::mutex m;
  std::condition_variable cv;
  // A chunk and when it may go; an empty chunk ends the direction.
  std::deque<std::pair<Clock::time_point, std::string>> queue;
  std::thread writer([&] {
    for (;;) {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return !queue.empty(); });
      auto [due, bytes] = std::move(queue.front());
      queue.pop_front();
      // Unlocked before sleeping so the reader can keep queueing. With a 10 ms delay, chunks read
      // at 0 and 3 ms go out at 10 and 13 ms, not 10 and 20.
      lk.unlock();
      if (bytes.empty()) break;
      std::this_thread::sleep_until(due);
      if (!writeAll(to, bytes.data(), bytes.size())) break;
    }
    ::shutdown(to, SHUT_WR);
  });
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lk(m);
    // End of stream and a read error both queue the empty chunk, behind the data still waiting, so
    // that data is sent before the write side is shut down.
    queue.emplace_back(Clock::now() + oneWay_, n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
    cv.notify_one();
    if (n <= 0) break;
  }
  writer.join();
}

}  // namespace bench
