// The parts of gRPC's protocol over HTTP/2 that are not HTTP/2: messages
// with their five-byte prefix, the grpc-timeout and grpc-message headers,
// binary metadata.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/rpc/budget.h"

namespace corelib::rpc {

inline constexpr size_t kPrefixBytes = 5;

// `message` with its prefix: not compressed, its length in four bytes.
std::string FrameMessage(std::string_view message);
// A buffer of a message of `size` bytes with its prefix written; the
// message goes at data() + kPrefixBytes.
std::string FramedBuffer(size_t size);

// What a message kept as a string holds of the heap: the object and its
// buffer with its NUL, so that an empty message costs what it takes too.
inline size_t MessageCost(const std::string& m) { return sizeof(std::string) + m.capacity() + 1; }

// Splits the body of a stream into its messages as its bytes come. A
// message is refused at its prefix, before its bytes are kept: when it is
// compressed (only identity is spoken) or larger than the bound. Its buffer
// is taken whole with its first byte, so that the message never holds more
// than its length (a buffer that doubles as it grows holds up to twice).
class MessageReader {
 public:
  enum class Error { kNone, kCompressed, kTooLarge, kOverBudget, kSecondMessage };

  // `budget` (may be null; must outlive the reader) is charged what the
  // reader holds, by the reader, and a message whose buffer would take it
  // past its limit is refused. `oneMessage`: the body of a call that takes
  // one message, refused as soon as a second begins.
  explicit MessageReader(size_t maxMessage, Budget* budget = nullptr, bool oneMessage = false)
      : max_(maxMessage), budget_(budget), one_(oneMessage) {}
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Takes the next bytes of the body; false once an error stands (the rest
  // is ignored). Whole messages wait in Take.
  bool Feed(std::string_view bytes);
  // The messages complete so far, oldest first; each once. What they hold
  // is no longer the reader's.
  std::vector<std::string> Take();

  Error error() const { return error_; }
  // The announced length of the message refused as too large.
  uint64_t refusedLength() const { return refused_; }
  size_t max() const { return max_; }
  // Bytes of a message begun and not ended (or of a prefix).
  bool Partial() const { return have_ > 0 || open_; }
  // What the reader holds now: its messages' objects and buffers.
  size_t Held() const;

 private:
  void charge();

  size_t max_;
  Budget* budget_;
  bool one_;
  size_t charged_ = 0;
  Error error_ = Error::kNone;
  uint64_t refused_ = 0;
  unsigned char prefix_[kPrefixBytes] = {};
  size_t have_ = 0;  // prefix bytes held while no message is open
  bool open_ = false;
  bool seen_ = false;  // a message has ended (oneMessage)
  size_t want_ = 0;
  std::string current_;
  std::vector<std::string> done_;
  size_t doneCost_ = 0;  // MessageCost of done_'s messages
};

// grpc-timeout ("1S", "250m", "30000000u"): at most eight digits and a unit
// of H, M, S, m, u, n. nullopt when malformed. Hours past what nanoseconds
// hold (kMaxTimeoutHours, the most gRPC's own clients send) are clamped.
inline constexpr int64_t kMaxTimeoutHours = 2562047;
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value);
// A timeout as the header writes it, rounded up to a unit that fits.
std::string FormatTimeout(std::chrono::nanoseconds timeout);

// grpc-message is percent-encoded: every byte outside printable ASCII, and
// '%', as %XX.
std::string PercentEncode(std::string_view text);
// The reverse; a malformed escape stays as it is.
std::string PercentDecode(std::string_view text);

// Metadata whose key ends in "-bin" holds any bytes; HTTP/2 carries its
// value in base64 (RFC 4648's standard alphabet).
bool IsBinaryHeader(std::string_view key);
// Unpadded, as gRPC's peers send it.
std::string EncodeBinaryHeader(std::string_view value);
// The values of one binary header, padded or not; a peer may join repeated
// values with ",". nullopt when any of them is not base64. Each is at most
// three quarters of the header's length, so the header list's bound holds.
std::optional<std::vector<std::string>> DecodeBinaryHeader(std::string_view value);

}  // namespace corelib::rpc
