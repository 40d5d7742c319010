#include "client/daemon/server/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <string>
#include <thread>
#include <vector>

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

// Threads that each wait once for `mu` as their caller and note, under the
// lock, the order in which they got it. Joined threads that are still
// waiting would hang the test, so every wait is for an event with a bound.
class Line {
 public:
  explicit Line(Mutex& mu) : mu_(mu) {}

  // Starts a waiter named `name` as `who` (nullopt: no scope at all) and
  // returns once it waits. `stop` makes it wait with LockUnlessStopped.
  void Join(const std::string& name, std::optional<CallerClass> who, std::stop_token stop = {}) {
    const size_t before = mu_.Waiting();
    threads_.emplace_back([this, name, who, stop] {
      std::optional<CallScope> scope;
      if (who.has_value()) scope.emplace(*who, stop);
      const bool got = stop.stop_possible() ? mu_.LockUnlessStopped(stop) : (mu_.lock(), true);
      if (!got) return;
      {
        std::lock_guard lk(m_);
        order_.push_back(mu_.HeldByCurrentThread() ? name : name + "(not owner)");
      }
      mu_.unlock();
    });
    ASSERT_TRUE(WaitUntil([&] { return mu_.Waiting() == before + 1; })) << name << " never waited";
  }

  // The order once `n` waiters got the lock.
  std::vector<std::string> Order(size_t n) {
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lk(m_);
      return order_.size() >= n;
    }));
    std::lock_guard lk(m_);
    return order_;
  }

  static bool WaitUntil(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

 private:
  Mutex& mu_;
  std::mutex m_;
  std::vector<std::string> order_;
  std::list<std::jthread> threads_;
};

const CallerClass kAlice = CallerClass::User(1000);
const CallerClass kBob = CallerClass::User(1001);

TEST(MutexOrder, RootAndTheCoresTasksGoBeforeEveryUsersLine) {
  Mutex mu;
  mu.lock();
  Line line(mu);
  line.Join("alice1", kAlice);
  line.Join("alice2", kAlice);
  line.Join("bob1", kBob);
  line.Join("root1", CallerClass::Root());
  line.Join("task", std::nullopt);
  line.Join("root2", CallerClass::Root());
  mu.unlock();
  EXPECT_EQ(line.Order(6),
            (std::vector<std::string>{"root1", "task", "root2", "alice1", "bob1", "alice2"}));
}

TEST(MutexOrder, UsersTakeTurnsWithOneWaiterEachInLine) {
  Mutex mu;
  mu.lock();
  Line line(mu);
  for (const char* name : {"alice1", "alice2", "alice3"}) line.Join(name, kAlice);
  line.Join("bob1", kBob);
  line.Join("bob2", kBob);
  // A caller without identity is one more user.
  line.Join("anon1", CallerClass::NoIdentity());
  line.Join("anon2", CallerClass::NoIdentity());
  mu.unlock();
  EXPECT_EQ(line.Order(7), (std::vector<std::string>{"alice1", "bob1", "anon1", "alice2", "bob2", "anon2",
                                                     "alice3"}));
}

TEST(MutexOrder, AStoppedWaiterLeavesTheLineAndItsUsersNextKeepsTheTurn) {
  Mutex mu;
  mu.lock();
  Line line(mu);
  std::stop_source gone;
  line.Join("alice1", kAlice, gone.get_token());
  line.Join("alice2", kAlice);
  line.Join("bob1", kBob);
  std::stop_source rootGone;
  line.Join("root1", CallerClass::Root(), rootGone.get_token());
  gone.request_stop();
  rootGone.request_stop();
  ASSERT_TRUE(Line::WaitUntil([&] { return mu.Waiting() == 2; }));
  mu.unlock();
  EXPECT_EQ(line.Order(2), (std::vector<std::string>{"alice2", "bob1"}));
  // Nothing left waiting, and the lock is free again.
  EXPECT_TRUE(Line::WaitUntil([&] { return mu.try_lock(); }));
  mu.unlock();
}

