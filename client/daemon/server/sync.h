// Concurrency primitives of the daemon core. Every task of Server is built
// from these, so stopping, waiting and joining work the same everywhere:
//   CallScope     whom a thread works for, and the stop of that call
//   Mutex         the Server lock, handed on by caller; a wait for it can be
//                 ended by a stop
//   WaitGroup     counts running work, with a wait bounded in time
//   BoundedQueue  events between two tasks; the writer closes, the reader aborts
// and, from corelib/task, Clock, FastClock, Ticker, TaskRegistry (owns every
// thread of the core; Destroy joins it) and Task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "corelib/task/task.h"

namespace client::daemon::server {

using corelib::task::Clock;
using corelib::task::FastClock;
using corelib::task::Task;
using corelib::task::TaskRegistry;
using corelib::task::TaskState;
using corelib::task::Ticker;

// Whom a thread of the core works for: root, a local user, or a caller whose
// identity could not be read (one more user, like any uid).
struct CallerClass {
  enum class Kind : uint8_t { Root, User, NoIdentity };
  Kind kind = Kind::Root;
  uint32_t uid = 0;  // only for User

  static CallerClass Root() { return {}; }
  static CallerClass User(uint32_t uid) { return {Kind::User, uid}; }
  static CallerClass NoIdentity() { return {Kind::NoIdentity, 0}; }
  bool operator==(const CallerClass&) const = default;
};

// Set by the control server around the core work of one call, on the thread
// that runs it: whom the call is for and its stop, which fires once the call
// is cancelled (its caller gone, or the daemon stopping). The core orders
// the waiters of its lock by it and ends the manager work of a stopped call.
// Scopes nest; the innermost counts. Threads without one (the core's own
// tasks) count as root and have no stop from here.
class CallScope {
 public:
  CallScope(CallerClass who, std::stop_token stop);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The innermost scope of the calling thread, or nullptr.
  static const CallScope* Current();
  // The calling thread's call stop; a token that never fires outside a call.
  static std::stop_token Stop();
  // Whom the calling thread works for: root outside a call.
  static CallerClass Who();

 private:
  CallerClass who_;
  std::stop_token stop_;
  const CallScope* outer_;
};

// `given` when it can fire, else the calling thread's call stop: what a
// step of the core that was handed no stop of its own ends on.
std::stop_token StopOrCallStop(std::stop_token given);

// A non-recursive lock that satisfies Lockable (std::unique_lock,
// std::lock_guard) and can also be waited for with a stop token.
//
// A release hands the lock to the next waiter, chosen by whom the waiter's
// thread works for (CallScope): root's waiters first, in the order they
// came (a thread without a scope counts as root); then other users, who take
// turns: each user has at most one waiter in line, its further waiters wait
// behind that one in their order, and after a user's waiter got the lock the
// user's next one goes to the end of the line. So root waits for at most the
// hold under way, and one user's many calls never hold back another user by
// more than one hold each. Nobody takes the lock past a waiter: while there
// are waiters it never becomes free in between (try_lock fails then too).
//
// Lock order: the internal std::mutex below is the last lock taken. It is
// held only inside these member functions, for a few steps, and nothing
// that takes another lock runs under it, so a caller may hold any lock when
// it calls them. The Mutex itself ranks above the other locks of the core:
// it may be held while one of those is taken (the configuration module's,
// the port-health monitor's, a BoundedQueue's), never waited for while one
// of those is held; stop callbacks never take it.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  // Waits for the lock unless `st` is stopped first. Returns true with the
  // lock held; false without it when the stop came before the lock, also
  // when both were ready at once: a stopped task must not act.
  bool LockUnlessStopped(std::stop_token st);

  // Whether the calling thread holds the lock.
  bool HeldByCurrentThread() const;

  // Threads waiting for the lock now.
  size_t Waiting() const;

