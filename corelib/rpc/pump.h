// The bytes between a connection's socket and its HTTP/2 session, the same
// at the server's and the client's end: a turn of reads, and what was taken
// from the session and not yet by the socket, charged to the connection's
// budget.
#pragma once

#include <errno.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "corelib/rpc/budget.h"

namespace corelib::rpc {

// One turn of reads from a non-blocking socket: at most `reads` recv()s into
// buf, each chunk handed to onBytes(n), which says whether to read on; a
// short read ends the turn. Closed and failed say how the socket ended (err
// is the failed recv's errno).
struct ReadTurn {
  enum class End { kTurnDone, kClosed, kFailed };
  End end = End::kTurnDone;
  int err = 0;
};

template <typename OnBytes>
ReadTurn ReadSome(int fd, char* buf, size_t size, int reads, OnBytes&& onBytes) {
  for (int i = 0; i < reads; ++i) {
    const ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (n == 0) return {ReadTurn::End::kClosed, 0};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return {ReadTurn::End::kFailed, errno};
    }
    if (!onBytes(static_cast<size_t>(n))) return {};
    if (static_cast<size_t>(n) < size) return {};
  }
  return {};
}

// What a connection took from its HTTP/2 session and the socket has not
// taken yet. A connection takes more from its session only while this holds
// less than its bound, so a peer that does not read holds up the session and
// not memory.
class SendBuffer {
 public:
  explicit SendBuffer(Budget* budget) : budget_(budget) {}
  ~SendBuffer() {
    if (charged_ > 0) budget_->Release(charged_);
  }
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

  // The bytes the socket has still to take.
  size_t Held() const { return buf_.size() - off_; }
  bool Drained() const { return off_ == buf_.size(); }

  // Once the socket took everything, starts again at the front; a buffer
  // grown past four times `ahead` gives its memory back.
  void Restart(size_t ahead) {
    if (!Drained()) return;
    buf_.clear();
    off_ = 0;
    if (buf_.capacity() > 4 * ahead) buf_.shrink_to_fit();
  }
  // Drops what the socket took, keeping the rest at the front.
  void Compact() {
    buf_.erase(0, off_);
    off_ = 0;
  }
  void Append(const void* data, size_t n) { buf_.append(static_cast<const char*>(data), n); }

  // Writes to fd until it is drained or the socket would block: 0, or the
  // errno of the send that failed.
  int SendTo(int fd) {
    while (off_ < buf_.size()) {
      const ssize_t w = ::send(fd, buf_.data() + off_, buf_.size() - off_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return errno;
      }
      off_ += static_cast<size_t>(w);
    }
    return 0;
  }

  // Brings the budget's count to what is held.
  void Charge() { budget_->Track(charged_, Held()); }

 private:
  Budget* const budget_;
  std::string buf_;
  size_t off_ = 0;
  size_t charged_ = 0;
};

}  // namespace corelib::rpc
