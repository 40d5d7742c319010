/*
 * Runs the rotation hook with a real file writer and back end in a temporary directory and checks
 * which bytes end up in which copy. Entries are raw text of a chosen length, so the point of each
 * rotation follows from adding lengths. Most tests log through a Rotating object and read the live
 * file and the numbered copies back by name.
 */
#include "corelib/log/rotate.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "corelib/log/file_writer.h"
#include "corelib/log/formatter.h"
#include "corelib/log/test_util.h"

namespace corelib::log {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;

// Formats nothing but the message, so each entry's size is exact.
class RawFormatter final : public Formatter {
 public:
  Result<void> Format(const Entry& entry, std::string& out) const override {
    out.append(entry.message);
    return Ok();
  }
};

// A back end writing raw messages to a file with a rotation hook.
struct Rotating {
  Rotating(const std::string& path, int64_t copies, int64_t limit) : path(path) {
    RotateConf conf{path, copies, limit, 0644};
    // The hook comes first, so it measures what the file held before this back end wrote to it.
    auto h = newRotateHook(conf);
    EXPECT_TRUE(h.has_value());
    hook_ = *h;
    auto w = newFileWriter(path);
    EXPECT_TRUE(w.has_value());
    backend = std::make_unique<BackendLogger>(*w, std::make_shared<RawFormatter>(), logLevelTrace);
    backend->AddHook(hook_);
  }
  void Log(const std::string& msg) { backend->Log(logLevelInfo, msg, nullptr); }
  std::string Live() const { return ReadFile(path); }
  std::string Copy(int k) const { return ReadFile(rotatedName(path, k)); }

