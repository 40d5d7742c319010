/*
 * Routes std::cout through a buffer of its own that writes to descriptor 1 and remembers the first
 * error. UseStdout must run before any output that is to be tracked; FlushStdout then empties the
 * buffer and turns a remembered error into a failed result. Both work on one shared buffer object,
 * and an error stays set once it has occurred.
 */
#include "client/cli/headerless/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <streambuf>

namespace client::cli::headerless {

namespace {

class FdOutputBuf : public std::streambuf {
 public:
  FdOutputBuf(int fd, bool lineBuffered) : fd_(fd), lineBuffered_(lineBuffered) {
    setp(buf_, buf_ + sizeof buf_);
  }
  // 0, or the errno of the first write that failed.
  int Error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    // An eof argument asks only for a flush, so there is no character to store.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    if (lineBuffered_ && c == '\n' && !drain()) return traits_type::eof();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      if (pptr() == epptr() && !drain()) return done;
      const std::streamsize room = epptr() - pptr();
      const std::streamsize take = std::min(room, n - done);
      traits_type::copy(pptr(), s + done, static_cast<size_t>(take));
      pbump(static_cast<int>(take));
      done += take;
    }
    // Runs after the whole text is copied, so a short text of several lines goes out in one write.
    if (lineBuffered_ && traits_type::find(s, static_cast<size_t>(n), '\n') != nullptr) drain();
    return done;
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  // Writes the buffer out; after a failure, output is dropped.
  bool drain() {
    // Saved first because setp resets both pointers; the buffer is free again even if the write
    // fails.
    const char* p = pbase();
    const char* end = pptr();
    setp(buf_, buf_ + sizeof buf_);
    while (error_ == 0 && p < end) {
      ssize_t n = ::write(fd_, p, static_cast<size_t>(end - p));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
      } else {
        p += n;
      }
    }
    return error_ == 0;
  }

  int fd_;
  bool lineBuffered_;
  int error_ = 0;
  char buf_[4096];
};

FdOutputBuf* gStdout = nullptr;

void holdIfClosed(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  const int n = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // open takes the lowest free number, which may be fd itself; closing it then would undo the
  // hold.
  if (n < 0 || n == fd) return;
  dup3(n, fd, O_CLOEXEC);
  ::close(n);
}

}  // namespace

void UseStdout() {
  holdIfClosed(STDOUT_FILENO);
  holdIfClosed(STDERR_FILENO);
  // Never destroyed: std::cout is flushed once more as the process exits.
  gStdout = new FdOutputBuf(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1);
  std::cout.rdbuf(gStdout);
}

corelib::Result<void> FlushStdout() {
  std::cout.flush();
  // The pointer is null until UseStdout has run, and then there is no error to report.
  if (gStdout == nullptr || gStdout->Error() == 0) return {};
  return corelib::Fail(corelib::Wrap(corelib::ErrnoError(gStdout->Error()), "failed to write standard output"));
}

}  // namespace client::cli::headerless
