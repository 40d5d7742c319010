#include "client/daemon/provider/vdev/ssh_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace client::daemon::provider::vdev {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame whose header says `header_len` and that carries `body_len` bytes.
Bytes Frame(size_t header_len, size_t body_len, uint8_t seed = 0) {
  Bytes f = {static_cast<uint8_t>(header_len >> 8), static_cast<uint8_t>(header_len)};
  for (size_t i = 0; i < body_len; i++) f.push_back(static_cast<uint8_t>(seed + i * 7));
  return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the splitter made of the reads: the packets, and the error that
// stopped it (empty when none did).
struct Outcome {
  std::vector<Bytes> packets;
  std::string error;
};

// Feeds each read as the device's pump does: into Space(), then Commit and
// every whole packet taken out.
Outcome Feed(FrameSplitter& s, const std::vector<Bytes>& reads) {
  Outcome out;
  for (const Bytes& r : reads) {
    std::span<uint8_t> room = s.Space();
    EXPECT_GE(room.size(), r.size());
    std::copy(r.begin(), r.end(), room.begin());
    s.Commit(r.size());
    for (;;) {
      auto pkt = s.Next();
      if (!pkt.has_value()) {
        out.error = pkt.error().Message();
        return out;
      }
      if (pkt->empty()) break;
      out.packets.emplace_back(pkt->begin(), pkt->end());
    }
  }
  return out;
}

TEST(SSHFrame, OutgoingHeaderIsBigEndian) {
  for (size_t len : {size_t{1}, size_t{255}, size_t{256}, size_t{1420}, maxFramePacket}) {
    uint8_t hdr[frameHeaderLen];
    putFrameHeader(hdr, len);
    EXPECT_EQ(hdr[0], len >> 8);
    EXPECT_EQ(hdr[1], len & 0xff);
    EXPECT_EQ(frameLength(hdr, maxFramePacket).value(), len);
  }
}

TEST(SSHFrame, SplitsChannelReadsIntoPackets) {
  struct Case {
    std::string name;
    std::vector<Bytes> reads;
    std::vector<size_t> want_packets;  // their lengths; contents come from Frame
    std::string want_error;            // the error that stops the reads, else ""
    std::string want_end;              // what the end of the stream after the reads means
  };
  const Bytes mtu = Frame(1420, 1420);
  const Bytes cut = Frame(100, 100);
  const std::vector<Case> cases = {
      {"largest frame accepted", {Frame(2048, 2048)}, {2048}, "", "EOF"},
      {"one byte too long", {Frame(2049, 2049)}, {}, "invalid frame length 2049 (max 2048)", ""},
      {"length zero", {Frame(0, 10)}, {}, "invalid frame length 0 (max 2048)", ""},
      {"channel ends between the header bytes", {{0x05}}, {}, "", "unexpected EOF"},
      {"channel ends after the header", {Frame(100, 0)}, {}, "", "unexpected EOF"},
      {"frame split across reads",
       {{mtu[0]}, {mtu[1]}, Bytes(mtu.begin() + 2, mtu.begin() + 700), Bytes(mtu.begin() + 700, mtu.end())},
       {1420},
       "",
       "EOF"},
      {"several frames in one read, the last one cut",
       {Cat({Frame(1, 1), Frame(300, 300), Bytes(cut.begin(), cut.begin() + 5)}), Bytes(cut.begin() + 5, cut.end())},
       {1, 300, 100},
       "",
       "EOF"},
      {"packets before a bad length still go out", {Cat({Frame(100, 100), Frame(2049, 10)})}, {100},
       "invalid frame length 2049 (max 2048)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSplitter s(maxFramePacket, 64 * 1024);
    Outcome got = Feed(s, c.reads);
    ASSERT_EQ(got.packets.size(), c.want_packets.size());
    for (size_t i = 0; i < got.packets.size(); i++) {
      const Bytes want = Frame(c.want_packets[i], c.want_packets[i]);
      EXPECT_EQ(got.packets[i], Bytes(want.begin() + 2, want.end())) << "packet " << i;
    }
    EXPECT_EQ(got.error, c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(s.EndOfStream().Message(), c.want_end);
    }
  }
}

// However the channel cuts a long stream, the same packets come out: the
// buffer's remainder moves to the front without losing a byte.
TEST(SSHFrame, AnyCutOfALongStreamGivesTheSamePackets) {
  std::mt19937 rng(11);
  std::vector<Bytes> want;
  Bytes stream;
  while (stream.size() < 512 * 1024) {
    const size_t len = 1 + rng() % maxFramePacket;
    Bytes f = Frame(len, len, static_cast<uint8_t>(want.size()));
    want.emplace_back(f.begin() + 2, f.end());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t max_read : {size_t{1} << 16, size_t{3000}, size_t{7}}) {
    SCOPED_TRACE(max_read);
    FrameSplitter s(maxFramePacket, 64 * 1024);
    std::vector<Bytes> reads;
    for (size_t pos = 0; pos < stream.size();) {
      const size_t n = std::min<size_t>(1 + rng() % max_read, stream.size() - pos);
      reads.emplace_back(stream.begin() + pos, stream.begin() + pos + n);
      pos += n;
    }
    // A read never gets more room than is left, so fill up to it.
    Outcome got;
    for (const Bytes& r : reads) {
      for (size_t off = 0; off < r.size();) {
        const size_t room = s.Space().size();
        ASSERT_GE(room, frameHeaderLen + maxFramePacket) << "no room for a whole frame";
        const size_t n = std::min(room, r.size() - off);
        Outcome part = Feed(s, {Bytes(r.begin() + off, r.begin() + off + n)});
        ASSERT_EQ(part.error, "");
        got.packets.insert(got.packets.end(), part.packets.begin(), part.packets.end());
        off += n;
      }
    }
    EXPECT_EQ(got.packets, want);
    EXPECT_EQ(s.EndOfStream().Message(), "EOF");
  }
}

}  // namespace
}  // namespace client::daemon::provider::vdev
