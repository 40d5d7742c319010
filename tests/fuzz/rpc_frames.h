// HTTP/2 frames for the gRPC harnesses, made from the fuzzer's bytes: each
// step takes an operation byte and its arguments, so that an input is a
// sequence of frames a peer sends (headers compressed by nghttp2's own
// deflater, messages with true and false prefixes, floods of empty
// messages and of empty frames, and any frame at all). The same steps serve
// both sides: `server` says whether the frames go to a server (request
// headers) or to a client (response headers and trailers). Exchange plays
// the peer that sends them.
#pragma once

#include <errno.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz.h"

namespace kelm::fuzz {

// Takes bytes from the front of the input, each read bounded.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  uint8_t Byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  uint32_t U16() { return (uint32_t{Byte()} << 8) | Byte(); }
  uint32_t U32() { return (U16() << 16) | U16(); }
  // A length byte and that many bytes.
  std::string_view Text() {
    const size_t n = std::min<size_t>(Byte(), data_.size());
    std::string_view t = data_.substr(0, n);
    data_.remove_prefix(n);
    return t;
  }

 private:
  std::string_view data_;
};

enum : uint8_t { kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                 kWindowUpdate = 8, kContinuation = 9 };
enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((stream & 0x7fffffff) >> shift));
  f.append(payload);
  return f;
}

inline std::string Word(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
  return s;
}

inline std::string Prefix(uint8_t flag, uint32_t length) {
  return std::string(1, static_cast<char>(flag)) + Word(length);
}

// DATA frames of at most 16,384 bytes carrying `body`, END_STREAM on the
// last when asked.
inline std::string DataFrames(uint32_t stream, std::string_view body, bool end) {
  std::string out;
  do {
    const std::string_view chunk = body.substr(0, std::min<size_t>(body.size(), 16384));
    body.remove_prefix(chunk.size());
    out += Frame(kData, end && body.empty() ? kEndStream : 0, stream, chunk);
  } while (!body.empty());
  return out;
}

class FrameMaker {
 public:
  // The bytes made stop growing past `limit` (a step that would pass it is
  // cut short), so that one input stays quick.
  FrameMaker(bool server, size_t limit) : server_(server), limit_(limit) {
    nghttp2_hd_deflate_new(&deflater_, 4096);
  }
  ~FrameMaker() { nghttp2_hd_deflate_del(deflater_); }
  FrameMaker(const FrameMaker&) = delete;
  FrameMaker& operator=(const FrameMaker&) = delete;

  // All the frames of the input.
  std::string Make(Reader& in) {
    std::string out;
    while (!in.empty() && out.size() < limit_) Step(in, out);
    return out;
  }

 private:
  uint32_t stream(uint8_t b) const { return server_ ? 1 + 2 * (b % 8) : 1 + 2 * (b % 4); }

