// Packet framing of the SSH tunnel channel: each IP packet travels as a
// 2-byte big-endian length followed by exactly that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "corelib/base/err.h"

namespace client::daemon::provider::vdev {

inline constexpr int defaultMTUSSH = 1420;
inline constexpr size_t frameHeaderLen = 2;
// The largest packet a frame may carry; a longer one ends receiving.
inline constexpr size_t maxFramePacket = 2048;

// End of the stream between frames, and inside one.
inline const corelib::Err ErrEOF("EOF");
inline const corelib::Err ErrUnexpectedEOF("unexpected EOF");

// The header of a frame of n bytes (n fits in 16 bits).
void putFrameHeader(uint8_t* hdr, size_t n);

// The packet length a frame header gives, when it is 1..max; else
// "invalid frame length N (max M)".
corelib::Result<size_t> frameLength(const uint8_t* hdr, size_t max);

// Splits the channel's byte stream into packets however the reads cut it:
// a read goes into Space(), Commit(n) takes its n bytes in, and Next()
// gives the packets that are whole.
class FrameSplitter {
 public:
  // Packets of 1..maxPacket bytes; reads of up to `capacity` bytes at once
  // (at least one whole frame).
  FrameSplitter(size_t maxPacket, size_t capacity);

  // Where the next read goes; it may invalidate the packets Next gave.
  std::span<uint8_t> Space();
  void Commit(size_t n);
  // The next whole packet, or an empty span until the rest of it comes. A
  // length of 0 or above maxPacket fails with "invalid frame length N (max
  // M)"; nothing after it can be framed.
  corelib::Result<std::span<const uint8_t>> Next();
  // What the end of the stream means now: ErrEOF between frames,
  // ErrUnexpectedEOF inside one.
  const corelib::Err& EndOfStream() const;

 private:
  size_t max_;
  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0;  // first byte not yet given out
  size_t end_ = 0;    // end of what was committed
};

}  // namespace client::daemon::provider::vdev