 private:
  struct Waiter;
  using UserKey = std::optional<uint32_t>;  // a user's line; nullopt: no identity
  bool acquire(const std::stop_token* st);
  void enqueueLocked(Waiter& w);
  void dequeueLocked(Waiter& w);
  // Gives the lock to the next waiter, or frees it when none waits.
  void handOnLocked();

  mutable std::mutex m_;
  bool held_ = false;
  std::thread::id owner_;
  std::deque<Waiter*> root_;
  std::map<UserKey, std::deque<Waiter*>> users_;
  // The users with a waiter, in turn order; each one at most once.
  std::deque<UserKey> turns_;
};

// Functions ending in Locked start with this: it aborts a debug build when
// the calling thread does not hold `mu`.
// KELM_ASSERT_NOT_HELD guards functions that take the lock themselves.
#ifdef NDEBUG
#define KELM_ASSERT_HELD(mu) ((void)0)
#define KELM_ASSERT_NOT_HELD(mu) ((void)0)
#else
#define KELM_ASSERT_HELD(mu) ::client::daemon::server::detail::AssertHeld((mu), true, __FILE__, __LINE__)
#define KELM_ASSERT_NOT_HELD(mu) ::client::daemon::server::detail::AssertHeld((mu), false, __FILE__, __LINE__)
#endif

namespace detail {
void AssertHeld(const Mutex& mu, bool held, const char* file, int line);
}  // namespace detail

// A std::unique_lock on `mu` that owns the lock, or owns nothing when `st`
// was stopped first. Use in tasks:
//   auto lock = LockOrStop(mu_, st);
//   if (!lock.owns_lock()) return;
std::unique_lock<Mutex> LockOrStop(Mutex& mu, std::stop_token st);

// Counts work in progress (Add before starting, Done at its end).
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits at most `bound`; true when the count reached zero.
  bool WaitFor(std::chrono::nanoseconds bound);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A FIFO of at most `capacity` items between a writer and a reader, and,
// when given a weight, of at most `maxBytes` of their weight (an item alone
// always fits, however heavy). The writer ends the stream with Close: the
// reader still gets what is queued, then nullopt. The reader gives up with
// Abort: queued items are dropped and a writer blocked in Push returns false
// at once.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, size_t maxBytes = SIZE_MAX, std::function<size_t(const T&)> weight = nullptr)
      : capacity_(capacity), maxBytes_(maxBytes), weight_(std::move(weight)) {}

  // Blocks while the queue is full. False (item dropped) when the queue was
  // closed or aborted, or `st` was stopped, before the item got a place.
  bool Push(T item, std::stop_token st = {}) {
    const size_t w = weight_ ? weight_(item) : 0;
    std::unique_lock lock(m_);
    auto room = [&] {
      return items_.size() < capacity_ && (items_.empty() || (bytes_ <= maxBytes_ && w <= maxBytes_ - bytes_));
    };
    if (!cv_.wait(lock, st, [&] { return closed_ || aborted_ || room(); })) return false;
    if (closed_ || aborted_) return false;
    items_.emplace_back(std::move(item), w);
    bytes_ += w;
    cv_.notify_all();
    return true;
  }

  // The next item; nullopt once the queue is closed and empty, aborted, or
  // `st` was stopped.
  std::optional<T> Pop(std::stop_token st = {}) {
    std::unique_lock lock(m_);
    if (!cv_.wait(lock, st, [&] { return aborted_ || closed_ || !items_.empty(); })) return std::nullopt;
    if (aborted_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front().first);
    bytes_ -= items_.front().second;
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  void Close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  void Abort() {
    std::lock_guard lock(m_);
    aborted_ = true;
    items_.clear();
    bytes_ = 0;
    cv_.notify_all();
  }
  size_t Size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  const size_t maxBytes_;
  const std::function<size_t(const T&)> weight_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<std::pair<T, size_t>> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
};

}  // namespace client::daemon::server
