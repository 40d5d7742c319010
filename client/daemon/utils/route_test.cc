/*
 * Tests the text parsing of the route helpers, which needs neither privileges nor a network
 * device. Tables of cases pair inputs with either the canonical result or the full error message,
 * so rewording an error in the code means changing it here too.
 */
#include "client/daemon/utils/route.h"

#include <gtest/gtest.h>

namespace client::daemon::utils {
namespace {

// Puts a space between networks but none in front, so an empty list gives an empty string.
std::string Join(const std::vector<corelib::IPNet>& ns) {
  std::string out;
  for (const auto& n : ns) out += (out.empty() ? "" : " ") + n.String();
  return out;
}

TEST(FormatProxyNetworks, Cases) {
  struct Case {
    std::vector<std::string> in;
    std::string want;  // joined networks, or the error
    // Decides how want is read: as the joined networks when true, as the error message when false.
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"10.1.2.3/8"}, "10.0.0.0/8", true},
      {{"10.0.0.0/8", "192.168.7.9/24"}, "10.0.0.0/8 192.168.7.0/24", true},
      {{"10.0.0.0/8", "0.0.0.0/0"}, "0.0.0.0/0", true},
      {{"1.2.3.4/0"}, "0.0.0.0/0", true},
      {{"0.0.0.0/0", "bogus"}, "0.0.0.0/0", true},  // the walk stops there
      {{}, "", true},
      {{"10.0.0.1"}, "invalid proxy network \"10.0.0.1\" (cidr form required): invalid CIDR address: 10.0.0.1", false},
      {{"10.0.0.0/8", "x/8"}, "invalid proxy network \"x/8\" (cidr form required): invalid CIDR address: x/8", false},
  };
  for (const Case& c : cases) {
    auto r = FormatProxyNetworks(c.in);
    if (c.ok) {
      // Asserting first keeps the dereference below from touching a result that holds an error.
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(Join(*r), c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(OverlayGatewayAndSegment, Cases) {
  auto ok = OverlayGatewayAndSegment("10.8.0.1", "10.8.0.0/16");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->gateway.String(), "10.8.0.1/32");
  EXPECT_EQ(ok->segment.String(), "10.8.0.0/16");
  // The segment as sent may carry host bits; it is used masked.
  EXPECT_EQ(OverlayGatewayAndSegment("10.8.0.1", "10.8.3.4/16")->segment.String(), "10.8.0.0/16");

  struct Case {
    const char *ip, *seg, *err;
  };
  // Each row fails at a different check: containment, blank segment, gateway parsing, segment
  // parsing. The row with "node" has a valid segment, so its error can come only from the address,
  // and the message shows the /32 that the function appended.
  const Case bad[] = {
      {"10.9.0.1", "10.8.0.0/16",
       "the service node's overlay address 10.9.0.1 is not inside the network segment 10.8.0.0/16 it was sent with: "
       "the two pushed values disagree"},
      {"10.8.0.1", " \t",
       "the Manager sent no segment for this network, so the tunnel has no overlay term and would reach only the node "
       "itself (10.8.0.1)"},
      {"node", "10.8.0.0/16", "service node virtual ip \"node\": invalid CIDR address: node/32"},
      {"10.8.0.1", "10.8.0.0", "network segment \"10.8.0.0\": invalid CIDR address: 10.8.0.0"},
  };
  for (const Case& c : bad) {
    auto r = OverlayGatewayAndSegment(c.ip, c.seg);
    ASSERT_FALSE(r.has_value()) << c.ip << " " << c.seg;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(SegmentPrefixLen, Cases) {
  EXPECT_EQ(*SegmentPrefixLen("10.8.0.0/16"), 16);
  // A prefix of 0 is a valid answer, not a sign of failure.
  EXPECT_EQ(*SegmentPrefixLen("0.0.0.0/0"), 0);
  // This text is a valid CIDR, so it gets past the parser and is refused for its address width.
  EXPECT_EQ(SegmentPrefixLen("fd00::/64").error().Message(), "network segment \"fd00::/64\" is not IPv4");
  EXPECT_EQ(SegmentPrefixLen("").error().Message(),
            "the Manager sent no segment for this network, so the overlay address has no prefix length to bind with");
  EXPECT_EQ(SegmentPrefixLen("10.8/16").error().Message(),
            "network segment \"10.8/16\": invalid CIDR address: 10.8/16");
}

}  // namespace
}  // namespace client::daemon::utils
