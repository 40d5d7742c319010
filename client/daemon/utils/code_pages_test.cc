#include "client/daemon/utils/code_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace client::daemon::utils {
namespace {

// The resident KiB of the mapping that starts at `addr`, from smaps.
long ResidentKiB(const void* addr) {
  char head[32];
  std::snprintf(head, sizeof(head), "%lx-", reinterpret_cast<unsigned long>(addr));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in = false;
  while (std::getline(smaps, line)) {
    if (line.rfind(head, 0) == 0) in = true;
    long kib = 0;
    if (in && std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) return kib;
  }
  return -1;
}

// Two private mappings of the test's own program: one only read, one written
// and then made read-only (the way relocated data is). The first is given
// back and still reads the same; the second keeps what was written.
TEST(ReleaseCodePagesTest, DropsCleanMappingsOnlyAndKeepsTheirContent) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t len = static_cast<size_t>(page) * 8;
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* clean = static_cast<unsigned char*>(::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0));
  auto* dirty = static_cast<unsigned char*>(::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ASSERT_NE(clean, MAP_FAILED);
  ASSERT_NE(dirty, MAP_FAILED);
  unsigned sum = 0;
  for (size_t i = 0; i < len; i += static_cast<size_t>(page)) sum += clean[i];
  std::memcpy(dirty + 1, "kelm", 4);
  ASSERT_EQ(::mprotect(dirty, len, PROT_READ), 0);
  ASSERT_GT(ResidentKiB(clean), 0);

  auto released = ReleaseCodePages();
  ASSERT_TRUE(released.has_value()) << released.error().Message();
  EXPECT_GT(*released, 0u);
  EXPECT_EQ(ResidentKiB(clean), 0);
  EXPECT_EQ(std::memcmp(dirty + 1, "kelm", 4), 0);

  unsigned again = 0;
  for (size_t i = 0; i < len; i += static_cast<size_t>(page)) again += clean[i];
  EXPECT_EQ(again, sum);
  // The program's own code runs on after it was given back.
  EXPECT_TRUE(ReleaseCodePages().has_value());
  ::munmap(clean, len);
  ::munmap(dirty, len);
}

}  // namespace
}  // namespace client::daemon::utils
