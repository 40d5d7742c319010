#include "corelib/base/quote.h"

#include <gtest/gtest.h>

namespace corelib {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80", R"("\xe2\x80")"},            // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\u00a0", R"("\u00a0")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << "input bytes: " << c.in.size();
  }
}

}  // namespace
}  // namespace corelib
