// Packet framing of the SSH tunnel channel: each IP packet travels as a
// 2-byte big-endian length followed by exactly that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corelib/base/err.h"

namespace client::daemon::provider::vdev {

inline constexpr int defaultMTUSSH = 1420;
inline constexpr size_t frameHeaderLen = 2;

// End of the stream before any byte of a read, and inside one.
inline const corelib::Err ErrEOF("EOF");
inline const corelib::Err ErrUnexpectedEOF("unexpected EOF");

// Something bytes can be read from. Read returns how many bytes it gave
// (at least one), 0 at the end of the stream, or an error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual corelib::Result<size_t> Read(uint8_t* buf, size_t len) = 0;
};

// Something bytes can be written to. Write takes all of them or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual corelib::Result<void> Write(const uint8_t* buf, size_t len) = 0;
};

// The header of a frame of n bytes (n fits in 16 bits).
void putFrameHeader(uint8_t* hdr, size_t n);

// The packet length a frame header gives, when it is 1..max; else
// "invalid frame length N (max M)".
corelib::Result<size_t> frameLength(const uint8_t* hdr, size_t max);

// Fills buf completely: ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends after some.
corelib::Result<void> ReadFull(ByteReader& r, uint8_t* buf, size_t len);

// Writes pkt as one frame with a single Write. scratch must hold
// frameHeaderLen + pkt.size() bytes and pkt.size() must fit in 16 bits;
// the caller guarantees both.
corelib::Result<void> writeFramedPacket(ByteWriter& w, std::span<const uint8_t> pkt,
                                        std::span<uint8_t> scratch);

// Reads one frame into pkt and returns the packet's length. A length of 0
// or above pkt.size() fails with "invalid frame length N (max M)".
corelib::Result<size_t> readFramedPacket(ByteReader& r, std::span<uint8_t> pkt);

}  // namespace client::daemon::provider::vdev
