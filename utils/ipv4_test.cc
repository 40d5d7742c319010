/*
 * Runs tables of texts through the parser and the containment test, then checks the relation
 * values and the host suffix directly. Expected numbers are written in host order and converted
 * with htonl where the parser was asked for network order. Failing inputs are compared by their
 * full message, so a change of wording breaks these tests.
 */
#include "utils/ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(FormatIPv4Cidr, Cases) {
  struct Case {
    const char* in;
    uint32_t addr, len, mask;  // host order, as isNetEndian false gives them
    const char* err;           // nullptr: succeeds
  };
  const Case cases[] = {
      {"10.1.2.3/8", 0x0A000000, 8, 0xFF000000, nullptr},
      {"10.1.2.3", 0x0A010203, 32, 0xFFFFFFFF, nullptr},
      {"10.1.2.3/0", 0, 0, 0, nullptr},
      {"10.1.2.3/32", 0x0A010203, 32, 0xFFFFFFFF, nullptr},
      {"::ffff:10.1.2.3", 0x0A010203, 32, 0xFFFFFFFF, nullptr},
      {"", 0, 0, 0, "ip cidr is null"},
      {"::1", 0, 0, 0, "not an ipv4 address: ::1"},
      {"10.0.0.0/33", 0, 0, 0, "invalid ip addr <10.0.0.0/33>"},
      {"1.2.3.4/8/9", 0, 0, 0, "invalid ip addr <1.2.3.4/8/9>"},
      {"1.2.3.4/", 0, 0, 0, "invalid ip addr <1.2.3.4/>"},
      {"1.2.3.4/-1", 0, 0, 0, "invalid ip addr <1.2.3.4/-1>"},
      {"1.2.3/8", 0, 0, 0, "invalid ip addr <1.2.3/8>"},
  };
  for (const Case& c : cases) {
    // Each input is parsed in both byte orders; errors must read the same in either.
    for (bool net : {false, true}) {
      auto r = FormatIPv4Cidr(c.in, net);
      if (c.err != nullptr) {
        ASSERT_FALSE(r.has_value()) << c.in;
        EXPECT_EQ(r.error().Message(), c.err);
        // A failed result holds no value, so the field checks below must be skipped.
        continue;
      }
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->isNetEndian, net);
      EXPECT_EQ(r->MaskLen, c.len) << c.in;
      EXPECT_EQ(r->IPAddr, net ? htonl(c.addr) : c.addr) << c.in;
      EXPECT_EQ(r->MaskBits, net ? htonl(c.mask) : c.mask) << c.in;
    }
  }
}

TEST(IPv4Contains, Cases) {
  struct Case {
    const char *parent, *son;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.2.3/32", true},  {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.1.0.0/16", "10.0.0.0/8", false}, {"10.0.0.0/8", "11.0.0.1/32", false},
      {"0.0.0.0/0", "203.0.113.9/32", true}, {"0.0.0.0/0", "0.0.0.0/0", true},
      {"192.168.1.0/24", "192.168.1.255", true}, {"192.168.1.0/24", "192.168.2.0/24", false},
  };
  for (const Case& c : cases) {
    auto r = IPv4Contains(c.parent, c.son);
    ASSERT_TRUE(r.has_value()) << c.parent << " " << c.son;
    EXPECT_EQ(*r, c.want) << c.parent << " " << c.son;
  }
  // The first failing side is reported.
  EXPECT_EQ(IPv4Contains("fd00::/8", "10.0.0.1/32").error().Message(), "not an ipv4 address: fd00::/8");
  // Here the parent is valid, so the error comes from parsing the son.
  EXPECT_EQ(IPv4Contains("10.0.0.0/8", "").error().Message(), "ip cidr is null");
}

TEST(Relation, AllFourAnswers) {
  auto ref = *FormatIPv4Cidr("10.1.0.0/16", false);
  EXPECT_EQ(ref.Relation(*FormatIPv4Cidr("10.1.0.0/16", false)), CidrRelationEqual);
  EXPECT_EQ(ref.Relation(*FormatIPv4Cidr("10.0.0.0/8", false)), CidrRelationParent);
  EXPECT_EQ(ref.Relation(*FormatIPv4Cidr("10.1.2.0/24", false)), CidrRelationChild);
  EXPECT_EQ(ref.Relation(*FormatIPv4Cidr("10.2.0.0/16", false)), CidrRelationNone);
  EXPECT_EQ(ref.Relation(*FormatIPv4Cidr("11.0.0.0/8", false)), CidrRelationNone);
  EXPECT_EQ(ref.Relation(*FormatIPv4Cidr("10.2.0.0/24", false)), CidrRelationNone);
}

TEST(NetIP2Cidr, AddsHostSuffix) { EXPECT_EQ(NetIP2Cidr(*corelib::IPAddr::Parse("10.0.0.1")), "10.0.0.1/32"); }

}  // namespace
}  // namespace utils
