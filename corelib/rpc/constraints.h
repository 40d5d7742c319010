// What a peer may make one HTTP/2 connection do that costs this end and
// serves no call, counted in one place for the server and the client:
// frames with an empty payload that end nothing, streams refused or reset,
// and PINGs sooner than the peer may send them. Each check returns the
// reason to close the connection (the GOAWAY's text), or null within bounds.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corelib::rpc {

// The frame headers of a connection's input, read ahead of its session
// (which drops a DATA frame of an ended stream without a callback): each
// header is handed to onHead(const nghttp2_frame_hd&) as its bytes come,
// before the session has taken the frames ahead of it in the same bytes.
class FrameHeads {
 public:
  // `skip`: bytes before the first frame (a client's preface, at a server).
  explicit FrameHeads(size_t skip = 0) : skip_(skip) {}

  template <typename OnHead>
  void Feed(const uint8_t* p, size_t n, OnHead&& onHead) {
    while (n > 0) {
      if (skip_ > 0) {
        const size_t k = std::min(skip_, n);
        skip_ -= k, p += k, n -= k;
        continue;
      }
      if (have_ < kHead) {
        const size_t k = std::min(kHead - have_, n);
        std::memcpy(head_ + have_, p, k);
        have_ += k, p += k, n -= k;
        if (have_ < kHead) return;
        nghttp2_frame_hd hd{};
        hd.length = (size_t{head_[0]} << 16) | (size_t{head_[1]} << 8) | head_[2];
        hd.type = head_[3];
        hd.flags = head_[4];
        hd.stream_id = static_cast<int32_t>(((uint32_t{head_[5]} & 0x7f) << 24) | (uint32_t{head_[6]} << 16) |
                                            (uint32_t{head_[7]} << 8) | head_[8]);
        skip_ = hd.length;
        onHead(hd);
        have_ = 0;
      }
    }
  }

 private:
  static constexpr size_t kHead = 9;
  size_t skip_;
  uint8_t head_[kHead] = {};
  size_t have_ = 0;
};

// A token bucket of events per second.
class Bucket {
 public:
  Bucket(uint64_t burst, uint64_t perSecond)
      : burst_(static_cast<double>(burst)), rate_(static_cast<double>(perSecond)), tokens_(burst_) {}
  // Takes one token; false when none was left.
  bool Take(std::chrono::steady_clock::time_point now);

 private:
  double burst_, rate_, tokens_;
  std::chrono::steady_clock::time_point at_;
};

class FloodBounds {
 public:
  struct Limits {
    // Frames in a row whose payload is empty (DATA, HEADERS, CONTINUATION
    // without END_STREAM, or padding only): none does anything, and nghttp2
    // takes any number of them.
    uint32_t emptyFrames = 1;
    // Calls refused or reset before their answer (a token bucket).
    uint64_t resetBurst = 256;
    uint64_t resetsPerSecond = 64;
    // PINGs sooner than this after the last one are strikes; more than
    // maxPingStrikes of them close the connection. A negative count leaves
    // PINGs unbounded.
    std::chrono::milliseconds minPingInterval{1000};
    int maxPingStrikes = -1;
  };

  explicit FloodBounds(const Limits& limits)
      : limits_(limits),
        resets_(limits.resetBurst, limits.resetsPerSecond),
        ended_(limits.resetBurst, limits.resetsPerSecond) {}

  // nghttp2's on_begin_frame: a CONTINUATION is seen only here.
  const char* FrameBegun(const nghttp2_frame_hd& hd);
  // nghttp2's on_frame_recv: a padded frame is empty when its padding is
  // all it carries.
  const char* FrameReceived(const nghttp2_frame& f);
  // A call refused, or reset by the peer, before its answer.
  const char* Refused(std::chrono::steady_clock::time_point now);
  // An empty DATA frame, whatever its flags, on a stream that has ended:
  // nghttp2 drops it unseen. One may come for each stream this end reset,
  // so they share a bucket's rate with the resets.
  const char* EndedStreamFrame(std::chrono::steady_clock::time_point now);
  // A PING from the peer (not an acknowledgement).
  const char* PeerPing(std::chrono::steady_clock::time_point now);
  // The connection did work for a call: PINGs are welcome again.
  void Served() { pingStrikes_ = 0; }

 private:
  const char* empty();

  const Limits limits_;
  uint32_t empty_ = 0;
  Bucket resets_;
  Bucket ended_;
  std::chrono::steady_clock::time_point lastPing_;
  bool pinged_ = false;
  int pingStrikes_ = 0;
};

}  // namespace corelib::rpc