  std::string path;
  std::shared_ptr<hook> hook_;
  std::unique_ptr<BackendLogger> backend;
};

// n includes the line end: Line('a', 40) is 39 letters and "\n". It must be at least 1, as n - 1
// is unsigned.
std::string Line(char c, size_t n) { return std::string(n - 1, c) + "\n"; }

TEST(Rotation, SequenceKeepsNewestCopies) {
  TempDir dir;
  Rotating r(dir / "run.log", 3, 100);
  EXPECT_TRUE(Exists(r.path)) << "the live file exists from activation on";
  r.Log(Line('a', 40));
  r.Log(Line('b', 40));
  EXPECT_EQ(r.Live(), Line('a', 40) + Line('b', 40));
  r.Log(Line('c', 40));  // 120 > 100: rotates first, then lands in the fresh file
  EXPECT_EQ(r.Live(), Line('c', 40));
  EXPECT_EQ(r.Copy(0), Line('a', 40) + Line('b', 40));

  // Two lines of 40 fit in 100 and a third would make 120, so e, g and i each start a new file.
  for (char c : {'d', 'e', 'f', 'g', 'h', 'i'}) r.Log(Line(c, 40));
  // Four rotations so far: a+b, c+d, e+f, g+h; the first one's copy is gone.
  EXPECT_EQ(r.Live(), Line('i', 40));
  EXPECT_EQ(r.Copy(0), Line('g', 40) + Line('h', 40));
  EXPECT_EQ(r.Copy(1), Line('e', 40) + Line('f', 40));
  EXPECT_EQ(r.Copy(2), Line('c', 40) + Line('d', 40));
  EXPECT_FALSE(Exists(rotatedName(r.path, 3)));
}

TEST(Rotation, ExistingFileCountsInFull) {
  TempDir dir;
  std::string path = dir / "run.log";
  {
    // The temporary stream is flushed and closed at the end of the statement, so the hook finds
    // all 150 bytes.
    std::ofstream(path) << std::string(150, 'x');
  }
  Rotating r(path, 2, 100);
  EXPECT_EQ(r.hook_->size(), 150);
  r.Log("first\n");
  EXPECT_EQ(r.Live(), "first\n");
  EXPECT_EQ(r.Copy(0), std::string(150, 'x'));
}

TEST(Rotation, OversizedEntryStandsAlone) {
  TempDir dir;
  Rotating r(dir / "run.log", 5, 10);
  // 30 exceeds the limit of 10 even in an empty file. The rotation moves that empty file to copy
  // 0, and the entry is then written whole.
  r.Log(Line('a', 30));
  EXPECT_EQ(r.Live(), Line('a', 30));
  EXPECT_TRUE(Exists(rotatedName(r.path, 0)));
  EXPECT_EQ(r.Copy(0), "") << "even an empty file is rotated";
  r.Log("b\n");
  EXPECT_EQ(r.Live(), "b\n");
  EXPECT_EQ(r.Copy(0), Line('a', 30));
  EXPECT_EQ(r.Copy(1), "");
}

TEST(Rotation, LimitAndCountZero) {
  TempDir dir;
  {
    Rotating r(dir / "nolimit.log", 5, 0);
    for (int i = 0; i < 20; ++i) r.Log(Line('a', 50));
    EXPECT_EQ(r.Live().size(), 1000u);
    EXPECT_EQ(r.hook_->size(), 0) << "no counting without a limit";
    EXPECT_FALSE(Exists(rotatedName(r.path, 0)));
  }
  {
    // With no copies to keep, each rotation deletes the live file. 30 + 30 exceeds 50, so b and c
    // both trigger one.
    Rotating r(dir / "nocopies.log", 0, 50);
    r.Log(Line('a', 30));
    r.Log(Line('b', 30));
    r.Log(Line('c', 30));
    EXPECT_EQ(r.Live(), Line('c', 30)) << "the live file is removed at each rotation";
    EXPECT_FALSE(Exists(rotatedName(r.path, 0)));
  }
}

TEST(Rotation, HandMadeGapIsSkipped) {
  TempDir dir;
  Rotating r(dir / "run.log", 4, 10);
  // A line of 10 bytes exactly fills the limit, so a does not rotate. b and c do, which leaves b
  // in copy 0 and a in copy 1.
  for (char c : {'a', 'b', 'c'}) r.Log(Line(c, 10));
  // Copies now: 0 = b, 1 = a, 2 = empty first rotation.
  ASSERT_EQ(r.Copy(0), Line('b', 10));
  std::filesystem::remove(rotatedName(r.path, 0));
  // With copy 0 missing, a moves from 1 to 2, nothing moves to 1, and the live file with c becomes
  // copy 0.
  r.Log(Line('d', 10));
  EXPECT_EQ(r.Live(), Line('d', 10));
  EXPECT_EQ(r.Copy(0), Line('c', 10));
  EXPECT_FALSE(Exists(rotatedName(r.path, 1))) << "the gap moves up, it is not filled";
  EXPECT_EQ(r.Copy(2), Line('a', 10));
}

TEST(Rotation, FailedRenameRecovers) {
  TempDir dir;
  Rotating r(dir / "run.log", 1, 10);
  r.Log(Line('a', 8));
  // A non-empty directory where the copy goes makes the rename fail (and
  // removing the oldest copy fails silently).
  std::string blocker = rotatedName(r.path, 0);
  std::filesystem::create_directories(blocker + "/inside");

  // b would make 16 of 10, so it rotates and fails; the count restarts at 0 and b brings it to 8.
  // c then reaches 16 and fails again, but reported_ is already set, so nothing is printed.
  for (char c : {'b', 'c'}) {
    testing::Capture err(2);
    r.Log(Line(c, 8));
    std::string reported = err.Take();
    EXPECT_EQ(reported, c == 'b' ? "Failed to fire hook: could not rotate log files: could not rename " + r.path +
                                       " to " + blocker + ": rename " + r.path + " " + blocker +
                                       ": is a directory  \n"
                                 : "")
        << "a fault is reported once";
  }
  EXPECT_EQ(r.Live(), Line('a', 8) + Line('b', 8) + Line('c', 8)) << "the entries are still written";

  std::filesystem::remove_all(blocker);
  testing::Capture err(2);
  // The count stands at 8 after c, so d is due to rotate and this time succeeds. The 24 bytes
  // gathered meanwhile move to copy 0 as one file, larger than the limit.
  r.Log(Line('d', 8));
  EXPECT_EQ(err.Take(), "") << "rotation works again once the cause is gone";
  EXPECT_EQ(r.Live(), Line('d', 8));
  EXPECT_EQ(r.Copy(0), Line('a', 8) + Line('b', 8) + Line('c', 8));
  r.Log(Line('e', 8));
  EXPECT_EQ(r.Live(), Line('e', 8));
  EXPECT_EQ(r.Copy(0), Line('d', 8));
}

TEST(Rotation, ActivationFailure) {
  TempDir dir;
  std::filesystem::create_directories(dir / "run.log");  // a directory cannot be opened for writing
  auto h = newRotateHook(RotateConf{dir / "run.log", 1, 10, 0644});
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "could not open or create log file " + (dir / "run.log") + ": open " +
                                     (dir / "run.log") + ": is a directory ");
}

}  // namespace
}  // namespace corelib::log
