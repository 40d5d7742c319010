/*
 * Checks address parsing, host name faults and IP validation against tables of inputs. The
 * ParseAddress tests put a fake resolver in place, so no real lookup decides a result, and clear
 * it at the end because it is process-wide and would reach later tests. One fake answers by host
 * name; the other records what it is asked, which shows that impossible names are refused before
 * the lookup.
 */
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
  // Two answers for multi.test show that the first is taken; empty.test succeeds with no address,
  // which must fail just like a failed lookup.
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

// A host that no name can be is refused before the lookup, which takes a C
// string (a NUL would cut the name short) and may take long.
TEST(ParseAddress, NeverLooksUpWhatCannotBeAName) {
  std::vector<std::string> looked;
  SetResolver([&](const std::string& host) -> corelib::Result<std::vector<corelib::IPAddr>> {
    looked.push_back(host);
    return std::vector{*corelib::IPAddr::Parse("10.9.0.1")};
  });
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and 61 more letters make 189 + 3 + 61 = 253, the longest name
  // allowed.
  std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  for (const std::string& ok : {std::string("node.test"), std::string("node_1.test."), host253, label63 + ".x"}) {
    EXPECT_TRUE(ParseAddress(ok + ":51820").has_value()) << ok;
  }
  EXPECT_EQ(looked.size(), 4u);
  looked.clear();
  // The explicit lengths keep the bytes after a NUL, where a plain literal would end. label63 +
  // "a" is a label of 64, and host253 + "c" has 254 characters with every label still within 63.
  // "[::1]x" fails earlier, at the count of colons.
  const std::string bad[] = {
      std::string("10.99.1.2\0x", 11), std::string("node\0.test", 10), "node test", "node/x", "a..b", ".a", "a\n",
      label63 + "a.test", host253 + "c", std::string(1 << 20, 'a'), "[::1]x",
  };
  for (const std::string& host : bad) {
    const std::string in = host + ":51820";
    auto r = ParseAddress(in);
    ASSERT_FALSE(r.has_value()) << host.substr(0, 80);
    EXPECT_EQ(r.error().Message(), in + " formatter error, supported for ip:port");
  }
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(looked.empty()) << looked.front().substr(0, 80);
  SetResolver(nullptr);
}

TEST(HostNameFault, Reasons) {
  // The host of 254 letters breaks both limits and reports the total length, which is checked
  // first. The accented letter is two bytes outside ASCII, so it counts as a foreign character.
  const std::pair<std::string, std::string> cases[] = {
      {"mgr.example", ""},
      {"localhost", ""},
      {"mgr.example.", ""},
      {"", "empty host"},
      {"a..b", "empty label"},
      {".", "empty label"},
      {std::string(64, 'a'), "label longer than 63 characters"},
      {std::string(254, 'a'), "host longer than 253 characters"},
      {"a b", "character no host name has"},
      {std::string("a\0b", 3), "character no host name has"},
      {"caf\xc3\xa9.test", "character no host name has"},
  };
  for (const auto& [host, fault] : cases) EXPECT_EQ(HostNameFault(host), fault) << host.substr(0, 80);
}

TEST(IsIPAddressValid, Cases) {
  for (const char* ok : {"10.0.0.1", "::1", "fe80::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsIPAddressValid(ok).has_value()) << ok;
  }
  // A leading zero, brackets or a prefix length makes the text no plain address.
  for (const char* bad : {"", "10.0.0", "010.0.0.1", "[::1]", "mgr.example", "10.0.0.1/8"}) {
    auto r = IsIPAddressValid(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid address");
  }
}

}  // namespace
}  // namespace utils
