/*
 * Tests for a file and replaces its content in place, reporting failures as errors that name the
 * operation and the path. CreateFile picks its open flags by asking FileExists, then passes the
 * content to WriteAll in two parts.
 */
#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/base/fd.h"

namespace utils {

bool FileExists(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0;
}

namespace {

// write may take only part of the data, so the loop advances by what was accepted and retries
// after EINTR. A length of 0 succeeds without a system call.
corelib::Result<void> WriteAll(int fd, const char* data, size_t len, const std::string& path) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return corelib::Fail(corelib::OsError("write", path, errno));
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return corelib::Ok();
}

}  // namespace

corelib::Result<void> CreateFile(const std::string& filePath, const std::string& content) {
  const int flags = FileExists(filePath) ? (O_WRONLY | O_TRUNC) : (O_RDWR | O_CREAT | O_TRUNC);
  const corelib::Fd file(open(filePath.c_str(), flags | O_CLOEXEC, 0666));
  if (!file) return corelib::Fail(corelib::OsError("open", filePath, errno));

  // Whole 4096-byte blocks go out as they fill; the rest is the final flush.
  constexpr size_t kBlock = 4096;
  // Integer division rounds down to a block boundary: 10000 bytes give 8192 here and 1808 for the
  // second call. Empty content makes both calls no-ops, and O_TRUNC alone empties the file.
  const size_t whole = content.size() / kBlock * kBlock;
  corelib::Result<void> r = WriteAll(file.get(), content.data(), whole, filePath);
  if (!r.has_value()) {
    std::fputs("util/file write string error\n", stdout);
    std::fflush(stdout);
    return r;
  }
  r = WriteAll(file.get(), content.data() + whole, content.size() - whole, filePath);
  if (!r.has_value()) {
    std::fputs("util/file flush  error\n", stdout);
    std::fflush(stdout);
  }
  return r;
}

}  // namespace utils
