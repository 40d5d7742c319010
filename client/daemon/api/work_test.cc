// The workers and the admission of calls, without gRPC.

#include "client/daemon/api/work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/api/admission.h"
#include "tests/lib/testlib.h"

namespace client::daemon::api {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A latch the jobs wait on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// One user's jobs run at most perUser at once and in order; the rest wait
// without a thread while other users' jobs and root's run.
TEST(WorkPool, OneUserWaitsPastItsShareAndOthersRun) {
  WorkPool pool(4, 2, 2);
  std::atomic<int> running{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<bool> released(6, false);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.Submit(1000u, [&, i] {
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      ++running;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released[i]; });
      --running;
    }));
  }
  EXPECT_TRUE(testlib::WaitUntil([&] { return running == 2; }, 20s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running, 2) << "a user's jobs past its share ran";
  EXPECT_EQ(pool.Threads(), 2u) << "a thread for a job that waits";

  std::promise<void> other, root;
  ASSERT_TRUE(pool.Submit(2000u, [&] { other.set_value(); }));
  ASSERT_TRUE(pool.Submit(0u, [&] { root.set_value(); }));
  EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(root.get_future().wait_for(5s), std::future_status::ready);

  // One place frees at a time, so exactly the next job in turn takes it.
  for (int done = 0; done < 4; ++done) {
    {
      std::lock_guard lock(mu);
      released[done] = true;
    }
    cv.notify_all();
    EXPECT_TRUE(testlib::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return order.size() == static_cast<size_t>(done) + 3;
        },
        20s));
  }
  {
    std::lock_guard lock(mu);
    released.assign(6, true);
    // The first two started together, in either order; the rest in turn.
    EXPECT_THAT(std::vector<int>(order.begin() + 2, order.end()), ElementsAre(2, 3, 4, 5));
  }
  cv.notify_all();
  EXPECT_TRUE(testlib::WaitUntil([&] { return running == 0; }, 20s));
  EXPECT_LE(pool.Threads(), 4u + 2u);
}

// Root's lane is its own: users holding every shared worker leave root's
// jobs running.
TEST(WorkPool, RootsLaneIsNotTakenByUsers) {
  WorkPool pool(2, 8, 1);
  Gate gate;
  std::atomic<int> running{0};
  for (uint32_t u = 1; u <= 4; ++u) {
    pool.Submit(u, [&] {
      ++running;
      gate.Wait();
    });
  }
  EXPECT_TRUE(testlib::WaitUntil([&] { return running == 2; }, 20s));
  std::promise<void> root;
  pool.Submit(0u, [&] { root.set_value(); });
  EXPECT_EQ(root.get_future().wait_for(5s), std::future_status::ready);
  gate.Open();
  EXPECT_EQ(pool.Stop(5s), 0u);
}

// Stop drops what waits and waits a bounded time for what runs; a job that
// never ends is left behind, counted.
TEST(WorkPool, StopLeavesAStuckJobBehindAndDropsTheRest) {
  auto stuck = std::make_shared<Gate>();
  std::atomic<bool> droppedRan{false};
  {
    WorkPool pool(1, 1, 1);
    ASSERT_TRUE(pool.Submit(1000u, [stuck] { stuck->Wait(); }));
    ASSERT_TRUE(pool.Submit(1000u, [&] { droppedRan = true; }));
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.Stop(300ms), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(pool.Submit(0u, [] {})) << "work taken after Stop";
  }
  stuck->Open();  // the thread left behind ends on its own
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(droppedRan);
}

// Each bound of one user, and of all users together; root is never refused
// or counted; the places come back with the last copy of a ticket, the
// working one as soon as the work lets it go.
TEST(Admission, BoundsEachUserAndAllUsersButNeverRoot) {
  Limits limits;
  limits.callsPerUser = 3;
  limits.callsAllUsers = 3;
  limits.transfersPerUser = 1;
  limits.monitorsPerUser = 1;
  limits.logCollectionsPerUser = 2;
  limits.logBytesPerUser = 100;
  Admission admission(limits);
  const server::Caller alice{1000, 1000, 1}, bob{2000, 2000, 2}, root{0, 0, 3};
  // A call's place with its headers, then what it holds with its request.
  auto admit = [&](const std::optional<server::Caller>& who, Holds holds, Ticket* t) -> std::optional<Status> {
    if (auto refused = admission.Admit(who, t)) return refused;
    return admission.Hold(who, holds, t);
  };

  std::vector<Ticket> held(4);
  EXPECT_FALSE(admit(alice, Holds::kTransfer, &held[0]).has_value());
  const auto second = admit(alice, Holds::kTransfer, &held[1]);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(second->error_message(),
            "too many uploads, downloads and feedback streams of this user at once (at most 1)");
  held[1] = Ticket{};
  EXPECT_FALSE(admit(alice, Holds::kLogCollection, &held[1]).has_value());
  EXPECT_EQ(held[1].logBytes, 50);
  EXPECT_FALSE(admit(alice, Holds::kMonitor, &held[2]).has_value());
  // Headers alone take the place: a stream that never sends its request.
  EXPECT_EQ(admission.Admit(alice, &held[3])->error_message(), "too many calls of this user at once (at most 3)");
  EXPECT_EQ(admission.CallsOf(1000u), 3u);

  // A monitor takes no working place: two of all users' three are taken.
  Ticket b1, b2;
  EXPECT_FALSE(admit(std::nullopt, Holds::kNothing, &b1).has_value());  // no identity: one more user
  EXPECT_EQ(admit(bob, Holds::kNothing, &b2)->error_message(), "too many calls of local users at once (at most 3)");

  for (int i = 0; i < 100; ++i) {
    Ticket r;
    EXPECT_FALSE(admit(root, Holds::kTransfer, &r).has_value());
    EXPECT_EQ(r.mine, nullptr);
    EXPECT_EQ(r.logBytes, INT64_MAX);
  }
  EXPECT_EQ(admission.CallsOf(0u), 0u);

  // A working place goes before the call's own: its answer may still wait.
  held[0].working.reset();
  b2 = Ticket{};
  EXPECT_FALSE(admit(bob, Holds::kNothing, &b2).has_value());
  EXPECT_EQ(admission.CallsOf(1000u), 3u);
  held[0] = Ticket{};
  EXPECT_EQ(admission.CallsOf(1000u), 2u);
  b1 = Ticket{};
  EXPECT_FALSE(admit(alice, Holds::kTransfer, &held[0]).has_value()) << "the transfer came back";
}

}  // namespace
}  // namespace client::daemon::api
