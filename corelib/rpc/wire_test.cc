#include "corelib/rpc/wire.h"

#include <gtest/gtest.h>

namespace corelib::rpc {
namespace {

using namespace std::chrono_literals;

TEST(MessageReader, SplitsMessagesAcrossAnyCut) {
  const std::string body = FrameMessage("") + FrameMessage("hello") + FrameMessage(std::string(70000, 'x'));
  for (size_t step : {size_t{1}, size_t{3}, size_t{5}, size_t{4096}, body.size()}) {
    MessageReader r(1 << 20);
    std::vector<std::string> got;
    for (size_t i = 0; i < body.size(); i += step) {
      ASSERT_TRUE(r.Feed(std::string_view(body).substr(i, step)));
      for (auto& m : r.Take()) got.push_back(std::move(m));
    }
    ASSERT_EQ(got.size(), 3u) << "step " << step;
    EXPECT_EQ(got[0], "");
    EXPECT_EQ(got[1], "hello");
    EXPECT_EQ(got[2].size(), 70000u);
    EXPECT_FALSE(r.Partial());
  }
}

TEST(MessageReader, RefusesAtThePrefix) {
  MessageReader big(100);
  std::string prefix = FrameMessage(std::string(101, 'a')).substr(0, kPrefixBytes);
  EXPECT_FALSE(big.Feed(prefix));
  EXPECT_EQ(big.error(), MessageReader::Error::kTooLarge);
  EXPECT_EQ(big.refusedLength(), 101u);
  EXPECT_EQ(big.Held(), 0u) << "a refused message's bytes were kept";

  MessageReader gz(100);
  std::string compressed = FrameMessage("abc");
  compressed[0] = 1;
  EXPECT_FALSE(gz.Feed(compressed));
  EXPECT_EQ(gz.error(), MessageReader::Error::kCompressed);
}

TEST(Timeout, ParsesAndFormats) {
  EXPECT_EQ(ParseTimeout("1S"), std::chrono::nanoseconds(1s));
  EXPECT_EQ(ParseTimeout("250m"), std::chrono::nanoseconds(250ms));
  EXPECT_EQ(ParseTimeout("2H"), std::chrono::nanoseconds(2h));
  EXPECT_EQ(ParseTimeout("99999999n"), std::chrono::nanoseconds(99999999));
  for (const char* bad : {"", "S", "1", "1x", "123456789S", "-1S", "1 S"}) {
    EXPECT_FALSE(ParseTimeout(bad).has_value()) << bad;
  }
  for (auto d : {std::chrono::nanoseconds(1), std::chrono::nanoseconds(30s), std::chrono::nanoseconds(3h)}) {
    const auto back = ParseTimeout(FormatTimeout(d));
    ASSERT_TRUE(back.has_value()) << FormatTimeout(d);
    EXPECT_GE(*back, d);
    EXPECT_LE(*back, d + d / 1000 + std::chrono::nanoseconds(1));
  }
}

TEST(PercentEncoding, RoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string enc = PercentEncode(all);
  for (char c : enc) EXPECT_TRUE(c >= 0x20 && c <= 0x7e);
  EXPECT_EQ(PercentDecode(enc), all);
  EXPECT_EQ(PercentEncode("50% off\n"), "50%25 off%0A");
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
}

TEST(BinaryHeader, RoundTripsEveryByteUnpadded) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // Every length's tail (whole groups, one or two bytes left over), each
  // byte at each place of a group.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{254}, size_t{255}, size_t{256}}) {
    for (size_t rot : {0, 1, 2}) {
      const std::string value = (all.substr(rot) + all.substr(0, rot)).substr(0, n);
      const std::string enc = EncodeBinaryHeader(value);
      EXPECT_EQ(enc.find('='), std::string::npos) << enc;
      EXPECT_EQ(enc.size(), (n * 4 + 2) / 3);
      const auto back = DecodeBinaryHeader(enc);
      ASSERT_TRUE(back.has_value()) << enc;
      EXPECT_EQ(*back, std::vector<std::string>{value}) << n << " " << rot;
    }
  }
  EXPECT_EQ(EncodeBinaryHeader(std::string("\0\x01\xff\n", 4)), "AAH/Cg");
  EXPECT_TRUE(IsBinaryHeader("x-trace-bin"));
  EXPECT_FALSE(IsBinaryHeader("x-binary"));
  EXPECT_FALSE(IsBinaryHeader("bin"));
}

TEST(BinaryHeader, DecodesWhatPeersSendAndRefusesTheRest) {
  using V = std::vector<std::string>;
  const struct {
    const char* in;
    std::optional<V> want;
  } cases[] = {
      {"", V{""}},
      {"AAH/Cg", V{std::string("\0\x01\xff\n", 4)}},
      {"AAH/Cg==", V{std::string("\0\x01\xff\n", 4)}},
      {"YWJj", V{"abc"}},
      {"YWI", V{"ab"}},
      {"YWI=", V{"ab"}},
      {"YQ", V{"a"}},
      {"YQ==", V{"a"}},
      {"+/+/", V{"\xfb\xff\xbf"}},
      // Repeated values joined by a peer on the way.
      {"YQ,YWI=,", V{"a", "ab", ""}},
      {"Y", std::nullopt},    // one character cannot end a group
      {"YQ=", std::nullopt},  // padding that does not complete the group
      {"YQ===", std::nullopt},
      {"====", std::nullopt},
      {"=", std::nullopt},
      {"YQ==YQ==", std::nullopt},  // padding inside the value
      {"YW Jj", std::nullopt},
      {"YW-j", std::nullopt},  // the URL alphabet is not spoken
      {"YW_j", std::nullopt},
      {"YQ,%%", std::nullopt},  // one bad value of several
      {"YWJj\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBinaryHeader(c.in), c.want) << "\"" << c.in << "\"";
  }
}

}  // namespace
}  // namespace corelib::rpc
