// Tasks, clocks and timers.
#include "corelib/task/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace corelib::task {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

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
  // A timed wait may end a little before its time under ThreadSanitizer's
  // interceptors (0.12 ms seen, 12 ms of this clock); the grid's 50 against
  // 55 stays plain.
  EXPECT_GE(at, 50s - 100ms);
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

// Tasks that end within the bound are joined; one that does not is left
// behind (counted), goes on with what it shares and ends on its own.
TEST(TaskRegistry, JoinForLeavesBehindOnlyWhatDoesNotEndInTime) {
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto stuckEnded = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> stopped{0};
  TaskRegistry reg;
  for (int i = 0; i < 3; ++i) {
    reg.Spawn([&](std::stop_token st) {
      Clock::Real()->Sleep(1h, st);
      stopped++;
    });
  }
  // Deaf to its stop, as a job stuck in the kernel is.
  reg.Spawn([opened, stuckEnded](std::stop_token) {
    opened.wait();
    *stuckEnded = true;
  });
  EXPECT_EQ(reg.JoinFor(100ms), 1u);
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(reg.Size(), 0u);
  EXPECT_FALSE(*stuckEnded);
  gate->set_value();
  for (int i = 0; i < 500 && !*stuckEnded; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*stuckEnded);
  EXPECT_EQ(reg.JoinFor(0ms), 0u);
}

// A timed task runs its function once its time passed, on the clock it was
// given; stopped first, it never does. Stop waits for the function.
TEST(After, RunsOnceItsTimePassedUnlessStoppedFirst) {
  auto clock = std::make_shared<FastClock>(1000);
  TaskRegistry reg;
  std::atomic<int> ran{0};
  Task soon, never;
  After(soon, reg, clock, 10s, [&] { ran += 1; });  // 10 ms of real time
  After(never, reg, clock, 1000h, [&] { ran += 100; });
  EXPECT_TRUE(soon.WaitFor(30s));
  EXPECT_EQ(ran.load(), 1);
  never.Stop();
  EXPECT_FALSE(never.Running());
  EXPECT_EQ(ran.load(), 1);
}

TEST(Timers, RunInTheirOrderAndNothingAfterStop) {
  Timers timers;
  std::mutex mu;
  std::vector<int> order;
  const auto now = Timers::Clock::now();
  std::promise<void> last;
  timers.At(now + 60ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(3);
    last.set_value();
  });
  timers.At(now + 30ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(2);
  });
  timers.At(now - 1s, [&] {
    std::lock_guard lock(mu);
    order.push_back(1);
  });
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(order, ElementsAre(1, 2, 3));
  }
  std::atomic<bool> late{false};
  timers.At(now + 200ms, [&] { late = true; });
  timers.Stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace corelib::task
