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

}  // namespace
}  // namespace corelib::rpc
