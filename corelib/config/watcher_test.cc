#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "corelib/config/files.h"
#include "corelib/config/loader.h"
#include "corelib/config/test_records.h"

namespace corelib::config {
namespace {

using namespace testing_records;
using namespace std::chrono_literals;

// Counts change callbacks and lets a test wait for them.
class Recorder {
 public:
  std::function<void(const Event&)> Callback() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits until at least n callbacks came or the time is up; returns the count.
  size_t WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_.size();
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

std::string Timeout(int n) { return "grpc:\n    timeout: " + std::to_string(n) + "\n"; }

std::unique_ptr<Loader<ClientConfig>> Watched(const std::string& dir, Recorder& rec) {
  auto l = Init<ClientConfig>("c.yaml", FileTypeYAML, {dir});
  EXPECT_TRUE(l.has_value());
  (*l)->OnConfigChange(rec.Callback());
  auto w = (*l)->WatchConfig();
  EXPECT_TRUE(w.has_value()) << w.error().Message();
  return std::move(*l);
}

TEST(WatchTest, QuickWritesGiveOneCallbackAndSameContentNone) {
  TempDir tmp;
  WriteText(tmp / "c.yaml", Timeout(1));
  Recorder rec;
  auto loader = Watched(tmp.path(), rec);

  WriteText(tmp / "c.yaml", Timeout(2));
  WriteText(tmp / "c.yaml", Timeout(3));
  ASSERT_EQ(rec.WaitFor(1, 2s), 1u);
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].Name, tmp / "c.yaml");
  EXPECT_EQ(rec.Events()[0].Operation, Op::Write);
  EXPECT_EQ(loader->Get().Grpc.Timeout, 3);

  // Rewritten with the same values (other text, same record): no callback.
  WriteText(tmp / "c.yaml", "grpc: {timeout: 3}\n# same\n");
  EXPECT_EQ(rec.WaitFor(2, 700ms), 1u);

  // A file the reload cannot read keeps the old record, silently.
  WriteText(tmp / "c.yaml", "- broken\n");
  EXPECT_EQ(rec.WaitFor(2, 400ms), 1u);
  EXPECT_EQ(loader->Get().Grpc.Timeout, 3);

  // An atomic replacement is a change too.
  ASSERT_TRUE(AtomicWriteFile(tmp / "c.yaml", Timeout(4)).has_value());
  EXPECT_EQ(rec.WaitFor(2, 2s), 2u);
  EXPECT_EQ(loader->Get().Grpc.Timeout, 4);
}

TEST(WatchTest, RemovedFileEndsTheWatch) {
  TempDir tmp;
  WriteText(tmp / "c.yaml", Timeout(1));
  Recorder rec;
  auto loader = Watched(tmp.path(), rec);
  ASSERT_EQ(unlink((tmp / "c.yaml").c_str()), 0);
  std::this_thread::sleep_for(400ms);
  WriteText(tmp / "c.yaml", Timeout(2));
  EXPECT_EQ(rec.WaitFor(1, 900ms), 0u);
  EXPECT_EQ(loader->Get().Grpc.Timeout, 1);
}

TEST(WatchTest, RetargetedLinksAreCaught) {
  TempDir tmp;
  WriteText(tmp / "data/one.yaml", Timeout(1));
  WriteText(tmp / "data/two.yaml", Timeout(2));
  WriteText(tmp / "data/three.yaml", Timeout(3));
  std::filesystem::create_directories(tmp / "conf");
  std::filesystem::create_directories(tmp / "links");
  // conf/c.yaml -> links/current -> data/one.yaml
  std::filesystem::create_symlink(tmp / "data/one.yaml", tmp / "links/current");
  std::filesystem::create_symlink(tmp / "links/current", tmp / "conf/c.yaml");
  Recorder rec;
  auto loader = Watched(tmp / "conf", rec);
  ASSERT_EQ(loader->Get().Grpc.Timeout, 1);

  // Outside the watched folder: only the link poll sees it.
  std::filesystem::create_symlink(tmp / "data/two.yaml", tmp / "links/next");
  std::filesystem::rename(tmp / "links/next", tmp / "links/current");
  ASSERT_EQ(rec.WaitFor(1, 2s), 1u);
  EXPECT_EQ(loader->Get().Grpc.Timeout, 2);

  // The file's own link replaced in the watched folder.
  std::filesystem::create_symlink(tmp / "data/three.yaml", tmp / "conf/next");
  std::filesystem::rename(tmp / "conf/next", tmp / "conf/c.yaml");
  ASSERT_EQ(rec.WaitFor(2, 2s), 2u);
  EXPECT_EQ(loader->Get().Grpc.Timeout, 3);
}

// Destroying the loader while changes are pending or a callback runs must
// stop and join everything (the sanitizer build checks for leaks and races).
TEST(WatchTest, LoaderDestroyedMidWatch) {
  TempDir tmp;
  for (int round = 0; round < 12; ++round) {
    WriteText(tmp / "c.yaml", Timeout(round));
    Recorder rec;
    auto loader = Watched(tmp.path(), rec);
    loader->OnConfigChange([&](const Event& e) {
      std::this_thread::sleep_for(50ms);  // still running when the loader goes
      rec.Callback()(e);
    });
    WriteText(tmp / "c.yaml", Timeout(100 + round));
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
    loader.reset();
  }
}

}  // namespace
}  // namespace corelib::config
