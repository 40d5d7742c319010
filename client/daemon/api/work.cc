#include "client/daemon/api/work.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <utility>
#include <vector>

namespace client::daemon::api {

WorkPool::WorkPool(size_t usersThreads, size_t perUser, size_t rootThreads, std::chrono::milliseconds idleEnd) {
  state_->users.maxThreads = usersThreads;
  state_->users.perUser = perUser;
  state_->root.maxThreads = rootThreads;
  state_->root.perUser = SIZE_MAX;
  state_->idleEnd = idleEnd;
}

WorkPool::~WorkPool() { Stop(std::chrono::milliseconds(0)); }

bool WorkPool::Submit(const User& user, std::function<void()> job) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) return false;
  Lane& lane = user == 0u ? state_->root : state_->users;
  auto& queue = lane.waiting[user];
  const auto r = lane.running.find(user);
  const size_t running = r == lane.running.end() ? 0 : r->second;
  if (queue.size() < lane.perUser - running) {
    ++lane.runnable;
    if (queue.empty()) lane.ready.push_back(user);
  }
  queue.push_back(std::move(job));
  // A worker for each job that may start now: a free one, woken if it
  // waits, else a new one.
  if (lane.runnable > lane.threads - lane.busy) {
    if (lane.threads < lane.maxThreads) {
      ++lane.threads;
      std::thread(work, state_, &lane).detach();
    }
  } else if (lane.idle > 0) {
    --lane.idle;
    ++lane.claims;
    lane.wake.notify_one();
  }
  return true;
}

void WorkPool::work(std::shared_ptr<State> s, Lane* lane) {
  // Named for what it does, not after the event loop that started it.
  pthread_setname_np(pthread_self(), lane == &s->root ? "kelm-root-work" : "kelm-work");
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->stopping) break;
    if (lane->ready.empty()) {
      ++lane->idle;
      const bool woken = lane->wake.wait_for(lock, s->idleEnd, [&] { return lane->claims > 0 || s->stopping; });
      if (lane->claims > 0) {
        --lane->claims;  // the Submit that woke it counted it out of idle
        continue;
      }
      --lane->idle;
      if (!woken) break;  // nothing came for a while
      continue;
    }
    const User user = lane->ready.front();
    lane->ready.pop_front();
    auto waiting = lane->waiting.find(user);
    std::function<void()> job = std::move(waiting->second.front());
    waiting->second.pop_front();
    size_t& running = lane->running[user];
    ++running;
    --lane->runnable;
    if (waiting->second.empty()) {
      lane->waiting.erase(waiting);
    } else if (running < lane->perUser) {
      lane->ready.push_back(user);  // behind the other users' turns
    }
    ++lane->busy;
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes outside the lock
    lock.lock();
    --lane->busy;
    auto r = lane->running.find(user);
    const size_t before = r->second;
    if (--r->second == 0) lane->running.erase(r);
    // One more of the user's waiting jobs may start now.
    if (auto w = lane->waiting.find(user); w != lane->waiting.end() && w->second.size() > lane->perUser - before) {
      ++lane->runnable;
      if (before == lane->perUser) lane->ready.push_back(user);
    }
  }
  // What OpenSSL keeps for this thread (a TLS handshake or a key made in a
  // job) goes before the thread is counted out. Left to the thread's exit,
  // it would be freed after Stop has returned, beside the process's exit
  // handlers, which free OpenSSL's shared state under it.
  lock.unlock();
  OPENSSL_thread_stop();
  lock.lock();
  --lane->threads;
  s->quiet.notify_all();
}

size_t WorkPool::Stop(std::chrono::milliseconds wait) {
  std::vector<std::function<void()>> dropped;
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  for (Lane* lane : {&state_->users, &state_->root}) {
    for (auto& [user, queue] : lane->waiting) {
      for (auto& job : queue) dropped.push_back(std::move(job));
    }
    lane->waiting.clear();
    lane->ready.clear();
    lane->runnable = 0;
    lane->wake.notify_all();
  }
  const auto ended = [this] { return state_->users.threads + state_->root.threads == 0; };
  state_->quiet.wait_for(lock, wait, ended);
  const size_t left = state_->users.busy + state_->root.busy;
  lock.unlock();
  return left;
}

size_t WorkPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->users.threads + state_->root.threads;
}

Timers::Timers() : thread_([this](std::stop_token stop) { run(stop); }) {}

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
  std::multimap<Clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(due_);
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Timers::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "kelm-timers");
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
    due_.erase(due_.begin());
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace client::daemon::api