  std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : fields) {
      nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                              NGHTTP2_NV_FLAG_NONE});
    }
    std::string buf(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(buf.data()), buf.size(), nv.data(),
                                            nv.size());
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

  std::vector<std::pair<std::string, std::string>> requestFields(Reader& in) {
    static const char* const kPaths[] = {"/t/Echo", "/t/Stream", "/t/Stall", "/t/Refuse", "/t/None", ""};
    const uint8_t shape = in.Byte();
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", (shape & 1) != 0 ? "GET" : "POST"},
        {":scheme", "http"},
        {":path", kPaths[in.Byte() % std::size(kPaths)]},
        {":authority", "localhost"},
        {"content-type", (shape & 2) != 0 ? "text/plain" : "application/grpc"},
        {"te", "trailers"}};
    if ((shape & 4) != 0) f.emplace_back("grpc-timeout", std::string(in.Text()));
    if ((shape & 8) != 0) f.emplace_back("grpc-encoding", (shape & 16) != 0 ? "gzip" : "identity");
    if ((shape & 32) != 0) f.emplace_back("x-meta", std::string(in.U16() % 9000, 'm'));
    if ((shape & 64) != 0) f.emplace_back(std::string(in.Text()), std::string(in.Text()));
    return f;
  }

  std::vector<std::pair<std::string, std::string>> responseFields(Reader& in, bool trailers) {
    const uint8_t shape = in.Byte();
    std::vector<std::pair<std::string, std::string>> f;
    if (!trailers) {
      f.emplace_back(":status", (shape & 1) != 0 ? std::string(in.Text()) : "200");
      f.emplace_back("content-type", (shape & 2) != 0 ? "text/html" : "application/grpc");
    }
    if ((shape & 4) != 0 || trailers) {
      f.emplace_back("grpc-status", (shape & 8) != 0 ? std::string(in.Text()) : std::to_string(in.Byte() % 20));
    }
    if ((shape & 16) != 0) f.emplace_back("grpc-message", std::string(in.Text()));
    if ((shape & 32) != 0) f.emplace_back("x-meta", std::string(in.U16() % 20000, 'm'));
    if ((shape & 64) != 0) f.emplace_back(std::string(in.Text()), std::string(in.Text()));
    return f;
  }

  void Step(Reader& in, std::string& out) {
    const uint8_t op = in.Byte();
    const uint8_t arg = in.Byte();
    const uint32_t id = stream(arg);
    const bool end = (arg & 0x80) != 0;
    switch (op % 14) {
      case 0:  // a request's headers, or a response's
      case 1: {  // trailers (to a server: headers after its body)
        const bool trailers = op % 14 == 1;
        const std::string block =
            headerBlock(server_ ? requestFields(in) : responseFields(in, trailers));
        const uint8_t flags = (trailers || end ? kEndStream : 0);
        // Split in a HEADERS and CONTINUATION frames when asked.
        const size_t cut = (arg & 0x40) != 0 ? std::min<size_t>(block.size(), in.Byte()) : block.size();
        if (cut == block.size()) {
          out += Frame(kHeaders, flags | kEndHeaders, id, block);
        } else {
          out += Frame(kHeaders, flags, id, std::string_view(block).substr(0, cut));
          out += Frame(kContinuation, kEndHeaders, id, std::string_view(block).substr(cut));
        }
        break;
      }
      case 2: {  // a message with a true prefix
        const size_t n = in.U16() * (1 + (arg & 0x30));
        std::string body = Prefix(0, static_cast<uint32_t>(n)) + std::string(std::min(n, limit_), 'm');
        out += DataFrames(id, body, end);
        break;
      }
      case 3: {  // a prefix that lies: compressed, or a length not sent
        const uint8_t flag = in.Byte() % 3;
        const uint32_t len = in.U32();
        out += DataFrames(id, Prefix(flag, len) + std::string(in.Text()), end);
        break;
      }
      case 4: {  // a flood of empty messages on one stream, or on several
        const size_t n = std::min<size_t>(in.U16() * 4 + 1, limit_ / 5);
        const std::string body(n * 5, '\0');  // an empty message's prefix is five zeros
        if ((arg & 0x40) == 0) {
          out += DataFrames(id, body, end);
        } else {
          for (uint8_t s = 0; s < 8; ++s) out += DataFrames(stream(s), std::string_view(body).substr(0, 16380), false);
        }
        break;
      }
      case 5: {  // DATA frames without a payload
        const size_t n = std::min<size_t>(in.U16() + 1, limit_ / 9);
        const std::string empty = Frame(kData, 0, id, std::string_view());
        out.reserve(out.size() + n * empty.size());
        for (size_t i = 0; i < n; ++i) out += empty;
        break;
      }
      case 6:
        out += Frame(kPing, (arg & 1) != 0 ? kAck : 0, 0, Word(in.U32()) + Word(in.U32()));
        break;
      case 7: {
        std::string p;
        for (uint8_t i = 0, n = in.Byte() % 8; i < n; ++i) {
          const uint32_t key = in.Byte() % 8;
          p += std::string{static_cast<char>(key >> 8), static_cast<char>(key)} + Word(in.U32());
        }
        out += Frame(kSettings, (arg & 1) != 0 ? kAck : 0, 0, (arg & 1) != 0 ? std::string() : p);
        break;
      }
      case 8:
        out += Frame(kWindowUpdate, 0, (arg & 0x40) != 0 ? 0 : id, Word(in.U32() & 0x7fffffff));
        break;
      case 9:
        out += Frame(kRst, 0, id, Word(in.Byte() % 14));
        break;
      case 10:
        out += Frame(kGoaway, 0, 0, Word(stream(in.Byte())) + Word(in.Byte() % 14) + std::string(in.Text()));
        break;
      case 11:
        out += Frame(kPriority, 0, id, Word(stream(in.Byte())) + std::string(1, static_cast<char>(in.Byte())));
        break;
      case 12: {  // the settings a peer opens with
        out += Frame(kSettings, 0, 0, std::string());
        out += Frame(kSettings, kAck, 0, std::string());
        break;
      }
      default: {  // any frame
        const uint8_t type = in.Byte() % 11;
        const uint8_t flags = in.Byte();
        out += Frame(type, flags, (arg & 0x40) != 0 ? 0 : id, in.Text());
        break;
      }
    }
  }

  const bool server_;
  const size_t limit_;
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// Writes `out` while reading all that comes, until written and the peer
// has been quiet a moment (or has closed), or nothing moved for a while
// (a peer that stopped reading).
inline void Exchange(int fd, std::string_view out) {
  char buf[65536];
  int idle = 0;
  while (idle < (out.empty() ? 3 : 25)) {
    pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 2) <= 0) {
      ++idle;
      continue;
    }
    idle = 0;
    if ((p.revents & POLLIN) != 0 && ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0) return;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return;
    if (!out.empty() && (p.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, out.data(), std::min<size_t>(out.size(), 65536), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return;
      if (n > 0) out.remove_prefix(static_cast<size_t>(n));
    }
  }
}

}  // namespace kelm::fuzz
