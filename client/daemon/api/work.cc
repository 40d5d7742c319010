#include "client/daemon/api/work.h"

#include <openssl/crypto.h>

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
      threads_.Spawn([s = state_, l = &lane](std::stop_token) { work(s, l); },
                     &lane == &state_->root ? "kelm-root-work" : "kelm-work");
    }
  } else if (lane.idle > 0) {
    --lane.idle;
    ++lane.claims;
    lane.wake.notify_one();
  }
  return true;
}

void WorkPool::work(std::shared_ptr<State> s, Lane* lane) {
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
  const bool allEnded = state_->quiet.wait_for(lock, wait, ended);
  const size_t left = state_->users.busy + state_->root.busy;
  lock.unlock();
  // Every worker counted out is at its last steps; a stuck one stays behind.
  if (allEnded) {
    threads_.JoinAll();
  } else {
    (void)threads_.JoinFor(std::chrono::milliseconds(0));
  }
  return left;
}

size_t WorkPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->users.threads + state_->root.threads;
}

}  // namespace client::daemon::api
