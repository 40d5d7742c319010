// The configurator against a live systemd-resolved, driven through the real
// resolvectl, with veth links standing in for the tunnel and the LAN.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/dns/rig.h"
#include "utils/dns/dns.h"
#include "utils/dns/internal.h"

namespace utils::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kGlobal = "10.9.9.9";
// /etc/resolv.conf as systemd-resolved's package sets it up.
constexpr const char* kStubLink = "../run/systemd/resolve/stub-resolv.conf";

void ExpectStubLink() {
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(resolvConfPath, ec), kStubLink) << "a test left the resolver file changed";
  EXPECT_FALSE(std::filesystem::exists(resolvConfStatePath));
}

std::string Resolvectl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"resolvectl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testlib::MustExec(argv);
}

// The servers that systemd-resolved holds for a link, as normalised texts.
std::vector<std::string> LinkServers(const std::string& link) {
  auto scopes = SystemResolvers();
  if (!scopes.has_value()) {
    ADD_FAILURE() << scopes.error().Message();
    return {};
  }
  for (const ScopeResolvers& s : *scopes) {
    if (s.Link == link) return s.Servers;
  }
  ADD_FAILURE() << "no scope for " << link;
  return {};
}

std::string LinkDomains(const std::string& link) {
  std::string out = Resolvectl({"domain", link});
  return out.substr(out.find(':') + 1);
}

class ResolvedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dnstest::PreparePath();
    dnstest::LinkTool("resolvectl");
    resolved_ = dnstest::Resolved::Start(kGlobal).release();
  }
  static void TearDownTestSuite() { delete resolved_; }

  void SetUp() override { dnstest::AddLinks("kelm_client", "lan0"); }
  void TearDown() override {
    dnstest::DeleteLink("kelm_client");
    ExpectStubLink();
  }

  static Configurator Make(std::vector<std::string> servers, std::vector<std::string> domains) {
    Configurator c = NewDNSConfigurator("kelm_client", 0, std::move(servers));
    c.SetTunnelDomains(std::move(domains));
    return c;
  }

  static dnstest::Resolved* resolved_;
};
dnstest::Resolved* ResolvedTest::resolved_ = nullptr;

TEST_F(ResolvedTest, SplitDNSIsAppliedCheckedAndRemoved) {
  ASSERT_TRUE(SupportsSplitDNS());
  Configurator c = Make({"10.0.0.53", "10.0.0.54#dns.example", "[2001:db8::53]:5353"},
                        {"*.Corp.Example.", " corp.example", "lab.example"});
  auto r = c.AddDNS();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "resolvectl");
  EXPECT_EQ(c.AppliedMethod, "resolvectl");
  EXPECT_THAT(c.AppliedMethods(), ElementsAre("resolvectl"));

  const std::string shown = Resolvectl({"dns", "kelm_client"});
  EXPECT_THAT(shown, HasSubstr("(kelm_client): 10.0.0.53 10.0.0.54#dns.example [2001:db8::53]:5353"));
  EXPECT_THAT(LinkDomains("kelm_client"), HasSubstr("~corp.example ~lab.example"));
  EXPECT_EQ(c.CheckDNSServers().value(), true);
  EXPECT_TRUE(FlushCaches().has_value());

  auto removed = c.RemoveDNS();
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_FALSE(c.HasApplied());
  EXPECT_EQ(c.AppliedMethod, "");
  EXPECT_THAT(LinkServers("kelm_client"), IsEmpty());
  EXPECT_EQ(LinkDomains("kelm_client"), "\n");
  // Nothing applied any more: the check still asks systemd-resolved.
  EXPECT_EQ(c.CheckDNSServers().value(), false);
}

TEST_F(ResolvedTest, CheckComparesWholeAddressesAndReapplyMarksOnce) {
  Configurator c = Make({"10.0.0.1"}, {});
  ASSERT_TRUE(c.AddDNS().has_value());
  EXPECT_EQ(LinkDomains("kelm_client"), " ~.\n");  // every name goes through the tunnel
  EXPECT_EQ(c.CheckDNSServers().value(), true);

  // Someone replaced the link's servers with ones that merely contain the text.
  Resolvectl({"dns", "kelm_client", "10.0.0.10", "110.0.0.1"});
  EXPECT_EQ(c.CheckDNSServers().value(), false);

  ASSERT_TRUE(c.AddDNS().has_value());
  EXPECT_EQ(c.CheckDNSServers().value(), true);
  EXPECT_THAT(c.AppliedMethods(), ElementsAre("resolvectl"));
  ASSERT_TRUE(c.RemoveDNS().has_value());
}

