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

namespace {

bool SleepReal(Clock::duration d, std::stop_token st) {
  if (st.stop_requested()) return false;
  if (d <= Clock::duration::zero()) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is only true on a stop: the wait ends on the stop or on time.
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

}  // namespace

Clock::time_point Clock::Now() const { return std::chrono::system_clock::now(); }

bool Clock::Sleep(duration d, std::stop_token st) const { return SleepReal(d, st); }

std::shared_ptr<Clock> Clock::Real() {
  static const std::shared_ptr<Clock> real = std::make_shared<Clock>();
  return real;
}

FastClock::FastClock(double factor)
    : factor_(factor), start_wall_(std::chrono::system_clock::now()), start_steady_(std::chrono::steady_clock::now()) {}

Clock::time_point FastClock::Now() const {
  auto real = std::chrono::steady_clock::now() - start_steady_;
  auto scaled = std::chrono::duration_cast<duration>(std::chrono::duration<double, std::nano>(real) * factor_);
  return start_wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(scaled);
}

bool FastClock::Sleep(duration d, std::stop_token st) const {
  auto real = std::chrono::duration_cast<duration>(std::chrono::duration<double, std::nano>(d) / factor_);
  return SleepReal(real, st);
}

Ticker::Ticker(const Clock& clock, Clock::duration period)
    : clock_(clock), period_(period), next_(clock.Now() + period) {}

bool Ticker::Wait(std::stop_token st) {
  if (st.stop_requested()) return false;
  auto now = clock_.Now();
  if (now < next_) {
    if (!clock_.Sleep(next_ - now, st)) return false;
    now = clock_.Now();
  }
  // Every tick up to now collapses into this one; the next stays on the grid.
  auto behind = now - next_;
  auto missed = behind < Clock::duration::zero() ? 0 : behind / period_;
  next_ += period_ * (missed + 1);
  return true;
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

TaskRegistry::~TaskRegistry() { JoinAll(); }

std::shared_ptr<TaskState> TaskRegistry::Spawn(std::function<void(std::stop_token)> fn) {
  auto state = std::make_shared<TaskState>();
  std::lock_guard lk(m_);
  // Once the owner is shutting down a new task starts already stopped.
  if (stopping_) state->stop.request_stop();
  reapLocked();
  Entry& e = entries_.emplace_back();
  e.state = state;
  e.thread = std::jthread([state, fn = std::move(fn)] {
    fn(state->stop.get_token());
    {
      std::lock_guard l(state->m);
      state->running = false;
    }
    state->cv.notify_all();
  });
  return state;
}

void TaskRegistry::reapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->state->running) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskRegistry::StopAll() {
  std::lock_guard lk(m_);
  stopping_ = true;
  for (auto& e : entries_) e.state->stop.request_stop();
}

void TaskRegistry::JoinAll() {
  for (;;) {
    std::list<Entry> batch;
    {
      std::lock_guard lk(m_);
      stopping_ = true;
      for (auto& e : entries_) e.state->stop.request_stop();
      batch.splice(batch.end(), entries_);
    }
    if (batch.empty()) return;
    // Joined outside m_: a task that is ending may still spawn another.
    for (auto& e : batch) e.thread.join();
  }
}

size_t TaskRegistry::Size() {
  std::lock_guard lk(m_);
  return entries_.size();
}

void Task::Start(TaskRegistry& registry, std::function<void(std::stop_token)> fn) {
  Close();
  state_ = registry.Spawn(std::move(fn));
}

bool Task::Running() const { return state_ != nullptr && state_->running; }

void Task::RequestStop() {
  if (state_) state_->stop.request_stop();
}

void Task::Close() {
  RequestStop();
  state_.reset();
}

bool Task::WaitFor(std::chrono::nanoseconds bound) const {
  if (!state_) return true;
  std::unique_lock lk(state_->m);
  return state_->cv.wait_for(lk, bound, [&] { return !state_->running; });
}

std::stop_token Task::Token() const { return state_ ? state_->stop.get_token() : std::stop_token(); }

}  // namespace client::daemon::server
