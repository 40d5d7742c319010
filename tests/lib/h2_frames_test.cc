#include "tests/lib/h2_frames.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testlib::h2 {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// The integer examples of RFC 7541 (C.1) and the edges of a prefix: a wrong
// continuation byte would turn every length past 126 into another field.
TEST(H2Frames, HpackIntegers) {
  struct Case {
    uint32_t value;
    int prefix;
    uint8_t high;
    std::string want;
  } cases[] = {
      {10, 5, 0, Bytes({0x0a})},
      {1337, 5, 0, Bytes({0x1f, 0x9a, 0x0a})},
      {42, 8, 0, Bytes({0x2a})},
      {126, 7, 0x80, Bytes({0xfe})},
      {127, 7, 0x80, Bytes({0xff, 0x00})},
      {62, 7, 0x80, Bytes({0xbe})},
      {1u << 30, 7, 0, Bytes({0x7f, 0x81, 0xff, 0xff, 0xff, 0x03})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Integer(c.value, c.prefix, c.high), c.want) << c.value << " with a " << c.prefix << "-bit prefix";
  }
  // A literal's value longer than 126 bytes carries a two-byte length.
  EXPECT_EQ(Literal("a", std::string(200, 'v')).substr(0, 5), Bytes({0x00, 0x01, 'a', 0x7f, 0x49}));
  EXPECT_EQ(LiteralIndexed("a", "b"), Bytes({0x40, 0x01, 'a', 0x01, 'b'}));
}

// Frames written and read back, fed a byte at a time and all at once; a
// block past one frame goes on in CONTINUATION frames, END_HEADERS on the
// last only.
TEST(H2Frames, FramesRoundTrip) {
  const std::string block(40000, 'x');
  const std::string wire = Ping(0x0102030405060708) + WindowUpdate(3, 0x7fffffff) + RstStream(5, kCancel) +
                           HeaderBlock(7, block, true) + Data(7, GrpcMessage("hi"), true);
  for (size_t step : {size_t{1}, wire.size()}) {
    FrameReader in;
    std::vector<ReadFrame> got;
    for (size_t at = 0; at < wire.size(); at += step) {
      in.Feed(wire.data() + at, std::min(step, wire.size() - at));
      while (auto f = in.Next()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 7u) << "step " << step;
    EXPECT_EQ(got[0].type, kPing);
    EXPECT_EQ(got[0].payload, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(AckFor(got[0]), Frame(kPing, kAck, 0, got[0].payload));
    EXPECT_EQ(got[1].stream, 3u);
    EXPECT_EQ(got[1].payload, Bytes({0x7f, 0xff, 0xff, 0xff}));
    EXPECT_TRUE(EndsStream(got[2]));
    std::string joined;
    for (size_t i = 3; i < 6; ++i) {
      EXPECT_EQ(got[i].type, i == 3 ? kHeaders : kContinuation);
      EXPECT_EQ(got[i].stream, 7u);
      EXPECT_EQ((got[i].flags & kEndHeaders) != 0, i == 5) << i;
      EXPECT_LE(got[i].payload.size(), kDefaultMaxFrame);
      joined += got[i].payload;
    }
    EXPECT_EQ(joined, block);
    EXPECT_EQ(got[3].flags & kEndStream, kEndStream);
    EXPECT_EQ(got[6].type, kData);
    EXPECT_EQ(got[6].payload, Bytes({0, 0, 0, 0, 2, 'h', 'i'}));
    EXPECT_EQ(in.Buffered(), 0u);
  }
}

}  // namespace
}  // namespace testlib::h2
