// Tasks and timers: every thread of the programs is a task of a registry,
// and every wait on time goes through a Clock, so stopping, waiting and
// joining work the same everywhere:
//   Clock         now and a sleep that a stop ends; FastClock for tests
//   Ticker        periodic wake-ups that drop ticks missed while busy
//   TaskRegistry  owns threads; JoinAll joins them, JoinFor leaves behind
//                 the ones that do not end in time
//   Task          one stoppable task (thread, stop signal, running flag)
//   Timers        short functions run at their time on one task
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace corelib::task {

// Time for every time-based step.
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual time_point Now() const;
  // Sleeps `d` of this clock's time; false when `st` was stopped first.
  virtual bool Sleep(duration d, std::stop_token st) const;

  // The process's shared real clock.
  static std::shared_ptr<Clock> Real();
};

// A clock that runs `factor` times faster than real time: Now() advances
// `factor` times as fast from the moment of construction and Sleep(d) lasts
// d / factor. Tests run intervals of seconds in milliseconds with it.
class FastClock : public Clock {
 public:
  explicit FastClock(double factor);
  time_point Now() const override;
  bool Sleep(duration d, std::stop_token st) const override;

 private:
  double factor_;
  time_point start_wall_;
  std::chrono::steady_clock::time_point start_steady_;
};

// Ticks every `period` of the clock, the first one period after
// construction. A tick missed while the caller was busy is not queued: at
// most one tick is due at any moment (delivered at once by the next Wait),
// and the following tick keeps the original rhythm.
class Ticker {
 public:
  Ticker(const Clock& clock, Clock::duration period);
  // Waits for the next tick; false when `st` was stopped first.
  bool Wait(std::stop_token st);

 private:
  const Clock& clock_;
  Clock::duration period_;
  Clock::time_point next_;
};

// The shared state of one started task.
struct TaskState {
  std::stop_source stop;
  std::atomic<bool> running{true};
  std::mutex m;
  std::condition_variable cv;
};

// Owns threads. Spawn runs a function on a new thread that stays registered
// until it is joined; JoinAll stops every task and joins them. Finished
// threads are joined (reaped) at the next Spawn. The owner of a registry
// joins it before anything its tasks use goes; JoinFor is for tasks that
// use only what they share, and may be left behind.
class TaskRegistry {
 public:
  TaskRegistry() = default;
  ~TaskRegistry();  // JoinAll
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // `name` names the thread (at most 15 bytes are kept) when given.
  std::shared_ptr<TaskState> Spawn(std::function<void(std::stop_token)> fn, const char* name = nullptr);
  // Requests a stop of every registered task, without waiting; tasks
  // spawned afterwards start with their stop requested.
  void StopAll();
  // StopAll, then joins every thread (also those spawned meanwhile).
  // Must not be called from a registered task.
  void JoinAll();
  // StopAll, then waits up to `bound` for every task to end and joins
  // those that did; the others are detached, and their number returned.
  size_t JoinFor(std::chrono::nanoseconds bound);
  // Threads not yet joined, finished or not.
  size_t Size();

 private:
  struct Entry {
    std::shared_ptr<TaskState> state;
    std::jthread thread;
  };
  void reapLocked();
  std::list<Entry> takeAllStopped();

  std::mutex m_;
  std::list<Entry> entries_;
  bool stopping_ = false;
};

// One stoppable task, in place of a "stop signal, wait group and running
// flag" trio. Start runs fn(stop_token) through a registry; Close requests
// the stop and forgets the task (the stop signal is then absent) without
// waiting; WaitFor waits for its end with a bound. A Task is guarded by the
// lock of its owner like any other field.
class Task {
 public:
  // Starts fn. A task this object still holds is closed first (not waited for).
  void Start(TaskRegistry& registry, std::function<void(std::stop_token)> fn, const char* name = nullptr);
  // A started task is held (its stop signal is present), finished or not.
  bool Present() const { return state_ != nullptr; }
  // A held task whose function has not returned yet.
  bool Running() const;
  // Requests the stop; the task stays held.
  void RequestStop();
  // RequestStop and forget the task.
  void Close();
  // Waits until the held task's function has returned, at most `bound`;
  // true when it has (or none is held).
  bool WaitFor(std::chrono::nanoseconds bound) const;
  // RequestStop, then waits until the function has returned.
  void Stop() const;
  std::stop_token Token() const;

 private:
  std::shared_ptr<TaskState> state_;
};

// Runs `fn` once `d` of `clock`'s time has passed, as a task of `registry`,
// unless the task is stopped first. The clock is shared with the task.
void After(Task& task, TaskRegistry& registry, std::shared_ptr<const Clock> clock, Clock::duration d,
           std::function<void()> fn, const char* name = nullptr);

// Runs short functions at their time on one task of its own (the functions
// hand any real work on).
class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  Timers();
  ~Timers();  // Stop
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` at `due`, at once when it has passed; nothing after Stop.
  void At(Clock::time_point due, std::function<void()> fn);
  // Drops what is due later and joins the task; later calls do nothing.
  void Stop();

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  bool stopped_ = false;
  TaskRegistry tasks_;
};

}  // namespace corelib::task
