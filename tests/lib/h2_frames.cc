/*
 * Builds the bytes of HTTP/2 frames, HPACK fields and gRPC messages, and cuts received bytes back
 * into frames. The frame builders all end in Frame, which writes the 9-byte header, and a request
 * is composed from the inside out: fields joined into a block, the block split by HeaderBlock, the
 * frames appended after ClientStart. The builders keep no state, so stream numbers, windows and
 * the peer's dynamic table are the caller's to track. Only FrameReader remembers anything, namely
 * the bytes that do not yet make a whole frame.
 */
#include "tests/lib/h2_frames.h"

namespace testlib::h2 {

namespace {

// Network byte order: the cast to char keeps the low 8 bits of each shifted value.
void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

// Big-endian, so 00 01 2c gives 300. The caller makes sure that the bytes are there; the cast to
// uint8_t keeps bytes from 0x80 up from being sign-extended.
uint32_t Get(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

}  // namespace

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.reserve(9 + payload.size());
  // The length field has 24 bits and counts the payload without the 9 header bytes.
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  // The top bit of the stream field is reserved and goes out as 0.
  Put32(f, stream & 0x7fffffff);
  f += payload;
  return f;
}

std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& values) {
  std::string p;
  // Six bytes an entry, in the order given; a repeated id is written again.
  for (const auto& [id, value] : values) {
    p += static_cast<char>(id >> 8);
    p += static_cast<char>(id);
    Put32(p, value);
  }
  return Frame(kSettings, 0, 0, p);
}

std::string SettingsAck() { return Frame(kSettings, kAck, 0, ""); }

std::string Ping(uint64_t opaque, bool ack) {
  std::string p;
  Put32(p, static_cast<uint32_t>(opaque >> 32));
  Put32(p, static_cast<uint32_t>(opaque));
  return Frame(kPing, ack ? kAck : 0, 0, p);
}

std::string WindowUpdate(uint32_t stream, uint32_t increment) {
  std::string p;
  // The reserved bit is cleared, but an increment of 0 is written as it is.
  Put32(p, increment & 0x7fffffff);
  return Frame(kWindowUpdate, 0, stream, p);
}

std::string RstStream(uint32_t stream, uint32_t code) {
  std::string p;
  Put32(p, code);
  return Frame(kRstStream, 0, stream, p);
}

std::string Data(uint32_t stream, std::string_view payload, bool endStream) {
  return Frame(kData, endStream ? kEndStream : 0, stream, payload);
}

std::string Headers(uint32_t stream, std::string_view block, uint8_t flags) {
  return Frame(kHeaders, flags, stream, block);
}

std::string Continuation(uint32_t stream, std::string_view block, bool endHeaders) {
  return Frame(kContinuation, endHeaders ? kEndHeaders : 0, stream, block);
}

std::string HeaderBlock(uint32_t stream, std::string_view block, bool endStream, size_t maxFrame) {
  const uint8_t end = endStream ? kEndStream : 0;
  if (block.size() <= maxFrame) return Headers(stream, block, kEndHeaders | end);
  // END_STREAM belongs on HEADERS even when CONTINUATION frames follow, as those have no such
  // flag.
  std::string out = Headers(stream, block.substr(0, maxFrame), end);
  // 40000 bytes at 16384 a frame give 16384, 16384 and 7232. maxFrame must be above 0, or `at`
  // would not advance.
  for (size_t at = maxFrame; at < block.size(); at += maxFrame) {
    const std::string_view part = block.substr(at, maxFrame);
    out += Continuation(stream, part, at + part.size() >= block.size());
  }
  return out;
}

std::string ClientStart(const std::vector<std::pair<uint16_t, uint32_t>>& settings) {
  return std::string(kPreface) + Settings(settings);
}

std::string Integer(uint32_t value, int prefixBits, uint8_t high) {
  const uint32_t max = (1u << prefixBits) - 1;
  std::string out;
  if (value < max) {
    out += static_cast<char>(high | value);
    return out;
  }
  // A prefix of all ones means that more bytes follow, 7 bits each, lowest first. 1337 with 5
  // bits: 31 goes into the prefix, 1306 is left, giving 1f 9a 0a. A value equal to max still needs
  // a closing 00.
  out += static_cast<char>(high | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

std::string String(std::string_view s) { return Integer(static_cast<uint32_t>(s.size()), 7, 0) + std::string(s); }

std::string Indexed(uint32_t index) { return Integer(index, 7, 0x80); }

std::string Literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + String(name) + String(value);
}

std::string LiteralIndexed(std::string_view name, std::string_view value) {
  return std::string(1, '\x40') + String(name) + String(value);
}

std::string RequestHeaders(std::string_view path, std::string_view extra) {
  std::string block;
  // The pseudo-headers come first, as HTTP/2 wants them before the regular fields.
  for (const auto& [name, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "localhost"},
           {"content-type", "application/grpc"}, {"te", "trailers"}}) {
    block += Literal(name, value);
  }
  return block + std::string(extra);
}

std::string GrpcMessage(std::string_view body) {
  std::string m(1, '\0');
  Put32(m, static_cast<uint32_t>(body.size()));
  return m + std::string(body);
}

std::optional<ReadFrame> FrameReader::Next() {
  // An incomplete frame leaves at_ where it was, so the next call parses the same header again.
  if (buf_.size() - at_ < 9) return std::nullopt;
  const size_t len = Get(buf_, at_, 3);
  if (buf_.size() - at_ < 9 + len) return std::nullopt;
  ReadFrame f;
  f.type = static_cast<uint8_t>(buf_[at_ + 3]);
  f.flags = static_cast<uint8_t>(buf_[at_ + 4]);
  f.stream = Get(buf_, at_ + 5, 4) & 0x7fffffff;
  f.payload = buf_.substr(at_ + 9, len);
  at_ += 9 + len;
  // The consumed head goes once it is most of the buffer: amortised.
  if (at_ > (1 << 16) && at_ * 2 > buf_.size()) {
    buf_.erase(0, at_);
    at_ = 0;
  }
  return f;
}

std::string AckFor(const ReadFrame& f) {
  // Frames that are themselves acknowledgements get no answer, or two peers would answer each
  // other without end.
  if (f.type == kSettings && (f.flags & kAck) == 0) return SettingsAck();
  if (f.type == kPing && (f.flags & kAck) == 0) return Frame(kPing, kAck, 0, f.payload);
  return {};
}

}  // namespace testlib::h2
