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

TEST(EscapeControls, Table) {
  struct Case {
    std::string in;
    bool keep_layout;
    std::string out;
  } cases[] = {
      {"Office", false, "Office"},
      {"caf\u00e9 \u6771\u4eac \U0001F600", false, "caf\u00e9 \u6771\u4eac \U0001F600"},
      {"back\\slash \"q\"", false, "back\\slash \"q\""},
      {"Office\x1b[2J\x1b]0;TITLE\a\x1b[31mRED", false, R"(Office\x1b[2J\x1b]0;TITLE\x07\x1b[31mRED)"},
      {"a\nb\tc\rd", false, R"(a\nb\tc\rd)"},
      {"a\nb\tc\rd", true, "a\nb\tc\\rd"},
      {std::string("nul\0x", 5), true, R"(nul\x00x)"},
      {"del\x7f", false, R"(del\x7f)"},
      {"csi\xc2\x9b" "1m", false, R"(csi\u009b1m)"},  // C1 CSI, encoded
      {"raw\x9b", false, R"(raw\x9b)"},                 // a bare C1 byte is invalid UTF-8
      {"bad\xff\xe2\x80", false, R"(bad\xff\xe2\x80)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.in, c.keep_layout), c.out) << "input bytes: " << c.in.size();
  }
}

TEST(LogText, ForgedLineStaysOnOneLine) {
  const std::string forged = "x\n[zezed][ERROR][2026-12-16T00:00:00Z]: FORGED\ny:1";
  const std::string got = LogText(forged);
  EXPECT_EQ(got.find('\n'), std::string::npos);
  EXPECT_EQ(got, R"(x\n[zezed][ERROR][2026-12-16T00:00:00Z]: FORGED\ny:1)");
}

TEST(LogText, LongTextIsCutWithMarkerAtRuneBoundary) {
  EXPECT_EQ(LogText(std::string(2000, 'a'), 10), "aaaaaaaaaa...(1990 more bytes)");
  // "\u00e9" is two bytes; a cut inside it backs off to its first byte.
  EXPECT_EQ(LogText("abc\u00e9def", 4), "abc...(5 more bytes)");
  EXPECT_EQ(LogText("short", 10), "short");
  // Escaping may grow the kept part, but only by a bounded factor.
  EXPECT_LE(LogText(std::string(1 << 20, '\n')).size(), 2 * kLogTextMax + 32);
}

// The bound is on the text as written: escapes count with their full
// length, an escape is never torn, and the marker counts the input left out.
TEST(LogText, CutCountsTheEscapedText) {
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {std::string(1 << 20, '\n'), kLogTextMax,
       [] {
         std::string kept;
         for (size_t i = 0; i < kLogTextMax / 2; ++i) kept += "\\n";
         return kept + "...(" + std::to_string((1 << 20) - kLogTextMax / 2) + " more bytes)";
       }()},
      {"ab\x01" "cd", 5, "ab...(3 more bytes)"},     // \x01 takes four bytes: it does not fit
      {"ab\x01" "cd", 6, "ab\\x01...(2 more bytes)"},
      {"\xff\xfe\xfd", 8, "\\xff\\xfe...(1 more bytes)"},
      {"\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9...(2 more bytes)"},
  };
  for (const auto& c : cases) {
    const std::string got = LogText(c.in, c.max);
    const size_t marker = got.find("...(");
    EXPECT_LE(marker == std::string::npos ? got.size() : marker, c.max) << got.substr(0, 80);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(got, c.out);
  }
  // Every user-controlled byte may expand to four: the line written for the
  // worst text stays within the bound and the marker.
  EXPECT_LE(LogText(std::string(1 << 20, '\x1b')).size(), kLogTextMax + 32);
}

}  // namespace
}  // namespace corelib
