#include "client/daemon/server/sync.h"

#include <cstdio>
#include <cstdlib>

namespace client::daemon::server {

namespace {
thread_local const CallScope* currentScope = nullptr;
}  // namespace

CallScope::CallScope(CallerClass who, std::stop_token stop)
    : who_(who), stop_(std::move(stop)), outer_(currentScope) {
  currentScope = this;
}

CallScope::~CallScope() { currentScope = outer_; }

const CallScope* CallScope::Current() { return currentScope; }

std::stop_token CallScope::Stop() { return currentScope != nullptr ? currentScope->stop_ : std::stop_token(); }

std::stop_token StopOrCallStop(std::stop_token given) {
  return given.stop_possible() ? given : CallScope::Stop();
}

CallerClass CallScope::Who() { return currentScope != nullptr ? currentScope->who_ : CallerClass::Root(); }

// One thread waiting for the lock, on its own stack. `granted` is set (and
// the owner recorded) by the thread that hands the lock on, under m_.
struct Mutex::Waiter {
  std::thread::id thread = std::this_thread::get_id();
  CallerClass who = CallScope::Who();
  bool granted = false;
  std::condition_variable_any cv;

  UserKey key() const { return who.kind == CallerClass::Kind::User ? UserKey(who.uid) : std::nullopt; }
};

void Mutex::lock() { (void)acquire(nullptr); }

bool Mutex::try_lock() {
  std::lock_guard lk(m_);
  // Free means nobody waits: a release with waiters hands the lock on.
  if (held_) return false;
  held_ = true;
  owner_ = std::this_thread::get_id();
  return true;
}

void Mutex::unlock() {
  std::lock_guard lk(m_);
  handOnLocked();
}

bool Mutex::LockUnlessStopped(std::stop_token st) { return acquire(&st); }

bool Mutex::acquire(const std::stop_token* st) {
  std::unique_lock lk(m_);
  if (st != nullptr && st->stop_requested()) return false;
  if (!held_) {
    held_ = true;
    owner_ = std::this_thread::get_id();
    return true;
  }
  Waiter w;
  enqueueLocked(w);
  if (st == nullptr) {
    w.cv.wait(lk, [&] { return w.granted; });
    return true;
  }
  if (!w.cv.wait(lk, *st, [&] { return w.granted; })) {
    dequeueLocked(w);
    return false;
  }
  if (st->stop_requested()) {
    // Both were ready: the stop wins, and the lock goes on to the next.
    handOnLocked();
    return false;
  }
  return true;
}

void Mutex::enqueueLocked(Waiter& w) {
  if (w.who.kind == CallerClass::Kind::Root) {
    root_.push_back(&w);
    return;
  }
  auto& line = users_[w.key()];
  if (line.empty()) turns_.push_back(w.key());
  line.push_back(&w);
}

void Mutex::dequeueLocked(Waiter& w) {
  if (w.who.kind == CallerClass::Kind::Root) {
    std::erase(root_, &w);
    return;
  }
  // The user keeps its place in turn; its next waiter, if any, takes it.
  const UserKey key = w.key();
  auto it = users_.find(key);
  if (it == users_.end()) return;
  std::erase(it->second, &w);
  if (!it->second.empty()) return;
  users_.erase(it);
  std::erase(turns_, key);
}

void Mutex::handOnLocked() {
  Waiter* next = nullptr;
  if (!root_.empty()) {
    next = root_.front();
    root_.pop_front();
  } else if (!turns_.empty()) {
    const UserKey key = turns_.front();
    turns_.pop_front();
    auto it = users_.find(key);
    next = it->second.front();
    it->second.pop_front();
    // The user's next waiter comes in line behind everyone waiting now.
    if (it->second.empty()) {
      users_.erase(it);
    } else {
      turns_.push_back(key);
    }
  }
  if (next == nullptr) {
    held_ = false;
    owner_ = std::thread::id();
    return;
  }
  owner_ = next->thread;
  next->granted = true;
  // Under m_: a stopped waiter may leave (and its Waiter end) as soon as it
  // gets m_ again.
  next->cv.notify_one();
}

bool Mutex::HeldByCurrentThread() const {
  std::lock_guard lk(m_);
  return held_ && owner_ == std::this_thread::get_id();
}

size_t Mutex::Waiting() const {
  std::lock_guard lk(m_);
  size_t n = root_.size();
  for (const auto& [key, line] : users_) n += line.size();
  return n;
}

namespace detail {
void AssertHeld(const Mutex& mu, bool held, const char* file, int line) {
  if (mu.HeldByCurrentThread() == held) return;
  std::fprintf(stderr, held ? "%s:%d: Server lock not held by the caller of a Locked function\n"
                            : "%s:%d: Server lock already held by the caller of a function that takes it\n",
               file, line);
  std::abort();
}
}  // namespace detail

std::unique_lock<Mutex> LockOrStop(Mutex& mu, std::stop_token st) {
  if (mu.LockUnlessStopped(st)) return std::unique_lock<Mutex>(mu, std::adopt_lock);
  return std::unique_lock<Mutex>(mu, std::defer_lock);
}

void WaitGroup::Add(int n) {
  std::lock_guard lk(m_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds bound) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, bound, [&] { return count_ <= 0; });
}

}  // namespace client::daemon::server
