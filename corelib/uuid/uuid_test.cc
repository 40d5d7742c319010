#include "corelib/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace corelib::uuid {
namespace {

TEST(UUIDTest, StringFormsBytesInGroups) {
  UUID u;
  for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(u.String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(UUID{}.String(), "00000000-0000-0000-0000-000000000000");
}

// Over many draws the version and variant bits are always fixed, every other
// bit takes both values, and no identifier repeats.
TEST(UUIDTest, NewSetsVersionAndVariantAndIsRandom) {
  constexpr int kDraws = 2000;
  std::array<int, 128> ones{};
  std::set<std::string> seen;
  for (int d = 0; d < kDraws; ++d) {
    UUID u = New();
    ASSERT_EQ(u.bytes[6] >> 4, 4);
    ASSERT_EQ(u.bytes[8] >> 6, 2);
    std::string s = u.String();
    ASSERT_EQ(s.size(), 36u);
    ASSERT_EQ(s[14], '4');
    ASSERT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
    for (int b = 0; b < 128; ++b) ones[b] += (u.bytes[b / 8] >> (7 - b % 8)) & 1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kDraws));
  for (int b = 0; b < 128; ++b) {
    bool fixed = (b >= 48 && b < 52) || b == 64 || b == 65;
    if (fixed) continue;
    // Binomial(2000, 0.5): a bit outside [800, 1200] means the source is broken.
    EXPECT_GT(ones[b], 800) << "bit " << b;
    EXPECT_LT(ones[b], 1200) << "bit " << b;
  }
}

}  // namespace
}  // namespace corelib::uuid
