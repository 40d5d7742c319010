/*
 * Drives the address readers with tables of inputs, comparing results by field and error texts as
 * whole strings. Changing a message in address.cc therefore breaks a row here, including the split
 * reasons that HandleManagerAddress searches for words. The tests share no state and can run in
 * any order. A null pointer or a flag in a row says whether failure is expected, and the inputs
 * streamed into the assertions name the row that broke.
 */
#include "client/daemon/utils/address.h"

#include <gtest/gtest.h>

namespace client::daemon::utils {
namespace {

TEST(SplitHostPort, Reasons) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: fails with `err`
    const char* port;
    const char* err;
  };
  // The first four rows succeed, two of them with an empty host or port, since the split judges
  // shape alone. The others cover the reasons for failure; "[::1]x:80" and "[::1]:80:90" differ
  // just in the character after the bracket.
  const Case cases[] = {
      {"10.0.0.1:80", "10.0.0.1", "80", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"mgr.example:", "mgr.example", "", nullptr},
      {":80", "", "80", nullptr},
      {"mgr.example", nullptr, nullptr, "address mgr.example: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    // The null pointers of a failing row must not reach the comparisons below: comparing a
    // std::string with a null char pointer is undefined.
    if (c.host == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(HandleManagerAddress, Cases) {
  struct Case {
    const char* in;
    const char* want;  // normal form, or the error text
    bool ok;
  };
  // The host rows show what the default port is added to: "fe80::1:443" is taken whole as an IPv6
  // address, so its 443 does not become the port. Case and leading zeros survive. A text whose
  // brackets are at fault keeps the split's own reason behind "invalid address format"; a bad name
  // gives that phrase alone.
  const Case cases[] = {
      {"", "empty server address", false},
      {"mgr.example", "mgr.example:7926", true},
      {"Mgr.Example:443", "Mgr.Example:443", true},
      {"mgr.example:", "mgr.example:7926", true},
      {"10.0.0.1", "10.0.0.1:7926", true},
      {"10.0.0.1:8443", "10.0.0.1:8443", true},
      {"::1", "[::1]:7926", true},
      {"[::1]", "[::1]:7926", true},
      {"[::1]:8443", "[::1]:8443", true},
      {"fe80::1:443", "[fe80::1:443]:7926", true},
      {"mgr.example:65535", "mgr.example:65535", true},
      {"mgr.example:08443", "mgr.example:08443", true},  // the port text as written
      {"localhost", "invalid address format", false},
      {"localhost:7926", "invalid address format", false},
      {"a_b.example", "invalid address format", false},
      {"-a.example", "invalid address format", false},
      {"a-.example", "invalid address format", false},
      {"mgr..example", "invalid address format", false},
      {"mgr.example.", "invalid address format", false},
      {"mgr.example:0", "invalid port number: 0", false},
      {"mgr.example:00", "invalid port number: 00", false},
      {"mgr.example:65536", "invalid port number: 65536", false},
      {"mgr.example:99999", "invalid port number: 99999", false},
      {"mgr.example:-1", "invalid port number: -1", false},
      {"mgr.example:+80", "invalid port number: +80", false},
      {"mgr.example:http", "invalid port number: http", false},
      {"[::1", "invalid address format: address [::1: missing ']' in address", false},
      {"a]b:80", "invalid address format: address a]b:80: unexpected ']' in address", false},
  };
  for (const Case& c : cases) {
    auto r = HandleManagerAddress(c.in);
    if (c.ok) {
      // The streamed error() is evaluated when the assertion fails, that is, when there is an
      // error to read. The failing branch streams *r under the opposite condition.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
    }
  }
}

TEST(Domains, ValidAndStrict) {
  struct Case {
    // A std::string, not a char pointer, because the long labels are built at run time.
    std::string d;
    bool valid, strict;
  };
  // The last two rows keep their labels within 63, so the total alone decides: 3 * 63 + 3 dots +
  // 61 is 253 and passes, one more is 254 and fails.
  const std::vector<Case> cases = {
      {"mgr.example", true, true},
      {"a.b", true, true},
      {"localhost", true, false},
      {"x1-y.example.org", true, true},
      {"", false, false},
      {"-a.example", false, false},
      {"a_b.example", false, false},
      {".example", false, false},
      {std::string(63, 'a') + ".example", true, true},
      {std::string(64, 'a') + ".example", false, false},
      // 254 characters in labels of 63.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       true, true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       false, false},
  };
  // Both checks run on the same row to show where they part: "localhost" is valid but has one
  // label, so the strict form refuses it.
  for (const Case& c : cases) {
    EXPECT_EQ(isValidDomain(c.d), c.valid) << c.d;
    EXPECT_EQ(strictDomainValidation(c.d), c.strict) << c.d;
  }
}

TEST(ParseEndpoint, Cases) {
  struct Case {
    const char* in;
    const char* host;
    int port;
    const char* err;  // nullptr: succeeds
  };
  // The rows with ": 443", ":443abc" and ":+22" fix the lenient reading of the port, which
  // HandleManagerAddress does not share. Among the failures, "-1" and "99999" are read as numbers
  // and fall to the range check, while "x1" has no digit to begin with.
  const Case cases[] = {
      {"203.0.113.7:51820", "203.0.113.7", 51820, nullptr},
      {"[fd00::1]:22", "fd00::1", 22, nullptr},
      {"node.example: 443", "node.example", 443, nullptr},
      {"node.example:443abc", "node.example", 443, nullptr},
      {"node.example:+22", "node.example", 22, nullptr},
      {"node.example", nullptr, 0, "invalid endpoint format: address node.example: missing port in address"},
      {"node.example:", nullptr, 0, "invalid port number: unexpected EOF"},
      {"node.example:x1", nullptr, 0, "invalid port number: expected integer"},
      {"node.example:0", nullptr, 0, "invalid port number: value out of range"},
      {"node.example:-1", nullptr, 0, "invalid port number: value out of range"},
      {"node.example:99999", nullptr, 0, "invalid port number: value out of range"},
  };
  for (const Case& c : cases) {
    auto r = ParseEndpoint(c.in);
    // Here a null err marks success, the reverse of the SplitHostPort table, where a null host
    // marks failure.
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(CheckManagerAddress, TakesEveryHostAndPortAndRefusesTheRest) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and 61 more make 253, the longest host name accepted. With
  // ":65535" the address has 259 bytes, still under the limit of 261 that is checked first.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // "localhost" belongs here although HandleManagerAddress refuses it, and "00443" shows that
  // leading zeros do not spoil a port.
  for (const std::string& ok : {std::string("127.0.0.1:50051"), std::string("[::1]:50051"), std::string("localhost:1"),
                                std::string("Mgr.Example:443"), std::string("mgr.example:00443"), host253 + ":65535"}) {
    EXPECT_TRUE(CheckManagerAddress(ok).has_value()) << ok << ": " << CheckManagerAddress(ok).error().Message();
  }
  // Pairs of std::string, because one input holds a NUL: its length of 12 is 8 for the address, 1
  // for the NUL and 3 for "x:1", and a char pointer would end at the NUL. The first input is 30 *
  // 1048576 + 2 = 31457282 bytes and meets the length check. The 254-character host makes 256
  // bytes, passes that check and is refused as a name. Inputs with line breaks expect them
  // escaped, so that an address cannot start a new line in the message.
  const std::pair<std::string, std::string> bad[] = {
      {std::string(30 << 20, 'a') + ":1", "invalid manager address: 31457282 bytes, longer than any host and port"},
      {host253 + "c:1", "invalid manager address \"" + host253 + "c:1\": host longer than 253 characters"},
      {label63 + "a.test:1", "invalid manager address \"" + label63 + "a.test:1\": label longer than 63 characters"},
      {std::string("10.0.0.1\0x:1", 12), "invalid manager address \"10.0.0.1\\x00x:1\": character no host name has"},
      {"x\n[zezed][ERROR]: FORGED\ny:1",
       "invalid manager address \"x\\n[zezed][ERROR]: FORGED\\ny:1\": too many colons in address"},
      {"x\n[zezed][ERROR] FORGED\ny:1",
       "invalid manager address \"x\\n[zezed][ERROR] FORGED\\ny:1\": unexpected '[' in address"},
      {"x\nFORGED\ty:1", "invalid manager address \"x\\nFORGED\\ty:1\": character no host name has"},
      {"mgr.example", "invalid manager address \"mgr.example\": missing port in address"},
      {"::1", "invalid manager address \"::1\": too many colons in address"},
      {":443", "invalid manager address \":443\": empty host"},
      // Ports the dial cannot take, refused before the working connection goes.
      {"127.0.0.1:0", "invalid manager address \"127.0.0.1:0\": port \"0\" is not a number from 1 to 65535"},
      {"127.0.0.1:65536", "invalid manager address \"127.0.0.1:65536\": port \"65536\" is not a number from 1 to 65535"},
      {"127.0.0.1:-5", "invalid manager address \"127.0.0.1:-5\": port \"-5\" is not a number from 1 to 65535"},
      {"127.0.0.1:+5", "invalid manager address \"127.0.0.1:+5\": port \"+5\" is not a number from 1 to 65535"},
      {"[::1]:0", "invalid manager address \"[::1]:0\": port \"0\" is not a number from 1 to 65535"},
      {"localhost:0", "invalid manager address \"localhost:0\": port \"0\" is not a number from 1 to 65535"},
      {"mgr.example:99999999999", "invalid manager address \"mgr.example:99999999999\": port \"99999999999\" is not a number from 1 to 65535"},
      // A port that is no number at all reads as where the connection is made.
      {"localhost:", "invalid port in manager address \"localhost:\": strconv.Atoi: parsing \"\": invalid syntax"},
      {"mgr.example:x", "invalid port in manager address \"mgr.example:x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"127.0.0.1:abc", "invalid port in manager address \"127.0.0.1:abc\": strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"[::1]:4x3", "invalid port in manager address \"[::1]:4x3\": strconv.Atoi: parsing \"4x3\": invalid syntax"},
      {"localhost:+", "invalid port in manager address \"localhost:+\": strconv.Atoi: parsing \"+\": invalid syntax"},
      {"localhost:99999999999999999999",
       "invalid port in manager address \"localhost:99999999999999999999\": strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const auto& [in, err] : bad) {
    auto r = CheckManagerAddress(in);
    // Cut to 80 bytes because the first input would put 30 MiB into the failure output.
    ASSERT_FALSE(r.has_value()) << in.substr(0, 80);
    EXPECT_EQ(r.error().Message(), err);
  }
}

TEST(ParseManagerAddress, BracketedIPv6AndWhatParseAddressTakes) {
  struct Case {
    const char* in;
    const char* ip;  // nullptr: fails
    int port;
  };
  // A '+' is accepted here, unlike in CheckManagerAddress, and an IPv4 address may stand in
  // brackets. "::1:443" has no bracket, so it goes to ParseAddress and must fail there with the
  // same text.
  const Case cases[] = {
      {"10.0.0.1:7926", "10.0.0.1", 7926},  {"[::1]:50051", "::1", 50051},
      {"[fd00::2]:+443", "fd00::2", 443},    {"[10.0.0.1]:443", "10.0.0.1", 443},
      {"[::1]:0", nullptr, 0},               {"[::1]:65536", nullptr, 0},
      {"[::1]:-1", nullptr, 0},              {"[::1]:", nullptr, 0},
      {"[::1]:4x", nullptr, 0},              {"[mgr.example]:443", nullptr, 0},
      {"[::1]", nullptr, 0},                 {"::1:443", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseManagerAddress(c.in);
    if (c.ip == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.in;
      // One text serves all failures, whether the split, the address or the port was at fault, so
      // callers cannot tell the cause from it.
      EXPECT_EQ(r.error().Message(), std::string(c.in) + " formatter error, supported for ip:port");
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->ip.String(), c.ip);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

}  // namespace
}  // namespace client::daemon::utils
