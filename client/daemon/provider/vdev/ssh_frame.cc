#include "client/daemon/provider/vdev/ssh_frame.h"

#include <cstring>

namespace client::daemon::provider::vdev {

using corelib::Fail;
using corelib::Result;

Result<void> ReadFull(ByteReader& r, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = r.Read(buf + got, len - got);
    if (!n.has_value()) return Fail(n.error());
    if (*n == 0) return Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
    got += *n;
  }
  return corelib::Ok();
}

void putFrameHeader(uint8_t* hdr, size_t n) {
  hdr[0] = static_cast<uint8_t>(n >> 8);
  hdr[1] = static_cast<uint8_t>(n);
}

Result<size_t> frameLength(const uint8_t* hdr, size_t max) {
  const size_t n = (size_t{hdr[0]} << 8) | hdr[1];
  if (n == 0 || n > max) return Fail(corelib::Errorf("invalid frame length {} (max {})", n, max));
  return n;
}

Result<void> writeFramedPacket(ByteWriter& w, std::span<const uint8_t> pkt,
                               std::span<uint8_t> scratch) {
  const size_t n = pkt.size();
  putFrameHeader(scratch.data(), n);
  std::memcpy(scratch.data() + frameHeaderLen, pkt.data(), n);
  return w.Write(scratch.data(), frameHeaderLen + n);
}

Result<size_t> readFramedPacket(ByteReader& r, std::span<uint8_t> pkt) {
  uint8_t hdr[frameHeaderLen];
  if (auto ok = ReadFull(r, hdr, sizeof hdr); !ok.has_value()) return Fail(ok.error());
  auto len = frameLength(hdr, pkt.size());
  if (!len.has_value()) return Fail(len.error());
  const size_t n = *len;
  if (auto ok = ReadFull(r, pkt.data(), n); !ok.has_value()) {
    // Inside a frame even the end of the stream at the first body byte is
    // a cut frame.
    if (corelib::Is(ok.error(), ErrEOF)) return Fail(ErrUnexpectedEOF);
    return Fail(ok.error());
  }
  return n;
}

}  // namespace client::daemon::provider::vdev
