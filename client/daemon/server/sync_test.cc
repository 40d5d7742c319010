#include "client/daemon/server/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace client::daemon::server {
namespace {

using namespace std::chrono_literals;

TEST(Mutex, WaitEndsOnStopAndAStoppedWaiterNeverGetsTheLock) {
  Mutex mu;
  std::unique_lock held(mu);
  EXPECT_TRUE(mu.HeldByCurrentThread());

  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] {
    auto lock = LockOrStop(mu, stop.get_token());
    return lock.owns_lock();
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(waiter.get());

  // Stopped before the lock was even free: still no lock, and it stays free
  // for others.
  held.unlock();
  auto lock = LockOrStop(mu, stop.get_token());
  EXPECT_FALSE(lock.owns_lock());
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();

  // Without a stop the waiter gets it once it is released.
  held.lock();
  std::stop_source fresh;
  auto second = std::async(std::launch::async, [&] {
    auto l = LockOrStop(mu, fresh.get_token());
    return l.owns_lock() && mu.HeldByCurrentThread();
  });
  std::this_thread::sleep_for(20ms);
  held.unlock();
  EXPECT_TRUE(second.get());
}

TEST(MutexDeathTest, LockedFunctionWithoutTheLockAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertion compiled out";
#else
  Mutex mu;
  EXPECT_DEATH(KELM_ASSERT_HELD(mu), "Server lock not held");
  KELM_ASSERT_NOT_HELD(mu);
  std::lock_guard lock(mu);
  KELM_ASSERT_HELD(mu);
  EXPECT_DEATH(KELM_ASSERT_NOT_HELD(mu), "already held");
#endif
}

TEST(BoundedQueue, HoldsItsCapacityThenTheWriterWaits) {
  BoundedQueue<int> q(101);
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(q.Push(i));
  auto writer = std::async(std::launch::async, [&] { return q.Push(101); });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Pop(), 0);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(q.Size(), 101u);
}

TEST(BoundedQueue, CloseDrainsAbortReleasesABlockedWriter) {
  BoundedQueue<int> closed(2);
  closed.Push(1);
  closed.Push(2);
  closed.Close();
  EXPECT_FALSE(closed.Push(3));
  EXPECT_EQ(closed.Pop(), 1);
  EXPECT_EQ(closed.Pop(), 2);
  EXPECT_EQ(closed.Pop(), std::nullopt);

  BoundedQueue<int> aborted(1);
  aborted.Push(1);
  auto writer = std::async(std::launch::async, [&] { return aborted.Push(2); });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  aborted.Abort();
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(aborted.Pop(), std::nullopt);

  // A reader stopped while waiting on an empty queue.
  BoundedQueue<int> empty(1);
  std::stop_source stop;
  auto reader = std::async(std::launch::async, [&] { return empty.Pop(stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_EQ(reader.get(), std::nullopt);
}

TEST(Ticker, MissedTicksCollapseIntoOneAndTheRhythmStays) {
  // Slow enough that a loaded machine's scheduling delay stays well inside
  // the bounds below (a tick of 10 s takes 100 ms).
  FastClock clock(100);
  Ticker ticker(clock, 10s);
  auto start = clock.Now();
  ASSERT_TRUE(ticker.Wait({}));
  // Busy for about three and a half periods.
  clock.Sleep(35s, {});
  auto before = clock.Now();
  ASSERT_TRUE(ticker.Wait({}));  // the one pending tick, at once
  EXPECT_LT(clock.Now() - before, 5s);
  ASSERT_TRUE(ticker.Wait({}));  // then the grid: the tick at 50 s, not 45+10
  auto at = clock.Now() - start;
  EXPECT_GE(at, 50s);
  EXPECT_LT(at, 58s);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

TEST(Clock, SleepEndsOnStop) {
  auto clock = Clock::Real();
  std::stop_source stop;
  auto sleeper = std::async(std::launch::async, [&] { return clock->Sleep(1h, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_FALSE(sleeper.get());
  EXPECT_TRUE(clock->Sleep(1ms, {}));
}

TEST(WaitGroup, TimedWaitReportsWhetherWorkEnded) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(20ms));
  std::thread t([&] {
    wg.Done();
    wg.Done();
  });
  EXPECT_TRUE(wg.WaitFor(5s));
  t.join();
}

TEST(TaskRegistry, JoinAllStopsAndJoinsEveryTaskIncludingOnesSpawnedWhileEnding) {
  std::atomic<int> ended{0};
  TaskRegistry reg;
  Task a, b;
  for (Task* t : {&a, &b}) {
    t->Start(reg, [&](std::stop_token st) {
      Clock::Real()->Sleep(1h, st);
      ended++;
    });
  }
  // A task that starts another one as it ends.
  reg.Spawn([&](std::stop_token st) {
    Clock::Real()->Sleep(1h, st);
    reg.Spawn([&](std::stop_token) { ended++; });
    ended++;
  });
  EXPECT_TRUE(a.Running());
  EXPECT_FALSE(a.WaitFor(10ms));
  reg.JoinAll();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(reg.Size(), 0u);
  EXPECT_FALSE(a.Running());
  EXPECT_TRUE(a.WaitFor(0ms));

  // After the stop a newly spawned task sees its stop at once.
  reg.Spawn([&](std::stop_token st) {
    if (st.stop_requested()) ended++;
  });
  reg.JoinAll();
  EXPECT_EQ(ended.load(), 5);
}

TEST(Task, CloseStopsWithoutWaitingAndFinishedThreadsAreReaped) {
  TaskRegistry reg;
  Task t;
  EXPECT_FALSE(t.Present());
  std::promise<void> release;
  auto released = release.get_future().share();
  t.Start(reg, [released](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    released.wait();
  });
  std::stop_token tok = t.Token();
  t.Close();  // must not block on the task
  EXPECT_FALSE(t.Present());
  EXPECT_TRUE(tok.stop_requested());
  release.set_value();
  // Each spawn joins the threads that have ended: spawning one task after
  // another, each waited for, brings the registry down to the newest one
  // (the closed task stays until it ends). Kept, they would only grow.
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {
    std::shared_ptr<TaskState> s = reg.Spawn([](std::stop_token) {});
    std::unique_lock lk(s->m);
    ASSERT_TRUE(s->cv.wait_for(lk, 10s, [&] { return !s->running; }));
    lk.unlock();
    reaped = reg.Size() == 1;
    if (!reaped) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(reaped) << reg.Size() << " threads kept";
}

}  // namespace
}  // namespace client::daemon::server
