// The client's transparent retry: a call the server provably never
// processed goes once more to the channel's next connection, its request
// replayed from what the call kept of it.
//
// The pieces: the replay buffer (the whole messages a call's stream took,
// kept until the call is committed to its attempt), the calls handed back
// by the connections and waiting for the next one, and the retrier thread
// that makes that connection and hands them to it. While it connects, each
// waiting call ends on its own deadline or cancel, and the connect is given
// up once no call waits for it.
//
// Lifetime: the retrier lives in what the channel shares with its
// connections (Shared), and its thread holds that and the channel's connect
// (through Start's `owner` and `connect`) until it exits, so that a call's
// `done` it runs may drop the last handle of the channel. Its state is
// under the calls' lock (Shared::mu). Stop, from the channel's close: no
// call is taken any more, every call still waiting ends ("the channel was
// closed"), and the thread is joined, or detached when Stop runs on it.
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
  // deadline when callDeadline) while `settled` says false; null with
  // *failed. `settled` is asked often, and never under a lock of the
  // channel's.
  using Connect = std::function<std::shared_ptr<CallHost>(SteadyClock::time_point until, bool callDeadline,
                                                          const std::function<bool()>& settled, Status* failed)>;

  // callsMu: the lock of every call of the channel (Shared::mu).
  explicit Retrier(std::mutex& callsMu) : callsMu_(callsMu) {}
  ~Retrier() { Stop(); }
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // Under the calls' lock, which also keeps it from changing: whether the
  // channel is closing, when no call is taken any more.
  bool ClosingLocked() const { return closing_; }
  // Under the calls' lock, when not closing: takes a call handed back for
  // another attempt.
  void PushLocked(std::shared_ptr<CallState> c);
  // Starts the thread, which holds `owner` and `connect` until it exits.
  void Start(std::shared_ptr<void> owner, std::chrono::milliseconds connectTimeout, Connect connect);
  // Never under the calls' lock.
  void Stop();

 private:
  void run(const Connect& connect);
  // Under the calls' lock: the waiting calls whose cancel or deadline came
  // end, their completions into `later`.
  void settleLocked(std::vector<std::function<void()>>& later);
  // Under the calls' lock: every waiting call ends with the channel.
  void endAllLocked(std::vector<std::function<void()>>& later);

  std::mutex& callsMu_;
  std::chrono::milliseconds connectTimeout_{0};
  // Under callsMu_.
  std::condition_variable cv_;
  std::vector<std::shared_ptr<CallState>> calls_;
  bool closing_ = false;
  // Set by Start, taken by Stop.
  std::mutex threadMu_;
  std::thread thread_;
};

}  // namespace corelib::rpc::client_detail
