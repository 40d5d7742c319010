// The authenticator key address and its terminal QR code: escaping of the
// label and the query, and the drawing read back by a real decoder.
#include <gtest/gtest.h>

#include "client/cli/headerless/totp.h"
#include "tests/lib/testlib.h"
#include "tests/login/qr_decode.h"

namespace client::cli::headerless {
namespace {

TEST(TotpKeyURI, EscapesLabelAsPathAndValuesAsForm) {
  struct Case {
    std::string label, issuer, secret, want;
  };
  const Case cases[] = {
      // A blank is %20 in the label and '+' in the query; the colon stays.
      {"Kelm Dev:alice smith", "Kelm Dev", "JBSWY3DPEHPK3PXP",
       "otpauth://totp/Kelm%20Dev:alice%20smith?issuer=Kelm+Dev&secret=JBSWY3DPEHPK3PXP"},
      // Characters kept in a path segment but escaped in a form value.
      {"a$&+=@:b", "a$&+=@:b", "S", "otpauth://totp/a$&+=@:b?issuer=a%24%26%2B%3D%40%3Ab&secret=S"},
      // Separators of the address itself, percent signs and bytes beyond ASCII.
      {"x/y?z#%\xc3\xbc", "x/y?z#%\xc3\xbc", "-_.~",
       "otpauth://totp/x%2Fy%3Fz%23%25%C3%BC?issuer=x%2Fy%3Fz%23%25%C3%BC&secret=-_.~"},
      {"", "", "", "otpauth://totp/?issuer=&secret="},
  };
  for (const auto& c : cases) EXPECT_EQ(totpKeyURI(c.label, c.issuer, c.secret), c.want) << c.label;
}

// The error-correction level from the format bits beside the top-left
// finder pattern (qrcodegen's layout; dark = 1).
int EccLevelBits(const logintest::Cells& c) {
  auto dark = [&](int x, int y) { return logintest::Light(c, static_cast<size_t>(x + 4), static_cast<size_t>(y + 4)) ? 0 : 1; };
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= dark(8, i) << i;
  bits |= dark(8, 7) << 6;
  bits |= dark(8, 8) << 7;
  bits |= dark(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= dark(14 - i, 8) << i;
  return ((bits ^ 0x5412) >> 13) & 3;
}

TEST(TotpQrCode, DrawnInHalfBlocksAndDecodesBack) {
  testlib::TempDir dir;
  const std::string uris[] = {
      "otpauth://totp/kelm-dev?issuer=kelm-dev&secret=JBSWY3DPEHPK3PXP",
      "otpauth://totp/Kelm%20Dev:alice%20smith?issuer=Kelm+Dev&secret=" + std::string(64, 'A'),
      "otpauth://totp/" + std::string(300, 'x') + "?issuer=i&secret=S",
  };
  for (const auto& uri : uris) {
    auto text = qrHalfBlocks(uri);
    ASSERT_TRUE(text.has_value()) << uri;
    auto cells = logintest::ParseHalfBlocks(*text);
    ASSERT_TRUE(cells.has_value()) << *text;
    // Symbol size plus a quiet zone of four modules on each side, two rows per line.
    const size_t width = cells->lines[0].size();
    const size_t size = width - 8;
    EXPECT_EQ(size % 4, 1u) << width;
    EXPECT_EQ(cells->lines.size(), (width + 1) / 2);
    for (size_t i = 0; i < 4; ++i) {
      for (size_t y = 0; y < width; ++y) {
        EXPECT_TRUE(logintest::Light(*cells, i, y) && logintest::Light(*cells, width - 1 - i, y)) << i << "," << y;
        EXPECT_TRUE(logintest::Light(*cells, y, i) && logintest::Light(*cells, y, width - 1 - i)) << y << "," << i;
      }
    }
    // The odd last half-line shows only its upper row.
    for (const auto& cell : cells->lines.back()) EXPECT_FALSE(cell.second);
    EXPECT_EQ(EccLevelBits(*cells), 0) << "not level M: " << uri;
    EXPECT_EQ(logintest::Decode(*cells, dir.path()), uri);
  }
}

TEST(TotpQrCode, TextTooLongForAnySymbolIsLeftOut) {
  EXPECT_FALSE(qrHalfBlocks(std::string(3000, 'x')).has_value());
}

}  // namespace
}  // namespace client::cli::headerless
