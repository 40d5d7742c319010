/*
 * Checks both directions with bytes that produce digits 62 and 63, where the alphabets differ.
 */
#include "corelib/base/base64.h"

#include <gtest/gtest.h>

namespace corelib {
namespace {

TEST(Base64, BothAlphabetsWithAndWithoutPadding) {
  const std::string bytes("\xfb\xff\x00x", 4);
  EXPECT_EQ(Base64Encode(bytes, false, true), "+/8AeA==");
  EXPECT_EQ(Base64Encode(bytes, true, false), "-_8AeA");
  EXPECT_EQ(Base64Encode("", true, true), "");
  for (const char *text : {"+/8AeA==", "-_8AeA", "-_8AeA==", "+/8AeA"}) {
    EXPECT_EQ(Base64Decode(text), bytes) << text;
  }
  // Only "ab$d" reaches the character check; the others already fail on length, being one over a
  // multiple of four.
  for (const char *bad : {"a", "ab$d", "ab cd", "abcde"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

} // namespace
} // namespace corelib