// One user whose eight calls take the lock again and again, as soon as they
// release it: another user's waiter gets it after at most the busy user's
// one waiter in line, and root's after the hold under way.
TEST(MutexOrder, ABusyUserHoldsBackOthersByOneHoldAtMost) {
  Mutex mu;
  std::mutex logMu;
  std::vector<std::string> log;
  auto note = [&](std::string who) {
    std::lock_guard lk(logMu);
    log.push_back(std::move(who));
  };
  auto logged = [&] {
    std::lock_guard lk(logMu);
    return log.size();
  };
  auto joinAs = [&](std::string name, CallerClass who) {
    const size_t before = mu.Waiting();
    std::jthread t([&, name, who] {
      CallScope scope(who, {});
      std::lock_guard lk(mu);
      note(name);
    });
    EXPECT_TRUE(Line::WaitUntil([&] { return mu.Waiting() == before + 1; })) << name;
    return t;
  };
  std::atomic<bool> done{false};
  std::vector<std::jthread> busy;
  mu.lock();
  for (int i = 0; i < 8; ++i) {
    busy.emplace_back([&] {
      CallScope scope(kAlice, {});
      while (!done) {
        std::lock_guard lk(mu);
        note("alice");
      }
    });
  }
  ASSERT_TRUE(Line::WaitUntil([&] { return mu.Waiting() == 8; }));
  std::jthread bob1 = joinAs("bob1", kBob);
  mu.unlock();
  ASSERT_TRUE(Line::WaitUntil([&] { return logged() >= 50; }));

  // In the middle of the churn: while this thread (a task, so root) holds
  // the lock, root and bob line up behind alice's eight waiters.
  mu.lock();
  note("task");
  ASSERT_TRUE(Line::WaitUntil([&] { return mu.Waiting() == 8; }));
  std::jthread root = joinAs("root", CallerClass::Root());
  std::jthread bob2 = joinAs("bob2", kBob);
  mu.unlock();
  bob1.join();
  root.join();
  bob2.join();
  done = true;
  busy.clear();

  std::lock_guard lk(logMu);
  auto at = [&](const char* name) { return std::find(log.begin(), log.end(), name) - log.begin(); };
  EXPECT_LE(at("bob1"), 1) << "bob waited behind more than alice's waiter in line";
  EXPECT_EQ(at("root"), at("task") + 1) << "root waited behind alice's calls";
  EXPECT_LE(at("bob2"), at("root") + 2) << "bob waited behind more than alice's waiter in line";
}

// Mutual exclusion and no lost hand-over while every kind of waiter comes
// and goes, some of them stopped while they wait.
TEST(MutexOrder, EveryWaiterGetsTheLockOrLeavesWhenStopped) {
  Mutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> holds{0};
  std::vector<std::jthread> threads;
  const std::vector<std::optional<CallerClass>> callers = {
      std::nullopt, CallerClass::Root(), kAlice, kAlice, kAlice, kBob, kBob, CallerClass::NoIdentity()};
  for (size_t i = 0; i < callers.size() * 2; ++i) {
    threads.emplace_back([&, who = callers[i % callers.size()], i] {
      std::optional<CallScope> scope;
      if (who.has_value()) scope.emplace(*who, std::stop_token{});
      for (int n = 0; n < 300; ++n) {
        std::stop_source stop;
        bool got = false;
        if (n % 3 == 0) {
          // A stop that may come while this one waits, or after it got in.
          std::jthread stopper([&] { stop.request_stop(); });
          got = mu.LockUnlessStopped(stop.get_token());
        } else if (n % 3 == 1) {
          got = mu.try_lock();
        } else {
          mu.lock();
          got = true;
        }
        if (!got) continue;
        if (inside.fetch_add(1) != 0) overlaps++;
        if (!mu.HeldByCurrentThread()) overlaps++;
        holds++;
        if (i % 4 == 0) std::this_thread::yield();
        inside.fetch_sub(1);
        mu.unlock();
      }
    });
  }
  threads.clear();  // a lost hand-over would hang here: ctest's time-out
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(holds.load(), static_cast<int>(callers.size() * 2 * 100));
  EXPECT_EQ(mu.Waiting(), 0u);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(CallScope, NestsAndOutsideACallIsRootWithoutStop) {
  EXPECT_EQ(CallScope::Current(), nullptr);
  EXPECT_EQ(CallScope::Who(), CallerClass::Root());
  EXPECT_FALSE(CallScope::Stop().stop_possible());
  std::stop_source outer, inner;
  {
    CallScope a(kAlice, outer.get_token());
    EXPECT_EQ(CallScope::Who(), kAlice);
    {
      CallScope b(CallerClass::NoIdentity(), inner.get_token());
      EXPECT_EQ(CallScope::Who(), CallerClass::NoIdentity());
      inner.request_stop();
      EXPECT_TRUE(CallScope::Stop().stop_requested());
    }
    EXPECT_EQ(CallScope::Who(), kAlice);
    EXPECT_FALSE(CallScope::Stop().stop_requested());
    // Another thread has no scope of this one's.
    std::async(std::launch::async, [] { EXPECT_EQ(CallScope::Current(), nullptr); }).get();
  }
  EXPECT_EQ(CallScope::Current(), nullptr);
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

TEST(BoundedQueue, HoldsItsWeightThenTheWriterWaitsButAHeavyItemPassesAlone) {
  BoundedQueue<std::string> q(101, 10, [](const std::string& s) { return s.size(); });
  ASSERT_TRUE(q.Push(std::string(6, 'a')));
  ASSERT_TRUE(q.Push(std::string(4, 'b')));
  // Full by weight long before its count.
  auto writer = std::async(std::launch::async, [&] { return q.Push("c"); });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Pop(), std::string(6, 'a'));
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(q.Pop(), std::string(4, 'b'));
  EXPECT_EQ(q.Pop(), "c");
  // Heavier than the whole bound: it waits for an empty queue, then passes.
  ASSERT_TRUE(q.Push("d"));
  auto heavy = std::async(std::launch::async, [&] { return q.Push(std::string(64, 'e')); });
  EXPECT_EQ(heavy.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Pop(), "d");
  EXPECT_TRUE(heavy.get());
  EXPECT_EQ(q.Pop()->size(), 64u);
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

}  // namespace
}  // namespace client::daemon::server
