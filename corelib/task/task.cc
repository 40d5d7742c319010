/*
 * Runs functions on threads that stop cooperatively, and makes waits on time end early on a stop.
 * Spawn shares one TaskState between the registry entry, the thread and the caller's handle; the
 * thread clears its running flag under the state's mutex and then notifies, which is what WaitFor,
 * Stop and JoinFor wait on. Stopping is only a request, so a function that ignores its token holds
 * up JoinAll. Timers builds on this with one registered task that takes functions from a map
 * sorted by due time.
 */
#include "corelib/task/task.h"

#include <pthread.h>

#include <utility>

namespace corelib::task {

namespace {

bool SleepReal(Clock::duration d, std::stop_token st) {
  if (st.stop_requested()) return false;
  if (d <= Clock::duration::zero()) return true;
  // Nobody else can notify these locals; the token passed to wait_for is what wakes the sleep
  // early.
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
  // With factor 100, 100 ms of steady time become 10 s on this clock. Measuring with the steady
  // clock keeps wall time adjustments out of it.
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
  // With a period of 10, next_ at 20 and now at 45, behind is 25, missed is 2 and next_ becomes
  // 50. A sleep that ends slightly early counts as no missed tick. The period must not be zero.
  auto missed = behind < Clock::duration::zero() ? 0 : behind / period_;
  next_ += period_ * (missed + 1);
  return true;
}

TaskRegistry::~TaskRegistry() { JoinAll(); }

std::shared_ptr<TaskState> TaskRegistry::Spawn(std::function<void(std::stop_token)> fn, const char* name) {
  auto state = std::make_shared<TaskState>();
  std::lock_guard lk(m_);
  // Once the owner is shutting down a new task starts already stopped.
  if (stopping_) state->stop.request_stop();
  reapLocked();
  Entry& e = entries_.emplace_back();
  e.state = state;
  e.thread = std::jthread([state, fn = std::move(fn), name] {
    if (name != nullptr) {
      // Linux refuses thread names over 15 bytes plus the terminator. Only the pointer is
      // captured, so the text must live until this copy is made.
      char cut[16] = {};
      for (size_t i = 0; i + 1 < sizeof cut && name[i] != '\0'; ++i) cut[i] = name[i];
      pthread_setname_np(pthread_self(), cut);
    }
    fn(state->stop.get_token());
    {
      // Without the lock, a waiter that has just seen running as true could block after the
      // notification and miss it.
      std::lock_guard l(state->m);
      state->running = false;
    }
    state->cv.notify_all();
  });
  return state;
}

// Needs m_ held. A task calling Spawn from its function still has running set, so it is not asked
// to join itself.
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

std::list<TaskRegistry::Entry> TaskRegistry::takeAllStopped() {
  std::list<Entry> batch;
  std::lock_guard lk(m_);
  stopping_ = true;
  for (auto& e : entries_) e.state->stop.request_stop();
  // The flag, the stop requests and this move share one lock, so a later Spawn lands in the
  // emptied list already stopped, and the next round finds it.
  batch.splice(batch.end(), entries_);
  return batch;
}

void TaskRegistry::JoinAll() {
  for (;;) {
    std::list<Entry> batch = takeAllStopped();
    if (batch.empty()) return;
    // Joined outside m_: a task that is ending may still spawn another.
    for (auto& e : batch) e.thread.join();
  }
}

size_t TaskRegistry::JoinFor(std::chrono::nanoseconds bound) {
  // One deadline covers all tasks together; once it is past, wait_until still checks the flag, so
  // tasks that have ended are joined.
  const auto end = std::chrono::steady_clock::now() + bound;
  size_t left = 0;
  for (;;) {
    std::list<Entry> batch = takeAllStopped();
    if (batch.empty()) return left;
    for (auto& e : batch) {
      bool ended;
      {
        std::unique_lock l(e.state->m);
        ended = e.state->cv.wait_until(l, end, [&] { return !e.state->running; });
      }
      // A jthread left joinable would join in its destructor and break the bound, hence the
      // detach.
      if (ended) {
        e.thread.join();
      } else {
        // It goes on with what it shares; nothing here waits for it.
        e.thread.detach();
        ++left;
      }
    }
  }
}

size_t TaskRegistry::Size() {
  std::lock_guard lk(m_);
  return entries_.size();
}

void Task::Start(TaskRegistry& registry, std::function<void(std::stop_token)> fn, const char* name) {
  Close();
  state_ = registry.Spawn(std::move(fn), name);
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

void Task::Stop() const {
  if (!state_) return;
  state_->stop.request_stop();
  std::unique_lock lk(state_->m);
  state_->cv.wait(lk, [&] { return !state_->running; });
}

std::stop_token Task::Token() const { return state_ ? state_->stop.get_token() : std::stop_token(); }

void After(Task& task, TaskRegistry& registry, std::shared_ptr<const Clock> clock, Clock::duration d,
           std::function<void()> fn, const char* name) {
  task.Start(
      registry,
      [clock = std::move(clock), d, fn = std::move(fn)](std::stop_token st) {
        if (clock->Sleep(d, st)) fn();
      },
      name);
}

Timers::Timers() {
  tasks_.Spawn([this](std::stop_token stop) { run(stop); }, "kelm-timers");
}

Timers::~Timers() { Stop(); }

void Timers::At(Clock::time_point due, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    due_.emplace(due, std::move(fn));
  }
  changed_.notify_one();
}

void Timers::Stop() {
  // Destroyed after mu_ is released, so a captured object's destructor may call At.
  std::multimap<Clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(due_);
  }
  tasks_.JoinAll();
}

void Timers::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      changed_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    const auto next = due_.begin()->first;
    if (Clock::now() < next) {
      // Woken early by one that is due sooner.
      changed_.wait_until(lock, stop, next, [this, next] { return !due_.empty() && due_.begin()->first < next; });
      continue;
    }
    std::function<void()> fn = std::move(due_.begin()->second);
    // Taken out of the map before unlocking, since At and Stop may change it while fn runs.
    due_.erase(due_.begin());
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace corelib::task