TEST_F(ResolvedTest, LiveResolverConflictRefusesSplitDNS) {
  struct Case {
    std::string resolver;
    std::vector<std::string> lan;  // servers set on lan0 first
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.53", {"10.0.0.53"}, {"lan0"}},
      {"10.0.0.53", {"192.0.2.1", "10.0.0.53:53#ns.example"}, {"lan0"}},
      {kGlobal, {}, {"global"}},
      {kGlobal, {kGlobal}, {"global", "lan0"}},
      {"10.0.0.5", {"10.0.0.53"}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.resolver);
    testlib::Exec({"resolvectl", "revert", "lan0"});
    if (!tc.lan.empty()) {
      std::vector<std::string> args = {"resolvectl", "dns", "lan0"};
      args.insert(args.end(), tc.lan.begin(), tc.lan.end());
      testlib::Exec(args);
    }
    Configurator c = Make({tc.resolver, "10.0.0.54"}, {"corp.example"});
    EXPECT_EQ(c.ResolverConflicts().value(), tc.want);
    auto r = c.AddDNS();
    if (tc.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_TRUE(c.RemoveDNS().has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(corelib::Is(r.error(), ErrResolverConflict));
    std::string names;
    for (const auto& n : tc.want) names += (names.empty() ? "" : ", ") + n;
    EXPECT_EQ(r.error().Message(), std::string(ErrResolverConflict.Message()) + ": " + tc.resolver +
                                       " is also the resolver of " + names);
    EXPECT_FALSE(c.HasApplied());
    EXPECT_THAT(LinkServers("kelm_client"), IsEmpty());

    // Without name spaces the tunnel takes every name and no guard applies.
    Configurator full = Make({tc.resolver}, {});
    EXPECT_THAT(full.ResolverConflicts().value(), IsEmpty());
    ASSERT_TRUE(full.AddDNS().has_value());
    ASSERT_TRUE(full.RemoveDNS().has_value());
  }
}

// A split setting that fails half-way is taken off again: servers on the
// link without the routing domains would take lookups the network never
// claimed.
TEST_F(ResolvedTest, FailedSplitDNSIsReportedAndUndone) {
  struct Case {
    std::string iface;
    std::vector<std::string> domains;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"kelm_client", {"a..b"},
       "split dns via resolvectl failed: resolvectl domain failed: exit status 1, output: "},
      {"kelm_gone", {"corp.example"},
       "split dns via resolvectl failed: resolvectl dns failed: exit status 1, output: Failed to resolve "
       "interface \"kelm_gone\": No such device"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.iface);
    Configurator c = NewDNSConfigurator(tc.iface, 0, {"10.0.0.53"});
    c.SetTunnelDomains(tc.domains);
    auto r = c.AddDNS();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(tc.want_prefix));
    EXPECT_FALSE(c.HasApplied());
    EXPECT_THAT(LinkServers("kelm_client"), IsEmpty());
  }
}

TEST_F(ResolvedTest, UnusableDomainsFallBackToTheFileAndRemovalKeepsWhatFailed) {
  Configurator c = Make({"10.0.0.53"}, {"...", "  ", "*."});
  auto r = c.AddDNS();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "file_backup");
  // Refused before the link was touched.
  EXPECT_THAT(c.AppliedMethods(), ElementsAre("file_backup"));
  EXPECT_THAT(LinkServers("kelm_client"), IsEmpty());
  EXPECT_EQ(dnstest::Slurp(resolvConfPath), "# Generated by VPN\nnameserver 10.0.0.53\n");

  ASSERT_TRUE(c.RemoveDNS().has_value());
}

// The host turns /etc/resolv.conf into a plain file while the tunnel's
// servers sit on the link: they are no longer in effect, so the file takes
// them; the removal undoes both, newest first, keeping what failed.
TEST_F(ResolvedTest, AResolverFileTheHostTakesBackGetsTheServers) {
  const std::string plain = "nameserver 192.0.2.53\n";
  Configurator c = Make({"10.0.0.53"}, {});
  ASSERT_EQ(c.AddDNS().value(), "resolvectl");
  EXPECT_EQ(c.CheckDNSServers().value(), true);
  std::filesystem::remove(resolvConfPath);
  dnstest::Spit(resolvConfPath, plain);
  EXPECT_EQ(c.CheckDNSServers().value(), false);
  auto r = c.AddDNS();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "file_backup");
  EXPECT_THAT(c.AppliedMethods(), ElementsAre("resolvectl", "file_backup"));
  EXPECT_EQ(c.CheckDNSServers().value(), true);
  for (const std::string& n : c.TakeNotes()) EXPECT_THAT(n, HasSubstr("neither its stub nor its file"));

  std::vector<std::string> undone;
  c.SetRemoveMethodOverride([&](const Method& m) -> corelib::Result<void> {
    undone.push_back(m);
    if (m == "resolvectl") return corelib::Fail(corelib::Err("bus gone"));
    auto restored = restoreResolvConf();
    if (!restored.has_value()) return corelib::Fail(restored.error());
    return corelib::Ok();
  });
  auto first = c.RemoveDNS();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "remove dns: resolvectl: bus gone");
  EXPECT_THAT(undone, ElementsAre("file_backup", "resolvectl"));  // newest first
  EXPECT_THAT(c.AppliedMethods(), ElementsAre("resolvectl"));
  EXPECT_EQ(c.AppliedMethod, "resolvectl");
  EXPECT_EQ(dnstest::Slurp(resolvConfPath), plain);

  c.SetRemoveMethodOverride(nullptr);
  ASSERT_TRUE(c.RemoveDNS().has_value());
  EXPECT_FALSE(c.HasApplied());
  EXPECT_THAT(LinkServers("kelm_client"), IsEmpty());
  std::filesystem::remove(resolvConfPath);
  std::filesystem::create_symlink(kStubLink, resolvConfPath);
}

