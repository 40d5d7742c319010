/*
 * Checks the rules that decide which servers and domains the DNS package accepts, how it reads and
 * writes their text forms, and when it refuses to act. The text helpers are called directly,
 * mostly through tables of input and expected result run in one loop. The configurator tests build
 * a Configurator, set its domains, and replace the capability probe or the scope reader with
 * callbacks where a case depends on the answer. Callbacks that must not run report a failure, so
 * the order of the checks is tested along with their results. One parser test also needs a
 * recorded resolvectl output on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corelib/base/quote.h"
#include "utils/dns/dns.h"
#include "utils/dns/internal.h"

namespace utils::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty list and a list that cleans up to nothing are different results. The first gives "~.",
// which sends every name to the tunnel; the second, such as "..." and "*.", gives no routing
// domain, so junk entries do not turn into a route for everything.
TEST(RoutingDomains, Normalisation) {
  struct Case {
    std::string name;
    std::vector<std::string> domains;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no domains route every name", {}, {"~."}},
      {"wildcard, capitals and trailing dot fold into the plain form",
       {"*.Corp.Example.", " corp.example"},
       {"~corp.example"}},
      {"order kept, duplicates dropped", {"b.example", "a.example", "B.example."}, {"~b.example", "~a.example"}},
      {"all dots and blanks give nothing", {"...", "  ", "*."}, {}},
      {"only one wildcard prefix is stripped", {"*.*.x.example"}, {"~*.x.example"}},
      {"leading dots trimmed", {"..lab.example"}, {"~lab.example"}},
  };
  for (const Case& c : cases) {
    Configurator cfg = NewDNSConfigurator("kelm_client", 0, {"10.0.0.53"});
    cfg.SetTunnelDomains(c.domains);
    EXPECT_EQ(routingDomains(&cfg), c.want) << c.name;
  }
  // A null configurator counts as one that names no domain.
  EXPECT_EQ(routingDomains(nullptr), std::vector<std::string>{"~."});
}

// A manager's list of a hundred thousand names, each given twice in two
// spellings: one routing domain per name, first seen first.
TEST(RoutingDomains, LongListKeepsOrderAndDropsRepeats) {
  // At this size a search through the whole result for each name would take about five billion
  // comparisons for the first half alone, so the removal of repeats has to avoid that.
  constexpr int kNames = 100000;
  std::vector<std::string> domains;
  domains.reserve(2 * kNames);
  for (int i = 0; i < kNames; ++i) domains.push_back("n" + std::to_string(i) + ".example");
  // The repeats run backwards and in another spelling. If a repeat moved its name to the end, n0
  // would finish last instead of first, and the three position checks below would notice.
  for (int i = kNames - 1; i >= 0; --i) domains.push_back("*.N" + std::to_string(i) + ".Example.");
  Configurator cfg = NewDNSConfigurator("kelm_client", 0, {"10.0.0.53"});
  cfg.SetTunnelDomains(std::move(domains));
  const std::vector<std::string> got = routingDomains(&cfg);
  // Stops the test on a wrong size, since got[12345] would otherwise read past the end of a short
  // result. With the repeats gone, name i stands at index i.
  ASSERT_EQ(got.size(), static_cast<size_t>(kNames));
  EXPECT_EQ(got.front(), "~n0.example");
  EXPECT_EQ(got[12345], "~n12345.example");
  EXPECT_EQ(got.back(), "~n99999.example");
}

// The result is either the canonical address or empty, never a half-cleaned text.
// "[2001:DB8:0::1]:5353" loses its port and brackets, and printing the parsed address gives
// "2001:db8::1". Addresses with a zone and host names come back empty.
TEST(NormalizeResolverAddress, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.53", "10.0.0.53"},
      {"  10.0.0.53 ", "10.0.0.53"},
      {"10.0.0.53#dns.example", "10.0.0.53"},
      {"[10.0.0.53]:53", "10.0.0.53"},
      {"10.0.0.53:5353", "10.0.0.53"},
      {"[2001:DB8:0::1]:5353", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:db8:0:0::53", "2001:db8::53"},
      {"192.0.2.2:5353#ns.example", "192.0.2.2"},
      {"fe80::1%eth0", ""},
      {"[fe80::1%eth0]:53", ""},
      {"dns.example", ""},
      {"", ""},
      {"#name", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeResolverAddress(in), want) << in;
}

// DNS_TESTDATA must be a string literal, as it is joined to the file name at compile time. A file
// that cannot be opened yields an empty string, not an error, so the caller has to check for that.
std::string ReadFixture() {
  std::ifstream in(DNS_TESTDATA "/resolvectl_dns.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ParseResolvectlDNS, RecordedOutput) {
  // Printed by resolvectl 252 for: Global "10.0.0.53#dns.example 2001:db8::53",
  // kelm_client "10.0.0.53", eth0 with a port, a zone and a server name.
  const std::string out = ReadFixture();
  // Without this a missing fixture would show up as a confusing parser mismatch.
  ASSERT_FALSE(out.empty());
  EXPECT_THAT(parseResolvectlDNS(out),
              ElementsAre(ScopeResolvers{"", {"10.0.0.53", "2001:db8::53"}},
                          ScopeResolvers{"kelm_client", {"10.0.0.53"}},
                          ScopeResolvers{"eth0", {"192.0.2.1", "2001:db8::1", "fe80::1", "192.0.2.2"}}));
}

// A line that names no known scope is dropped whole: link 8 has no parentheses, link 9 has them
// the wrong way round, and "Fallback" is neither global nor a link. Inside a good line only the
// unusable words go, so link 7 keeps 10.1.1.1. "Global:" has no servers but still yields a scope.
TEST(ParseResolvectlDNS, LabelsAndOddLines) {
  const std::string out =
      "Global:\n"
      "   Link 7 (wg (x) 0):  10.1.1.1 junk fe80::9%wg0\n"
      "Link 8 no-parens: 10.2.2.2\n"
      "Link 9 )(: 10.3.3.3\n"
      "Fallback: 10.4.4.4\n"
      "no colon here\n"
      "\n"
      "Link 10 (tun0): 10.5.5.5";  // last line without a line feed
  EXPECT_THAT(parseResolvectlDNS(out),
              ElementsAre(ScopeResolvers{"", {}}, ScopeResolvers{"wg (x) 0", {"10.1.1.1"}},
                          ScopeResolvers{"tun0", {"10.5.5.5"}}));
}

TEST(ConflictsIn, Scopes) {
  const std::vector<ScopeResolvers> scopes = {
      {"", {"10.0.0.53"}},
      {"kelm_client", {"10.0.0.53"}},
      {"eth0", {"10.0.0.10", "10.0.0.53"}},
      {"wlan0", {"10.0.0.5"}},
  };
  struct Case {
    std::string resolver;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.53", {"global", "eth0"}},
      {"10.0.0.53#dns.example", {"global", "eth0"}},
      {"[10.0.0.53]:53", {"global", "eth0"}},
      {"10.0.0.1", {}},  // a prefix of 10.0.0.10 is not that address
      {"10.0.0.5", {"wlan0"}},
      {"not-an-address", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conflictsIn(scopes, c.resolver, "kelm_client"), c.want) << c.resolver;
  }
}

TEST(ServerTexts, OnlyAddressesPass) {
  struct Case {
    std::string server;
    bool resolvectl_ok;
    std::string nameserver;  // empty: no nameserver line possible
  };
  const std::vector<Case> cases = {
      {"10.0.0.53", true, "10.0.0.53"},
      {"2001:db8::53", true, "2001:db8::53"},
      {"10.0.0.53#dns.example", true, "10.0.0.53"},
      {"10.0.0.53:5353", true, ""},
      {"[2001:db8::53]:853#dns.example", true, ""},
      {"2001:db8::53:53", true, "2001:db8::53:53"},  // a valid IPv6 address, not a port
      {"[10.0.0.53]:53", false, ""},
      {"10.0.0.53:0", false, ""},
      {"10.0.0.53:65536", false, ""},
      {"-h", false, ""},
      {"--interface=eth0", false, ""},
      {"10.0.0.53\nnameserver 1.1.1.1", false, ""},
      {"10.0.0.53 ", false, ""},
      {"10.0.0.53#", false, ""},
      {"10.0.0.53#-x", false, ""},
      {"10.0.0.53#a b", false, ""},
      {"fe80::1%eth0", false, ""},
      {"dns.example", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateServer(c.server).has_value(), c.resolvectl_ok) << corelib::Quote(c.server);
    if (!c.resolvectl_ok) continue;
    auto line = nameserverAddress(c.server);
    if (c.nameserver.empty()) {
      EXPECT_FALSE(line.has_value()) << c.server;
    } else {
      // Must stop the test here, because the next line dereferences the result.
      ASSERT_TRUE(line.has_value()) << c.server;
      EXPECT_EQ(*line, c.nameserver);
    }
  }
}

TEST(StateRecord, FormatAndLenientParse) {
  EXPECT_EQ(formatResolvConfState({resolvConfKind::file, "", "", ""}), "kind: file\n");
  EXPECT_EQ(formatResolvConfState({resolvConfKind::absent, "", "", ""}), "kind: absent\n");
  // The target has a colon of its own. It survives the way back because the parser splits each
  // line at the first colon only, the one after "target".
  EXPECT_EQ(formatResolvConfState({resolvConfKind::symlink, "../run/x:y", "", ""}),
            "kind: symlink\ntarget: ../run/x:y\n");
  // What the daemon wrote, one value per line, so that older versions still
  // read the kind and target.
  EXPECT_EQ(formatResolvConfState({resolvConfKind::file, "", "ns 1\n", "a:\n"}),
            "kind: file\nwritten: 6e7320310a\nprevious: 613a0a\n");

  struct Case {
    std::string text;
    resolvConfState want;
  };
  const std::vector<Case> cases = {
      {"kind: symlink\ntarget: ../run/x:y\n", {resolvConfKind::symlink, "../run/x:y", "", ""}},
      {"  target :  /run/stub  \n kind:symlink", {resolvConfKind::symlink, "/run/stub", "", ""}},
      {"kind: symlink\n", {resolvConfKind::file, "", "", ""}},  // no target: restored from the backup
      {"kind: absent\n", {resolvConfKind::absent, "", "", ""}},
      {"kind: banana\n", {resolvConfKind::file, "", "", ""}},
      {"", {resolvConfKind::file, "", "", ""}},
      {"garbage\nother: 1\nkind: absent", {resolvConfKind::absent, "", "", ""}},
      {"kind: file\nwritten: 6e7320310A\nprevious: 613a0a\n", {resolvConfKind::file, "", "ns 1\n", "a:\n"}},
      {"kind: file\nwritten: 6e7\nprevious: zz\n", {resolvConfKind::file, "", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseResolvConfState(c.text), c.want) << c.text;
}

// n distinct name spaces, with repeats in between that count once.
std::vector<std::string> ManyDomains(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("d" + std::to_string(i) + ".example");
    // Every third name comes twice, so n = 256 gives 342 entries but 256 distinct names. A limit
    // applied to the raw list would refuse that case.
    if (i % 3 == 0) out.push_back("D" + std::to_string(i) + ".example.");
  }
  return out;
}

// The refusals of AddDNS that come before any change to the machine.
TEST(AddDNS, RefusesBeforeApplyingAnything) {
  using Scopes = corelib::Result<std::vector<ScopeResolvers>>;
  struct Case {
    std::string name;
    std::vector<std::string> servers;
    std::vector<std::string> domains;
    bool capable;
    // Left null where the refusal must not depend on the scopes; the configurator then keeps its
    // own reader.
    std::function<Scopes()> scopes;
    std::string want_text;
    // Null where the refusal is checked by its text alone.
    const corelib::Err* want_is;
  };
  // Has to outlive the loop below: one case captures it by reference and also points to it as the
  // expected cause.
  const corelib::Err readFailure("exit status 1");
  // Several cases fix the order of the checks. With 300000 names and no split DNS the answer is
  // the missing support, not the count; with 257 names the count is refused before the scopes are
  // read; with exactly 256 the list passes and the conflict is reported.
  const std::vector<Case> cases = {
      {"conflict with another link and the global scope",
       {"10.0.0.53", "10.0.0.54"},
       {"corp.example"},
       true,
       [] { return Scopes(std::vector<ScopeResolvers>{{"", {"10.0.0.53"}}, {"kelm_client", {"10.0.0.53"}}, {"eth0", {"10.0.0.53"}}}); },
       "tunnel resolver is already in use as a link resolver on this device: 10.0.0.53 is also the "
       "resolver of global, eth0",
       &ErrResolverConflict},
      {"scopes unreadable",
       {"10.0.0.53"},
       {"corp.example"},
       true,
       [&] { return Scopes(corelib::Fail(corelib::Wrap(readFailure, "read link resolvers"))); },
       "could not verify resolver conflict before installing split dns: read link resolvers: exit status 1",
       &readFailure},
      {"split dns without systemd-resolved",
       {"10.0.0.53"},
       {"corp.example"},
       false,
       nullptr,
       "split dns is not supported on this device: systemd-resolved is required",
       &ErrSplitDNSUnsupported},
      {"more name spaces than systemd-resolved takes for a link",
       {"10.0.0.53"},
       ManyDomains(257),
       true,
       [] {
         ADD_FAILURE() << "read the link resolvers for a list it refuses";
         return Scopes(std::vector<ScopeResolvers>{});
       },
       "the network names 257 name spaces, more than the 256 that systemd-resolved takes for one link",
       nullptr},
      {"a long list on a device without split dns",
       {"10.0.0.53"},
       ManyDomains(300000),
       false,
       nullptr,
       "split dns is not supported on this device: systemd-resolved is required",
       &ErrSplitDNSUnsupported},
      {"the most it takes, in a resolver conflict",
       {"10.0.0.53"},
       ManyDomains(256),
       true,
       [] { return Scopes(std::vector<ScopeResolvers>{{"eth0", {"10.0.0.53"}}}); },
       "tunnel resolver is already in use as a link resolver on this device: 10.0.0.53 is also the "
       "resolver of eth0",
       &ErrResolverConflict},
      {"a server that is an option",
       {"10.0.0.53", "-h"},
       {},
       true,
       nullptr,
       "invalid DNS server \"-h\": an IP address is required",
       nullptr},
      {"a server that splits a line",
       {"10.0.0.53\nnameserver 6.6.6.6"},
       {},
       false,
       nullptr,
       "invalid DNS server \"10.0.0.53\\nnameserver 6.6.6.6\": an IP address is required",
       nullptr},
  };
  for (const Case& c : cases) {
    Configurator cfg = NewDNSConfigurator("kelm_client", 0, c.servers);
    cfg.SetTunnelDomains(c.domains);
    cfg.SetCapableOverride([capable = c.capable] { return capable; });
    if (c.scopes) cfg.SetResolverScopes(c.scopes);
    // The callback stands for the announcement of a change, so a refusal that calls it has gone
    // too far.
    auto r = cfg.AddDNS([&] { ADD_FAILURE() << c.name << ": announced a change it never made"; });
    // The error is read next, which needs a failed result, so a success ends the test here.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want_text) << c.name;
    if (c.want_is) {
      EXPECT_TRUE(corelib::Is(r.error(), *c.want_is)) << c.name;
    }
    // Together with the empty method below, this shows that a refused call leaves nothing recorded
    // as applied.
    EXPECT_FALSE(cfg.HasApplied()) << c.name;
    EXPECT_EQ(cfg.AppliedMethod, "") << c.name;
  }
}

// An empty server list is a success with empty text, not an error. It is decided before the
// capability probe, even though a domain is set.
TEST(AddDNS, NoServersDoesNothing) {
  Configurator cfg = NewDNSConfigurator("kelm_client", 0, {});
  cfg.SetTunnelDomains({"corp.example"});
  cfg.SetCapableOverride([] {
    ADD_FAILURE() << "probed the machine";
    return true;
  });
  auto r = cfg.AddDNS();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  EXPECT_FALSE(cfg.HasApplied());
}

// The injected scopes do contain the tunnel resolver on eth0, as the third configurator proves.
// The empty results of the first two therefore come from the missing domains or servers, not from
// a lack of conflicts.
TEST(ResolverConflicts, NeedsDomainsAndServers) {
  int reads = 0;
  auto scopes = [&] {
    ++reads;
    return corelib::Result<std::vector<ScopeResolvers>>(std::vector<ScopeResolvers>{{"eth0", {"10.0.0.53"}}});
  };
  Configurator noDomains = NewDNSConfigurator("kelm_client", 0, {"10.0.0.53"});
  noDomains.SetResolverScopes(scopes);
  EXPECT_THAT(noDomains.ResolverConflicts().value(), IsEmpty());
  Configurator noServers = NewDNSConfigurator("kelm_client", 0, {});
  noServers.SetTunnelDomains({"corp.example"});
  noServers.SetResolverScopes(scopes);
  EXPECT_THAT(noServers.ResolverConflicts().value(), IsEmpty());
  // Checked before the third configurator, which does read the scopes. The counter is shared by
  // all three because the callback captures it by reference.
  EXPECT_EQ(reads, 0);
  Configurator both = NewDNSConfigurator("kelm_client", 0, {"10.0.0.53"});
  both.SetTunnelDomains({"corp.example"});
  both.SetResolverScopes(scopes);
  EXPECT_THAT(both.ResolverConflicts().value(), ElementsAre("eth0"));
}

}  // namespace
}  // namespace utils::dns
