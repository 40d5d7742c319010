/*
 * Counts costly peer behaviour on one connection and turns a passed limit into a reason string, or
 * null while within it. Empty frames are judged at frame begin or, when padded, after receipt,
 * both feeding one run counter that a frame with content resets. Refusals and frames on ended
 * streams each draw on a token bucket, while PINGs are judged by the gap since the last one.
 */
#include "corelib/rpc/constraints.h"

#include <algorithm>

namespace corelib::rpc {

bool Bucket::Take(std::chrono::steady_clock::time_point now) {
  if (at_ != std::chrono::steady_clock::time_point()) {
    // A default at_ marks the first call, which finds the bucket full. Later calls refill by
    // elapsed time, capped at the burst: at 64 per second, half a second adds 32 tokens.
    tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - at_).count());
  }
  // Moves on even when the take fails, so that no stretch of time is credited twice; fractions of
  // a token stay in tokens_.
  at_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

namespace {

bool Carries(uint8_t type) { return type == NGHTTP2_DATA || type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION; }

bool EndsStream(uint8_t type, uint8_t flags) {
  // END_STREAM isn't defined for CONTINUATION, so that bit can't exempt one from the count.
  return type != NGHTTP2_CONTINUATION && (flags & NGHTTP2_FLAG_END_STREAM) != 0;
}

}  // namespace

const char* FloodBounds::empty() {
  if (++empty_ > limits_.emptyFrames) return "too many frames with an empty payload";
  return nullptr;
}

const char* FloodBounds::FrameBegun(const nghttp2_frame_hd& hd) {
  // Other frame types leave the run as it is: a PING between two empty DATA frames doesn't break
  // it.
  if (!Carries(hd.type) || EndsStream(hd.type, hd.flags)) return nullptr;
  // A padded frame's payload is known only once it is read.
  if ((hd.flags & NGHTTP2_FLAG_PADDED) != 0) return nullptr;
  if (hd.length > 0) {
    empty_ = 0;
    return nullptr;
  }
  return empty();
}

const char* FloodBounds::FrameReceived(const nghttp2_frame& f) {
  const nghttp2_frame_hd& hd = f.hd;
  if ((hd.type != NGHTTP2_DATA && hd.type != NGHTTP2_HEADERS) || (hd.flags & NGHTTP2_FLAG_PADDED) == 0 ||
      EndsStream(hd.type, hd.flags)) {
    return nullptr;
  }
  const size_t padding = hd.type == NGHTTP2_DATA ? f.data.padlen : f.headers.padlen;
  // nghttp2's padlen includes the pad length byte, so a DATA frame of length 11 with 10 bytes of
  // padding has padlen 11 and counts as empty.
  if (hd.length > padding) {
    empty_ = 0;
    return nullptr;
  }
  return empty();
}

const char* FloodBounds::Refused(std::chrono::steady_clock::time_point now) {
  return resets_.Take(now) ? nullptr : "too many calls refused or reset on one connection";
}

const char* FloodBounds::EndedStreamFrame(std::chrono::steady_clock::time_point now) {
  return ended_.Take(now) ? nullptr : "too many frames with an empty payload on ended streams";
}

const char* FloodBounds::PeerPing(std::chrono::steady_clock::time_point now) {
  const bool soon = pinged_ && now - lastPing_ < limits_.minPingInterval;
  pinged_ = true;
  lastPing_ = now;
  // The increment comes last, so strikes grow only when a limit is set and the PING came early.
  // With a limit of 2, the third strike closes.
  if (limits_.maxPingStrikes >= 0 && soon && ++pingStrikes_ > limits_.maxPingStrikes) return "too_many_pings";
  return nullptr;
}

}  // namespace corelib::rpc
