// HTTP/2 as a hostile peer writes it: frames built byte by byte, HPACK
// header blocks from literals and table references (never Huffman), the
// request headers of a gRPC call, and a reader that splits what a server
// sends back into frames. Nothing here checks what it is asked to write, so
// that tests can send what a well-behaved client never would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testlib::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum Type : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

enum Flag : uint8_t {
  kEndStream = 0x1,
  kAck = 0x1,
  kEndHeaders = 0x4,
};

enum Setting : uint16_t {
  kHeaderTableSize = 1,
  kMaxConcurrentStreams = 3,
  kInitialWindowSize = 4,
  kMaxFrameSize = 5,
  kMaxHeaderListSize = 6,
};

enum ErrorCode : uint32_t {
  kNoError = 0,
  kProtocolError = 1,
  kRefusedStream = 7,
  kCancel = 8,
  kEnhanceYourCalm = 11,
};

// The frame size every peer must take before the settings say otherwise.
inline constexpr size_t kDefaultMaxFrame = 16384;
// The largest window a peer may grant.
inline constexpr uint32_t kMaxWindow = 0x7fffffff;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& values = {});
std::string SettingsAck();
std::string Ping(uint64_t opaque, bool ack = false);
std::string WindowUpdate(uint32_t stream, uint32_t increment);
std::string RstStream(uint32_t stream, uint32_t code);
std::string Data(uint32_t stream, std::string_view payload, bool endStream);
std::string Headers(uint32_t stream, std::string_view block, uint8_t flags = kEndHeaders);
std::string Continuation(uint32_t stream, std::string_view block, bool endHeaders);
// A header block in frames of at most `maxFrame` bytes: HEADERS, then
// CONTINUATION frames for the rest, END_HEADERS on the last.
std::string HeaderBlock(uint32_t stream, std::string_view block, bool endStream, size_t maxFrame = kDefaultMaxFrame);
// What a client sends first: the preface and its SETTINGS.
std::string ClientStart(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {});

// ---- HPACK (RFC 7541) ----

// An integer with an N-bit prefix; `high` holds the bits of the first byte
// above the prefix (the field's kind).
std::string Integer(uint32_t value, int prefixBits, uint8_t high = 0);
// A string literal without Huffman coding.
std::string String(std::string_view s);
// A field from the static or dynamic table (1 byte below index 127).
std::string Indexed(uint32_t index);
// A literal field with a new name, not added to the dynamic table.
std::string Literal(std::string_view name, std::string_view value);
// A literal field with a new name that the decoder adds to its dynamic table
// (the newest entry is kFirstDynamicIndex).
std::string LiteralIndexed(std::string_view name, std::string_view value);
inline constexpr uint32_t kFirstDynamicIndex = 62;
// What an entry costs in the dynamic table (default size 4096).
inline size_t EntrySize(std::string_view name, std::string_view value) { return name.size() + value.size() + 32; }

// The request headers of a gRPC call of `path` (e.g. "/client.cli.CLI/Info"),
// all literals without indexing, followed by `extra`, already encoded.
std::string RequestHeaders(std::string_view path, std::string_view extra = {});
// A gRPC message: the 5-byte prefix (uncompressed) and `body`.
std::string GrpcMessage(std::string_view body);

// ---- reading ----

struct ReadFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// Splits bytes as they come into whole frames.
class FrameReader {
 public:
  void Feed(const char* data, size_t n) { buf_.append(data, n); }
  // The next whole frame, or nullopt until more bytes come.
  std::optional<ReadFrame> Next();
  size_t Buffered() const { return buf_.size() - at_; }

 private:
  std::string buf_;
  size_t at_ = 0;
};

// What a client answers to a server's SETTINGS or PING; empty for any other
// frame.
std::string AckFor(const ReadFrame& f);

// Whether a frame ends its stream for the client: trailers, or a reset.
inline bool EndsStream(const ReadFrame& f) {
  return f.type == kRstStream || ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream) != 0);
}

}  // namespace testlib::h2
