// Where the control server's calls do their work. The server's event loops
// (corelib/rpc) only take a call in and hand it on; the core's work (which waits on the
// core's lock, the manager or a caller's file) runs on these workers, and a
// timer thread drives what a stream does each second.
#pragma once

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

#include "corelib/task/task.h"

namespace client::daemon::api {

// A user as the bounds count it: a uid, nullopt for a caller without
// identity (one more user).
using User = std::optional<uint32_t>;

// Two lanes of workers: one only root's calls use, and one shared by every
// other user, where one user's jobs run at most `perUser` at once and wait
// in order beyond that (without a thread), users taking turns. Workers are
// started as jobs come and end after a while without one.
class WorkPool {
 public:
  WorkPool(size_t usersThreads, size_t perUser, size_t rootThreads,
           std::chrono::milliseconds idleEnd = std::chrono::seconds(10));
  // Stop must have ended every job (or left it behind) before.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job` on the lane of `user`; never blocks. False (and the job is
  // dropped) once Stop has begun.
  bool Submit(const User& user, std::function<void()> job);

  // Takes no more jobs, drops those that wait and waits up to `wait` for
  // those that run. The number still running: a job stuck in the kernel (a
  // caller's file that never answers) is left behind on its thread.
  size_t Stop(std::chrono::milliseconds wait);

  // Workers that exist now, of both lanes.
  size_t Threads() const;

 private:
  struct Lane {
    size_t maxThreads = 0;
    size_t perUser = 0;
    std::map<User, std::deque<std::function<void()>>> waiting;
    std::map<User, size_t> running;
    // The users whose next job may start: waiting work, fewer than perUser
    // running. Each user is here at most once.
    std::deque<User> ready;
    // Jobs that may start now (their users below perUser).
    size_t runnable = 0;
    size_t threads = 0;
    size_t busy = 0;
    size_t idle = 0;
    size_t claims = 0;  // idle workers a Submit has woken for its job
    std::condition_variable wake;
  };
  struct State {
    mutable std::mutex mu;
    bool stopping = false;
    std::condition_variable quiet;  // a worker ended
    Lane users, root;
    std::chrono::milliseconds idleEnd{0};
  };
  static void work(std::shared_ptr<State> s, Lane* lane);

  // Shared with the workers, which a Stop may leave behind.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // The workers' threads: joined by Stop once they ended, else left behind
  // with the state they share.
  corelib::task::TaskRegistry threads_;
};

// Runs short functions at their time on one task of its own (the functions
// hand any real work to a WorkPool).
using Timers = corelib::task::Timers;

}  // namespace client::daemon::api
