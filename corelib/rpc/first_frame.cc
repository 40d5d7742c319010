/*
 * Classifies the start of a server's byte stream by decoding the 9-byte frame header by hand. It
 * keeps no state between calls: while the result is kIncomplete, the caller must pass the bytes
 * again from the start with more appended.
 */
#include "corelib/rpc/first_frame.h"

#include <algorithm>

namespace corelib::rpc {

// Named apart: the library's files may be built as one unit.
namespace first_frame_detail {
namespace {

constexpr size_t kFrameHeader = 9;
constexpr uint8_t kTypeSettings = 4;
constexpr uint8_t kTypeGoaway = 7;
// The largest frame a peer may send before SETTINGS raised it.
constexpr size_t kMaxFrame = 16384;

uint32_t Get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace
}  // namespace first_frame_detail

using namespace first_frame_detail;

FirstFrame ReadFirstFrame(std::string_view received, size_t maxDebugData) {
  FirstFrame out;
  if (received.size() < kFrameHeader) return out;
  const auto* b = reinterpret_cast<const unsigned char*>(received.data());
  const size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
  // The top bit of the stream id is reserved and must be ignored, hence the mask.
  const bool stream0 = (Get32(b + 5) & 0x7fffffff) == 0;
  // The header alone settles this case; the payload need not have arrived.
  if (b[3] == kTypeSettings && stream0) {
    out.kind = FirstFrame::Kind::kSettings;
    return out;
  }
  // A GOAWAY needs 8 bytes for its two fixed fields. Checking the length before waiting for the
  // payload means that a bad one is never waited for.
  if (b[3] != kTypeGoaway || !stream0 || len < 8 || len > kMaxFrame) {
    out.kind = FirstFrame::Kind::kOther;
    return out;
  }
  if (received.size() < kFrameHeader + len) return out;
  out.kind = FirstFrame::Kind::kGoaway;
  out.lastStreamId = Get32(b + kFrameHeader) & 0x7fffffff;
  out.errorCode = Get32(b + kFrameHeader + 4);
  // With len 2000 there are 1992 bytes of text, of which the default bound keeps 1024.
  out.debugData.assign(received.data() + kFrameHeader + 8, std::min(len - 8, maxDebugData));
  return out;
}

}  // namespace corelib::rpc
