// Rotation and file writes on a file system that runs out of room: a tmpfs
// of this test's own mount namespace with few inodes or few pages.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "corelib/log/file_writer.h"
#include "corelib/log/rotate.h"
#include "corelib/log/test_util.h"

namespace corelib::log {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;

class RawFormatter final : public Formatter {
 public:
  Result<void> Format(const Entry& entry, std::string& out) const override {
    out.append(entry.message);
    return Ok();
  }
};

std::string Line(char c, size_t n) { return std::string(n - 1, c) + "\n"; }

// A tmpfs over a scratch folder, unmounted at the end.
class SmallFs : public ::testing::Test {
 protected:
  void Mount(const std::string& options) {
    ASSERT_EQ(::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  // Files in "fill/" until the file system refuses one; how many.
  int FillInodes() {
    std::filesystem::create_directory(dir_ / "fill");
    int n = 0;
    for (; n < 10000; ++n) {
      std::ofstream f(dir_ / ("fill/" + std::to_string(n)));
      if (!f) break;
    }
    return n;
  }

  TempDir dir_;
  bool mounted_ = false;
};

// A rotation whose fresh live file cannot be made (no inode left) renames
// nothing more, whatever comes after; once there is room the live file is
// made again and every copy is where the rotation left it.
TEST_F(SmallFs, FailedReopenRenamesNothingMore) {
  ASSERT_NO_FATAL_FAILURE(Mount("nr_inodes=16,size=1m,mode=0755"));
  const std::string path = dir_ / "run.log";
  for (int k = 0; k < 3; ++k) std::ofstream(rotatedName(path, k)) << "copy " << k << "\n";
  auto h = newRotateHook(RotateConf{path, 100, 100, 0644});
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  auto w = newFileWriter(path);
  ASSERT_TRUE(w.has_value());
  BackendLogger backend(*w, std::make_shared<RawFormatter>(), logLevelTrace);
  backend.AddHook(*h);
  backend.Log(logLevelInfo, Line('a', 40), nullptr);
  backend.Log(logLevelInfo, Line('b', 40), nullptr);
  ASSERT_GT(FillInodes(), 0);

  std::string reported;
  {
    testing::Capture err(2);
    // The first rotates and cannot make the live file; none after renames.
    for (int i = 0; i < 100; ++i) backend.Log(logLevelInfo, Line('c', 40), nullptr);
    reported = err.Take();
  }
  size_t hookLines = 0;
  for (size_t at = reported.find("Failed to fire hook:"); at != std::string::npos;
       at = reported.find("Failed to fire hook:", at + 1)) {
    ++hookLines;
  }
  EXPECT_EQ(hookLines, 1u) << reported;
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ReadFile(rotatedName(path, 0)), Line('a', 40) + Line('b', 40));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ReadFile(rotatedName(path, k + 1)), "copy " + std::to_string(k) + "\n");
  EXPECT_FALSE(Exists(rotatedName(path, 4)));

  std::filesystem::remove(dir_ / "fill/0");
  std::filesystem::remove(dir_ / "fill/1");
  {
    testing::Capture err(2);
    backend.Log(logLevelInfo, Line('d', 40), nullptr);
    backend.Log(logLevelInfo, Line('e', 40), nullptr);
    EXPECT_EQ(err.Take(), "");
  }
  EXPECT_EQ(ReadFile(path), Line('d', 40) + Line('e', 40));
  EXPECT_EQ(ReadFile(rotatedName(path, 0)), Line('a', 40) + Line('b', 40));
  EXPECT_EQ(ReadFile(rotatedName(path, 3)), "copy 2\n");
  EXPECT_FALSE(Exists(rotatedName(path, 4)));
  // And rotation goes on as before.
  backend.Log(logLevelInfo, Line('f', 40), nullptr);
  EXPECT_EQ(ReadFile(path), Line('f', 40));
  EXPECT_EQ(ReadFile(rotatedName(path, 0)), Line('d', 40) + Line('e', 40));
  EXPECT_EQ(ReadFile(rotatedName(path, 4)), "copy 2\n");
}

// A line that a full disk cuts short is taken back: the file holds whole
// lines only, and the next line, once there is room, starts a line of its own.
TEST_F(SmallFs, CutWriteNeverRunsIntoTheNextLine) {
  ASSERT_NO_FATAL_FAILURE(Mount("size=8k,mode=0755"));
  const std::string filler = dir_ / "filler", path = dir_ / "run.log";
  std::ofstream(filler) << std::string(4096, 'x');
  auto w = newFileWriter(path);
  ASSERT_TRUE(w.has_value());
  int written = 0;
  for (; written < 1000; ++written) {
    if (!(*w)->Write(Line('a' + written % 26, 100)).has_value()) break;
  }
  ASSERT_LT(written, 1000) << "the file system never filled";
  const std::string full = ReadFile(path);
  EXPECT_EQ(full.size(), static_cast<size_t>(written) * 100);

  std::filesystem::remove(filler);
  ASSERT_TRUE((*w)->Write(Line('Z', 100)).has_value());
  EXPECT_EQ(ReadFile(path), full + Line('Z', 100));
}

// The file stays open across lines, yet a file moved or removed meanwhile is
// made again by the next line, and the moved one keeps what it had.
TEST(FileWriter, FollowsItsPathAcrossLines) {
  TempDir dir;
  const std::string path = dir / "run.log";
  auto w = newFileWriter(path);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("one\n").has_value());
  std::filesystem::rename(path, dir / "moved");
  ASSERT_TRUE((*w)->Write("two\n").has_value());
  std::filesystem::remove(path);
  ASSERT_TRUE((*w)->Write("three\n").has_value());
  ASSERT_TRUE((*w)->Write("four\n").has_value());
  EXPECT_EQ(ReadFile(dir / "moved"), "one\n");
  EXPECT_EQ(ReadFile(path), "three\nfour\n");
}

}  // namespace
}  // namespace corelib::log
