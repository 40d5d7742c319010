// A TCP relay on loopback that holds every byte back for a fixed time in
// each direction: a manager behind it looks as far away as `oneWay` twice.
// The kernels of these machines have no netem queueing discipline, so the
// delay is made here.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class DelayRelay {
 public:
  // Listens on 127.0.0.1 (a free port) and relays each connection to
  // `target` ("127.0.0.1:PORT").
  DelayRelay(const std::string& target, std::chrono::milliseconds oneWay);
  // Closes the listener and every relayed connection, and joins their threads.
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // "127.0.0.1:PORT"; empty when the relay could not listen.
  const std::string& Address() const { return address_; }

 private:
  void acceptLoop();
  // Copies from one socket to the other, each chunk sent `oneWay_` after it
  // was read.
  void pipe(int from, int to);

  std::string targetHost_;
  int targetPort_ = 0;
  std::chrono::milliseconds oneWay_;
  int listenFd_ = -1;
  std::string address_;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace bench
