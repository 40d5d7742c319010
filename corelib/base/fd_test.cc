#include "corelib/base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace corelib {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each way an owner lets its descriptor go closes it exactly once: never
// while another owner (or the caller, after release) holds it, and never
// twice (a second close would hit whatever took the number meanwhile).
TEST(Fd, ClosesOnceWhateverWayItGoes) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  Fd a(raw[0]);
  Fd b(raw[1]);
  {
    Fd moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), raw[0]);
    Fd& same = b;
    b = std::move(same);  // a self-move keeps it
    EXPECT_TRUE(IsOpen(raw[1]));
    moved.reset(raw[0]);  // taking what it holds keeps it open
    EXPECT_TRUE(IsOpen(raw[0]));
  }
  EXPECT_FALSE(IsOpen(raw[0]));

  const int kept = b.release();
  EXPECT_FALSE(b);
  EXPECT_EQ(b.Close(), 0);
  EXPECT_TRUE(IsOpen(kept));
  Fd again(kept);
  EXPECT_EQ(again.Close(), 0);
  EXPECT_FALSE(IsOpen(kept));
  EXPECT_EQ(again.Close(), 0);
}

}  // namespace
}  // namespace corelib
