/*
 * Gives gRPC an event engine that runs closures and timers on a single worker thread and offers no
 * listeners, connections or DNS. Run and RunAfter both become entries in one queue ordered by due
 * time, which the worker empties one task at a time. The engine and its worker share ownership of
 * that queue, so either may go first. UseOneThreadEngine installs the factory and affects only
 * engines made after it.
 */
#include "client/cli/handler/engine.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <absl/functional/any_invocable.h>
#include <absl/status/status.h>
#include <absl/status/statusor.h>
#include <grpc/event_engine/event_engine.h>

namespace client::cli::handler {

namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;
using Clock = std::chrono::steady_clock;

// Set once by each worker for itself, so it is true on the worker of any OneThreadEngine, not just
// the one being asked.
thread_local bool onWorker = false;

// The queue and the worker's loop. The worker holds it too, so that an
// engine released by one of its own tasks can let the worker finish alone.
class Tasks {
 public:
  EventEngine::TaskHandle Add(Clock::time_point at, absl::AnyInvocable<void()> fn, const std::shared_ptr<Tasks>& self) {
    std::lock_guard lk(mu_);
    // Ids start at 1, so the handle {0, 0} matches no task and a later Cancel on it returns false.
    if (stop_) return EventEngine::TaskHandle{{0, 0}};
    const intptr_t id = next_++;
    queue_.emplace(Key{at, id}, std::move(fn));
    due_.emplace(id, at);
    if (!worker_.joinable()) {
      // The worker starts with the first task, so an unused engine costs no thread. The new thread
      // blocks on mu_ until Add returns.
      worker_ = std::thread([self] { self->loop(); });
    }
    cv_.notify_one();
    return EventEngine::TaskHandle{{id, 0}};
  }

  // Returns false once the worker has taken the task, because loop erases its due_ entry before
  // running it.
  bool Cancel(EventEngine::TaskHandle h) {
    std::lock_guard lk(mu_);
    auto d = due_.find(h.keys[0]);
    if (d == due_.end()) return false;
    queue_.erase(Key{d->second, d->first});
    due_.erase(d);
    return true;
  }

  // Ends the worker; tasks not yet run are dropped.
  void Stop() {
    std::thread worker;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      // Moving the thread out under the lock lets the join happen without it; the worker needs mu_
      // to see stop_ and leave.
      worker = std::move(worker_);
    }
    cv_.notify_all();
    if (!worker.joinable()) return;
    // A thread cannot join itself. When a task releases the engine, the worker is detached and
    // ends its loop on its own share of the queue.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }

 private:
  using Key = std::pair<Clock::time_point, intptr_t>;

  void loop() {
    onWorker = true;
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // The earliest task is looked up afresh on each pass: while waiting for one due in 5 s, a
      // new one due in 3 s wakes the worker and becomes first.
      auto first = queue_.begin();
      if (const Clock::time_point due = first->first.first; due > Clock::now()) {
        // A copy: the wait reads its deadline again after waking, and a
        // Cancel while it waits frees the entry.
        cv_.wait_until(lk, due);
        continue;
      }
      absl::AnyInvocable<void()> fn = std::move(first->second);
      // The id is read through first, so this must come before the entry is erased.
      due_.erase(first->first.second);
      queue_.erase(first);
      lk.unlock();
      // Runs unlocked so that the task can call Add or Cancel; a task that blocks holds up all
      // later ones.
      fn();
      // Destroys the captures before relocking, since they may hold the last reference to the
      // engine, whose Stop takes mu_.
      fn = nullptr;
      lk.lock();
    }
    queue_.clear();
    due_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, absl::AnyInvocable<void()>> queue_;  // by due time, then order
  std::unordered_map<intptr_t, Clock::time_point> due_;
  intptr_t next_ = 1;
  bool stop_ = false;
  std::thread worker_;
};

class OneThreadEngine final : public EventEngine {
 public:
  ~OneThreadEngine() override { tasks_->Stop(); }

  bool IsWorkerThread() override { return onWorker; }

  void Run(Closure* closure) override { Run([closure] { closure->Run(); }); }
  void Run(absl::AnyInvocable<void()> closure) override { tasks_->Add(Clock::now(), std::move(closure), tasks_); }
  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return RunAfter(when, [closure] { closure->Run(); });
  }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    return tasks_->Add(Clock::now() + when, std::move(closure), tasks_);
  }
  bool Cancel(TaskHandle handle) override { return tasks_->Cancel(handle); }

  // kelmarc's sockets are the poller's; nothing asks an engine for them.
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(Listener::AcceptCallback,
                                                           absl::AnyInvocable<void(absl::Status)>,
                                                           const EndpointConfig&,
                                                           std::unique_ptr<MemoryAllocatorFactory>) override {
    return absl::UnimplementedError("no listeners in kelmarc's event engine");
  }
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress&, const EndpointConfig&,
                           MemoryAllocator, Duration) override {
    // The failure is queued instead of reported here, so the callback never runs inside Connect.
    Run([cb = std::move(on_connect)]() mutable { cb(absl::UnimplementedError("no connections in kelmarc's event engine")); });
    return ConnectionHandle{{0, 0}};
  }
  bool CancelConnect(ConnectionHandle) override { return false; }
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override { return nullptr; }

 private:
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

}  // namespace

void UseOneThreadEngine() {
  grpc_event_engine::experimental::SetEventEngineFactory(
      [] { return std::unique_ptr<EventEngine>(new OneThreadEngine()); });
}

}  // namespace client::cli::handler
