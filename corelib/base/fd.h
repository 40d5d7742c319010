// An owned file descriptor, closed when it goes: the one owner of every
// descriptor the programs hold, so no path (an early return, an error, an
// exception) can leak one or close one twice.
#pragma once

#include <unistd.h>

#include <utility>

namespace corelib {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor on; this owner holds none afterwards.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (if any) and takes `f`.
  void reset(int f = -1) {
    if (fd_ >= 0 && fd_ != f) ::close(fd_);
    fd_ = f;
  }
  // Closes now, for a caller that reports the failure of close(2): its
  // result, or 0 when none was held.
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace corelib
