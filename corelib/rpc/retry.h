// The client's transparent retry: a call the server provably never
// processed goes once more to the channel's next connection, its request
// replayed from what the call kept of it.
//
// The pieces: the replay buffer (the whole messages a call's stream took,
// kept until the call is committed to its attempt), the batch (the calls
// handed back by the connections, waiting for the next one), and the
// retrier thread that makes that connection and hands the batch to it.
//
// Lifetime: the channel owns its Retrier (through the state it shares with
// its connections) and stops it before it closes its connections; Stop
// joins the thread, or, run on the retrier's own thread, detaches it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corelib/rpc/status.h"

namespace corelib::rpc::client_detail {

struct CallState;

// The request bytes a call keeps for its one more attempt; a call whose
// request outgrew them is not tried again.
inline constexpr size_t kReplayBytes = 256 * 1024;

// A message the call's stream took whole (under the calls' lock): kept for
// another attempt while the call may have one and it fits, the call
// committed otherwise. The bytes kept, which the caller charges.
size_t KeepForReplay(CallState& c, std::string&& message);

// Puts a call back as before its first attempt (under the calls' lock):
// what its stream took queued again ahead of what it did not, what it
// received and its charges gone, committed (this is its last attempt).
void RewindForRetry(CallState& c);

// What takes a call for its next attempt: a connection of the channel.
class CallHost {
 public:
  virtual ~CallHost() = default;
  virtual void Add(const std::shared_ptr<CallState>& c) = 0;
};

class Retrier {
 public:
  using SteadyClock = std::chrono::steady_clock;
  // The channel's usable connection, made within `until` (a call's
  // deadline when callDeadline) while `cancelled` says false; null with
  // *failed.
  using Connect = std::function<std::shared_ptr<CallHost>(SteadyClock::time_point until, bool callDeadline,
                                                          const std::function<bool()>& cancelled, Status* failed)>;

  // callsMu: the lock of every call of the channel (Shared::mu).
  explicit Retrier(std::mutex& callsMu) : callsMu_(callsMu) {}
  ~Retrier() { Stop(); }
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // Whether the channel is closing: no call is handed back any more.
  bool Closing();
  // Takes a call handed back for another attempt.
  void Push(std::shared_ptr<CallState> c);
  // Starts the thread, once; under the caller's own lock of its connect.
  void Start(std::chrono::milliseconds connectTimeout, Connect connect);
  // No more attempts; joins the thread, or detaches it when on it.
  void Stop();

 private:
  void loop();

  std::mutex& callsMu_;
  std::chrono::milliseconds connectTimeout_{0};
  Connect connect_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<CallState>> calls_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace corelib::rpc::client_detail
