#include "utils/address.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ParseAddress, Cases) {
  struct Case {
    const char* in;
    const char* ip;  // nullptr: fails
    int port;
  };
  const Case cases[] = {
      {"10.0.0.1:7926", "10.0.0.1", 7926},
      {"10.0.0.1:+443", "10.0.0.1", 443},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"[::1]:7926", nullptr, 0},  // more than one colon
      {"::1", nullptr, 0},
      {"a:b:c", nullptr, 0},
      {"10.0.0.1", nullptr, 0},  // no port
      {"10.0.0.1:x", nullptr, 0},
      {"10.0.0.1:", nullptr, 0},
      {"10.0.0.1:0", nullptr, 0},
      {"10.0.0.1:00", nullptr, 0},
      {"10.0.0.1:-1", nullptr, 0},
      {"10.0.0.1:99999", nullptr, 0},
      {"10.0.0.1:+-5", nullptr, 0},
      {"multi.test:8443", "10.9.0.1", 8443},  // first of several answers
      {"nowhere.test:8443", nullptr, 0},       // lookup fails
      {"empty.test:8443", nullptr, 0},         // lookup gives nothing
  };
  SetResolver([](const std::string& host) -> corelib::Result<std::vector<corelib::IPAddr>> {
    if (host == "multi.test") return std::vector{*corelib::IPAddr::Parse("10.9.0.1"), *corelib::IPAddr::Parse("10.9.0.2")};
    if (host == "empty.test") return std::vector<corelib::IPAddr>{};
    return corelib::Fail(corelib::Err("no such host"));
  });
  for (const Case& c : cases) {
    auto r = ParseAddress(c.in);
    if (c.ip == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), std::string(c.in) + " formatter error, supported for ip:port");
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->ip.String(), c.ip) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    }
  }
  SetResolver(nullptr);
}

TEST(IsIPAddressValid, Cases) {
  for (const char* ok : {"10.0.0.1", "::1", "fe80::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsIPAddressValid(ok).has_value()) << ok;
  }
  for (const char* bad : {"", "10.0.0", "010.0.0.1", "[::1]", "mgr.example", "10.0.0.1/8"}) {
    auto r = IsIPAddressValid(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid address");
  }
}

}  // namespace
}  // namespace utils
