/*
 * Checks that addresses and CIDR networks parse and print in one settled form and that malformed
 * texts are refused. The address test runs a table, then probes values built from raw numbers; the
 * network test parses addresses to ask whether a network holds them. A failed ASSERT ends its test
 * at once, so later lines do not read an empty result.
 */
#include "corelib/base/ip.h"

#include <gtest/gtest.h>

namespace corelib {
namespace {

TEST(IPAddr, ParseAndPrint) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
    bool v4;
  } cases[] = {
      {"10.0.0.1", true, "10.0.0.1", true},
      {"::1", true, "::1", false},
      {"2001:db8:0:0:0:0:0:1", true, "2001:db8::1", false},
      {"::ffff:192.168.1.2", true, "192.168.1.2", true},
      {"010.0.0.1", false, "", false},
      {"10.0.0", false, "", false},
      {"10.0.0.256", false, "", false},
      {"[::1]", false, "", false},
      {"", false, "", false},
      {"example.com", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = IPAddr::Parse(c.in);
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->String(), c.out);
    EXPECT_EQ(a->Is4(), c.v4);
  }
  // Text after an embedded NUL is part of the input, not its end.
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after the NUL; a plain char pointer would end there and pass a
  // valid address.
  EXPECT_FALSE(IPAddr::Parse("10.0.0.1\0[x"sv).has_value());
  EXPECT_FALSE(IPAddr::Parse("::1\0"sv).has_value());
  // The first octet sits in the top byte: 0x0a000001 is 10, 0, 0, 1.
  EXPECT_EQ(IPAddr::FromV4(0x0a000001).String(), "10.0.0.1");
  EXPECT_EQ(IPAddr::Parse("10.0.0.1")->V4(), 0x0a000001u);
  EXPECT_TRUE(IPAddr().IsUnspecified());
}

TEST(IPNet, ParseCIDRMasksAndContains) {
  // The host bits are cleared on parsing: the 3 in the last octet becomes 0.
  auto n = IPNet::ParseCIDR("10.1.2.3/24");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->String(), "10.1.2.0/24");
  EXPECT_EQ(n->MaskString(), "255.255.255.0");
  EXPECT_TRUE(n->Contains(*IPAddr::Parse("10.1.2.200")));
  EXPECT_FALSE(n->Contains(*IPAddr::Parse("10.1.3.1")));
  EXPECT_FALSE(n->Contains(*IPAddr::Parse("::1")));
  EXPECT_EQ(IPNet::ParseCIDR("0.0.0.0/0")->String(), "0.0.0.0/0");
  EXPECT_EQ(IPNet::ParseCIDR("2001:db8::1/64")->String(), "2001:db8::/64");
  EXPECT_EQ(IPNet::Host(*IPAddr::Parse("10.9.8.7")).String(), "10.9.8.7/32");
  // In turn: no slash, a prefix over 32, a sign, no digits, no address, a leading zero.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/", "x/8", "10.0.0.0/08"}) {
    auto r = IPNet::ParseCIDR(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid CIDR address: ") + bad);
  }
}

}  // namespace
}  // namespace corelib
