#include "corelib/rpc/wire.h"

#include <gtest/gtest.h>

// The sanitizers' count of the heap in use; absent from a plain build.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace corelib::rpc {
namespace {

using namespace std::chrono_literals;

std::string Prefix(uint32_t length) { return FrameMessage(std::string(length, 'p')).substr(0, kPrefixBytes); }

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

TEST(MessageReader, PartialFromTheFirstByteOfAPrefixToTheLastOfItsMessage) {
  const struct {
    const char* name;
    std::string body;
    bool partial;
  } cases[] = {
      {"nothing", "", false},
      {"two bytes of a prefix", Prefix(3).substr(0, 2), true},
      {"a whole prefix", Prefix(3), true},
      {"a prefix and part of its message", Prefix(3) + "ab", true},
      {"a whole message", FrameMessage("abc"), false},
      {"an empty message", FrameMessage(""), false},
      {"a message and the prefix of the next", FrameMessage("abc") + Prefix(3), true},
  };
  for (const auto& c : cases) {
    MessageReader r(100);
    ASSERT_TRUE(r.Feed(c.body)) << c.name;
    EXPECT_EQ(r.Partial(), c.partial) << c.name;
  }
}

// What the reader says it holds is at least what it holds of the heap: an
// empty message costs its object, a message still coming its whole buffer.
TEST(MessageReader, HeldCoversItsHeap) {
  if (__sanitizer_get_current_allocated_bytes == nullptr) GTEST_SKIP() << "no allocator statistics in this build";
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's allocator counts the size classes it hands out, not
  // the bytes asked for.
  GTEST_SKIP() << "the allocator's count is not the bytes asked for";
#endif
  std::string empties;
  for (int i = 0; i < 20000; ++i) empties += FrameMessage("");
  const std::string big = Prefix(1 << 20) + std::string(600 << 10, 'b');
  for (const std::string* body : {static_cast<const std::string*>(&empties), &big}) {
    const size_t before = __sanitizer_get_current_allocated_bytes();
    size_t peak = 0;
    {
      MessageReader r(4 << 20);
      for (size_t i = 0; i < body->size(); i += 16384) {
        ASSERT_TRUE(r.Feed(std::string_view(*body).substr(i, 16384)));
        const size_t used = __sanitizer_get_current_allocated_bytes() - before;
        peak = std::max(peak, used);
        EXPECT_LE(used, r.Held()) << "at byte " << i << " of " << body->size();
      }
    }
    // A message being read never holds more than its length.
    EXPECT_LE(peak, body == &big ? size_t{(1 << 20) + 4096} : 20000 * 2 * (sizeof(std::string) + 16));
  }
}

TEST(MessageReader, ChargesItsBudgetAndRefusesWhatWouldPassIt) {
  Budget budget(256 << 10);
  {
    MessageReader r(1 << 20, &budget);
    ASSERT_TRUE(r.Feed(FrameMessage("") + FrameMessage("x") + Prefix(100000) + "abc"));
    EXPECT_EQ(budget.Used(), r.Held());
    EXPECT_GE(budget.Used(), 100000 + 2 * sizeof(std::string));
    auto taken = r.Take();
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_EQ(budget.Used(), r.Held()) << "taken messages are the taker's to charge";
    // The next message would not fit beside the one being read.
    MessageReader other(1 << 20, &budget);
    EXPECT_TRUE(other.Feed(Prefix(200000)));
    EXPECT_FALSE(other.Feed("y"));
    EXPECT_EQ(other.error(), MessageReader::Error::kOverBudget);
  }
  EXPECT_EQ(budget.Used(), 0u);
}

// Messages that end within one Feed are checked one by one: a chunk of
// empty messages stops at the budget, not after it.
TEST(MessageReader, StopsAtTheBudgetWithinOneFeed) {
  std::string empties;
  for (int i = 0; i < 3000; ++i) empties += FrameMessage("");
  for (const size_t limit : {size_t{0}, size_t{100}, size_t{4096}, size_t{60000}}) {
    SCOPED_TRACE(limit);
    Budget budget(limit);
    MessageReader r(1 << 20, &budget);
    EXPECT_FALSE(r.Feed(empties));
    EXPECT_EQ(r.error(), MessageReader::Error::kOverBudget);
    EXPECT_LE(budget.Used(), limit);
    EXPECT_EQ(budget.Used(), r.Held());
    EXPECT_LE(r.Take().size() * MessageCost(std::string()), limit);
  }
}

TEST(MessageReader, OneMessageRefusesTheFirstByteOfASecond) {
  const struct {
    const char* name;
    std::string body;
    bool refused;
  } cases[] = {
      {"one message in bytes of one", FrameMessage("hello"), false},
      {"one empty message", FrameMessage(""), false},
      {"two empty messages", FrameMessage("") + FrameMessage(""), true},
      {"a message and one byte more", FrameMessage("hello") + std::string(1, '\0'), true},
      {"a message and a bare prefix", FrameMessage("hello") + Prefix(9), true},
  };
  for (const auto& c : cases) {
    Budget budget(1 << 20);
    MessageReader r(100, &budget, true);
    bool ok = true;
    for (char ch : c.body) ok = r.Feed(std::string_view(&ch, 1)) && ok;
    EXPECT_EQ(!ok, c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(r.error(), MessageReader::Error::kSecondMessage) << c.name;
      EXPECT_LE(budget.Used(), MessageCost(FrameMessage("hello"))) << c.name << ": the second message was kept";
    }
  }
}

TEST(Timeout, ParsesAndFormats) {
  EXPECT_EQ(ParseTimeout("1S"), std::chrono::nanoseconds(1s));
  EXPECT_EQ(ParseTimeout("250m"), std::chrono::nanoseconds(250ms));
  EXPECT_EQ(ParseTimeout("2H"), std::chrono::nanoseconds(2h));
  EXPECT_EQ(ParseTimeout("99999999n"), std::chrono::nanoseconds(99999999));
  // Hours past what nanoseconds hold are clamped, never a time in the past.
  for (const char* huge : {"2562047H", "2562048H", "3000000H", "99999999H"}) {
    EXPECT_EQ(ParseTimeout(huge), std::chrono::nanoseconds(std::chrono::hours(kMaxTimeoutHours))) << huge;
  }
  EXPECT_EQ(ParseTimeout("99999999M"), std::chrono::nanoseconds(std::chrono::minutes(99999999)));
  for (const char* bad : {"", "S", "1", "1x", "123456789S", "-1S", "1 S"}) {
    EXPECT_FALSE(ParseTimeout(bad).has_value()) << bad;
  }
  // The largest timeout is written as the most hours a server reads back.
  EXPECT_EQ(ParseTimeout(FormatTimeout(std::chrono::nanoseconds::max())),
            std::chrono::nanoseconds(std::chrono::hours(kMaxTimeoutHours)));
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
