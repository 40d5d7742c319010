#include "client/daemon/provider/vdev/ssh_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace client::daemon::provider::vdev {
namespace {

// Gives the stream in chunks of at most `chunk` bytes, then the end (or an
// error when `fail` is set).
class ChunkReader final : public ByteReader {
 public:
  ChunkReader(std::vector<uint8_t> data, size_t chunk, bool fail = false)
      : data_(std::move(data)), chunk_(chunk), fail_(fail) {}
  corelib::Result<size_t> Read(uint8_t* buf, size_t len) override {
    if (pos_ == data_.size()) {
      if (fail_) return corelib::Fail(corelib::Errorf("connection reset"));
      return size_t{0};
    }
    size_t n = std::min({len, chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  bool fail_;
  size_t pos_ = 0;
};

class RecordingWriter final : public ByteWriter {
 public:
  corelib::Result<void> Write(const uint8_t* buf, size_t len) override {
    writes.emplace_back(buf, buf + len);
    return corelib::Ok();
  }
  std::vector<std::vector<uint8_t>> writes;
};

std::vector<uint8_t> Frame(size_t header_len, size_t body_len) {
  std::vector<uint8_t> f = {static_cast<uint8_t>(header_len >> 8),
                            static_cast<uint8_t>(header_len)};
  for (size_t i = 0; i < body_len; i++) f.push_back(static_cast<uint8_t>(i * 7));
  return f;
}

TEST(SSHFrame, WriteIsOneCallWithBigEndianLength) {
  for (size_t len : {size_t{1}, size_t{100}, size_t{1420}, size_t{2048}}) {
    std::vector<uint8_t> pkt(len);
    for (size_t i = 0; i < len; i++) pkt[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> scratch(2050);
    RecordingWriter w;
    ASSERT_TRUE(writeFramedPacket(w, pkt, scratch).has_value());
    ASSERT_EQ(w.writes.size(), 1u) << len;
    const auto& out = w.writes[0];
    ASSERT_EQ(out.size(), len + 2);
    EXPECT_EQ(out[0], len >> 8);
    EXPECT_EQ(out[1], len & 0xff);
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), out.begin() + 2));
  }
  // The MTU-sized packet as it leaves the device.
  std::vector<uint8_t> pkt(1420), scratch(2050);
  RecordingWriter w;
  ASSERT_TRUE(writeFramedPacket(w, pkt, scratch).has_value());
  EXPECT_EQ(w.writes[0].size(), 1422u);
  EXPECT_EQ(w.writes[0][0], 0x05);
  EXPECT_EQ(w.writes[0][1], 0x8C);
}

TEST(SSHFrame, Read) {
  struct Case {
    std::string name;
    std::vector<uint8_t> stream;
    size_t chunk;
    bool fail_at_end;
    size_t want_len;            // 0: an error is expected
    std::string want_err;       // exact text
  };
  auto cut = [](std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
  };
  const std::vector<Case> cases = {
      {"mtu packet in one piece", Frame(1420, 1420), 4096, false, 1420, ""},
      {"mtu packet byte by byte", Frame(1420, 1420), 1, false, 1420, ""},
      {"largest accepted", Frame(2048, 2048), 4096, false, 2048, ""},
      {"length zero", Frame(0, 10), 4096, false, 0, "invalid frame length 0 (max 2048)"},
      {"length above buffer", Frame(2049, 2049), 4096, false, 0,
       "invalid frame length 2049 (max 2048)"},
      {"empty stream", {}, 4096, false, 0, "EOF"},
      {"end between the header bytes", {0x05}, 4096, false, 0, "unexpected EOF"},
      {"end after the header", Frame(100, 0), 4096, false, 0, "unexpected EOF"},
      {"end inside the packet", cut(Frame(100, 100), 60), 7, false, 0, "unexpected EOF"},
      {"read error inside the packet", cut(Frame(100, 100), 60), 4096, true, 0,
       "connection reset"},
  };
  for (const auto& c : cases) {
    ChunkReader r(c.stream, c.chunk, c.fail_at_end);
    std::vector<uint8_t> pkt(2048);
    auto n = readFramedPacket(r, pkt);
    if (c.want_len > 0) {
      ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().Message();
      EXPECT_EQ(*n, c.want_len) << c.name;
      EXPECT_TRUE(std::equal(pkt.begin(), pkt.begin() + *n, c.stream.begin() + 2)) << c.name;
    } else {
      ASSERT_FALSE(n.has_value()) << c.name;
      EXPECT_EQ(n.error().Message(), c.want_err) << c.name;
    }
  }
}

TEST(SSHFrame, BackToBackFramesRoundTrip) {
  RecordingWriter w;
  std::vector<uint8_t> scratch(2050);
  std::vector<std::vector<uint8_t>> pkts = {std::vector<uint8_t>(1, 0xAA),
                                            std::vector<uint8_t>(1420, 0x45),
                                            std::vector<uint8_t>(300, 0x60)};
  std::vector<uint8_t> stream;
  for (const auto& p : pkts) {
    ASSERT_TRUE(writeFramedPacket(w, p, scratch).has_value());
    stream.insert(stream.end(), w.writes.back().begin(), w.writes.back().end());
  }
  ChunkReader r(stream, 3);
  std::vector<uint8_t> buf(2048);
  for (const auto& p : pkts) {
    auto n = readFramedPacket(r, buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), p);
  }
  auto end = readFramedPacket(r, buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(corelib::Is(end.error(), ErrEOF));
}

}  // namespace
}  // namespace client::daemon::provider::vdev
