/*
 * Checks CreateFile against real files in a temporary directory that the fixture sets up for each
 * test: the mode of new and existing files, exact content after overwriting, and the text of an
 * open error.
 */
#include "utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/lib/testlib.h"

namespace utils {
namespace {

using testlib::ReadFile;

class FileTest : public ::testing::Test {
 protected:
  static mode_t Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    // Drops the file-type bits, leaving permissions and the set-id and sticky bits.
    return st.st_mode & 07777;
  }
  testlib::TempDir tmp_;
  // Must stay below tmp_, since members are initialised in declaration order.
  const std::string dir_ = tmp_.path();
};

TEST_F(FileTest, NewFileGetsUmaskedMode) {
  const std::string p = dir_ + "/new.conf";
  EXPECT_FALSE(FileExists(p));
  mode_t old = umask(022);
  auto r = CreateFile(p, "a: 1\n");
  // The umask belongs to the whole process, so it is restored before an assertion can leave the
  // test.
  umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(FileExists(p));
  EXPECT_EQ(ReadFile(p), "a: 1\n");
  EXPECT_EQ(Mode(p), 0644u);
}

TEST_F(FileTest, ExistingLongerFileKeepsModeAndGetsExactlyTheNewContent) {
  const std::string p = dir_ + "/old.conf";
  std::ofstream(p) << std::string(10000, 'x');
  ASSERT_EQ(chmod(p.c_str(), 0600), 0);
  // Longer than one write block, not a multiple of it.
  std::string content;
  // Gives 6190 bytes: one block of 4096 and a rest of 2094, yet shorter than the old 10000, so a
  // missing truncation would show.
  for (int i = 0; i < 700; ++i) content += "line " + std::to_string(i) + "\n";
  ASSERT_GT(content.size(), 4096u);
  ASSERT_TRUE(CreateFile(p, content).has_value());
  EXPECT_EQ(ReadFile(p), content);
  EXPECT_EQ(Mode(p), 0600u);
  ASSERT_TRUE(CreateFile(p, "").has_value());
  EXPECT_EQ(ReadFile(p), "");
}

TEST_F(FileTest, OpenFailureIsReturned) {
  auto r = CreateFile(dir_ + "/missing/x.conf", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/missing/x.conf: no such file or directory");
}

}  // namespace
}  // namespace utils