// The reverse: the file method stands (the host's plain file when the
// tunnel came up) and the host links /etc/resolv.conf to the stub again.
// The file is left as the host made it, and the servers go to the link.
TEST_F(ResolvedTest, AFileTheHostHandsToResolvedIsLeftAsTheHostMadeIt) {
  std::filesystem::remove(resolvConfPath);
  dnstest::Spit(resolvConfPath, "nameserver 192.0.2.53\n");
  Configurator c = Make({"10.0.0.53"}, {});
  ASSERT_EQ(c.AddDNS().value(), "file_backup");
  EXPECT_THAT(c.TakeNotes(), ElementsAre(HasSubstr("systemd-resolved runs, but /etc/resolv.conf is neither")));
  std::filesystem::remove(resolvConfPath);
  std::filesystem::create_symlink(kStubLink, resolvConfPath);

  ASSERT_TRUE(c.FollowHost().has_value());
  const std::vector<std::string> notes = c.TakeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], HasSubstr("the host handed /etc/resolv.conf to systemd-resolved"));
  EXPECT_FALSE(c.HasApplied());
  EXPECT_FALSE(std::filesystem::exists(resolvConfStatePath));
  EXPECT_EQ(c.CheckDNSServers().value(), false);
  ASSERT_EQ(c.AddDNS().value(), "resolvectl");
  EXPECT_THAT(LinkServers("kelm_client"), ElementsAre("10.0.0.53"));
  ASSERT_TRUE(c.RemoveDNS().has_value());
  EXPECT_THAT(LinkServers("kelm_client"), IsEmpty());
}

TEST_F(ResolvedTest, CrashCleanUpByInterfaceName) {
  {
    Configurator c = Make({"10.0.0.53"}, {"corp.example"});
    ASSERT_TRUE(c.AddDNS().has_value());
  }  // the daemon died: nothing remembers what was applied
  ASSERT_THAT(LinkServers("kelm_client"), ElementsAre("10.0.0.53"));
  auto r = RemoveDNS("kelm_client");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(LinkServers("kelm_client"), IsEmpty());
  EXPECT_EQ(LinkDomains("kelm_client"), "\n");

  // A configurator with nothing applied cleans up the same way.
  Resolvectl({"dns", "kelm_client", "10.0.0.77"});
  Configurator idle = Make({"10.0.0.53"}, {});
  ASSERT_TRUE(idle.RemoveDNS().has_value());
  EXPECT_THAT(LinkServers("kelm_client"), IsEmpty());

  // At the next start the tunnel's device is gone already: nothing is left
  // to revert, and that is no failure.
  Resolvectl({"dns", "kelm_client", "10.0.0.53"});
  dnstest::DeleteLink("kelm_client");
  auto gone = RemoveDNS("kelm_client");
  EXPECT_TRUE(gone.has_value()) << gone.error().Message();
  dnstest::AddLinks("kelm_client", "lan0");
}

TEST_F(ResolvedTest, WithoutAnAnsweringResolved) {
  resolved_->Stop();
  EXPECT_FALSE(SupportsSplitDNS());
  Configurator split = Make({"10.0.0.53"}, {"corp.example"});
  auto r = split.AddDNS();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrSplitDNSUnsupported));
  EXPECT_FALSE(split.HasApplied());

  auto flush = FlushCaches();
  ASSERT_FALSE(flush.has_value());
  EXPECT_THAT(flush.error().Message(), ::testing::StartsWith("resolvectl flush-caches failed: exit status 1, output: "));
  auto scopes = SystemResolvers();
  ASSERT_FALSE(scopes.has_value());
  EXPECT_THAT(scopes.error().Message(), ::testing::StartsWith("read link resolvers: exit status 1"));

  // A full tunnel still gets its servers, through the file.
  Configurator full = Make({"10.0.0.53"}, {});
  EXPECT_EQ(full.AddDNS().value(), "file_backup");
  EXPECT_EQ(full.CheckDNSServers().value(), true);
  EXPECT_TRUE(RemoveDNS("kelm_client").has_value());  // restores the file, skips resolvectl
  resolved_->Restart();
}

}  // namespace
}  // namespace utils::dns
