/*
 * Cuts a byte stream into length-prefixed packets inside one fixed buffer. The bytes from start_
 * to end_ are committed but not yet given out: Commit moves end_ forward, Next moves start_
 * forward, and Space shifts the rest to the front before a read.
 */
#include "client/daemon/provider/vdev/ssh_frame.h"

#include <algorithm>
#include <cstring>

namespace client::daemon::provider::vdev {

using corelib::Fail;
using corelib::Result;

void putFrameHeader(uint8_t* hdr, size_t n) {
  // 1420 is 0x058C, so its header is 05 8C.
  hdr[0] = static_cast<uint8_t>(n >> 8);
  hdr[1] = static_cast<uint8_t>(n);
}

Result<size_t> frameLength(const uint8_t* hdr, size_t max) {
  const size_t n = (size_t{hdr[0]} << 8) | hdr[1];
  if (n == 0 || n > max) return Fail(corelib::Errorf("invalid frame length {} (max {})", n, max));
  return n;
}

// A capacity below 2050 for 2048-byte packets is raised to 2050, as the largest frame could
// otherwise never become whole.
FrameSplitter::FrameSplitter(size_t maxPacket, size_t capacity)
    : max_(maxPacket),
      cap_(std::max(capacity, frameHeaderLen + maxPacket)),
      buf_(std::make_unique<uint8_t[]>(cap_)) {}

std::span<uint8_t> FrameSplitter::Space() {
  // The part of a frame still waiting moves to the front, so that there is
  // always room for the rest of it.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buf_.get() + end_, cap_ - end_};
}

void FrameSplitter::Commit(size_t n) { end_ += std::min(n, cap_ - end_); }

Result<std::span<const uint8_t>> FrameSplitter::Next() {
  if (end_ - start_ < frameHeaderLen) return std::span<const uint8_t>();
  auto len = frameLength(buf_.get() + start_, max_);
  if (!len.has_value()) return Fail(len.error());
  // start_ stays on the header, so the next call reads the same length again.
  if (end_ - start_ - frameHeaderLen < *len) return std::span<const uint8_t>();
  const uint8_t* pkt = buf_.get() + start_ + frameHeaderLen;
  start_ += frameHeaderLen + *len;
  return std::span<const uint8_t>(pkt, *len);
}

const corelib::Err& FrameSplitter::EndOfStream() const {
  return start_ == end_ ? ErrEOF : ErrUnexpectedEOF;
}

}  // namespace client::daemon::provider::vdev
