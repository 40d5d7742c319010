/*
 * Checks the key functions against a published X25519 pair, against malformed texts and against
 * freshly generated keys. The known pair ties parsing, printing and derivation to outside values,
 * which a plain round trip could not do.
 */
#include "utils/wgctrl/key.h"

#include <gtest/gtest.h>

namespace utils::wgctrl {
namespace {

// RFC 7748, section 6.1 (Alice's key pair).
constexpr char kPrivB64[] = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
// The public half of kPrivB64, which PublicKey must derive.
constexpr char kPubB64[] = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr char kPrivHex[] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";

TEST(KeyTest, KnownPairRoundTripsThroughBothTextForms) {
  auto priv = ParseKey(kPrivB64);
  ASSERT_TRUE(priv.has_value()) << priv.error().Message();
  EXPECT_EQ(priv->String(), kPrivB64);
  EXPECT_EQ(priv->Hex(), kPrivHex);
  auto pub = priv->PublicKey();
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->String(), kPubB64);
  // The same private key in upper case must give an equal Key, though Hex prints lower case.
  auto hex = ParseHexKey("77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A");
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(*hex, *priv);
}

TEST(KeyTest, RejectsTextsThatAreNotThirtyTwoBytes) {
  // Among these are 43 and 45 characters, and two texts of the right length: one with '=' a place
  // too early, one with a character outside the alphabet.
  for (const char* bad : {"", "not a key", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",
                          "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo==", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC==",
                          "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25L*o=", "AAAA"}) {
    EXPECT_FALSE(ParseKey(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ParseHexKey("77076d0a").has_value());
  EXPECT_FALSE(ParseHexKey(std::string(64, 'g')).has_value());
}

TEST(KeyTest, GeneratedPrivateKeysAreClampedAndDistinct) {
  auto a = GeneratePrivateKey();
  auto b = GeneratePrivateKey();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  // The masks mirror the clamping: low three bits clear, and the top two bits reading 01.
  EXPECT_EQ(a->Bytes()[0] & 7, 0);
  EXPECT_EQ(a->Bytes()[31] & 0xc0, 0x40);
  auto again = ParseKey(a->String());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *a);
}

}  // namespace
}  // namespace utils::wgctrl
