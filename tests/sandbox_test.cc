/*
 * Starts the launcher as an ordinary command and judges it from outside, by its exit status, its
 * output, and the caller's own rules, routes and files afterwards. The cases share no fixture,
 * only the machine they run on, so those that build a tree under /tmp remove it themselves. The
 * last case leaves the launcher aside and checks the test library's peer namespace: traffic over
 * the veth pair, then that nothing of it remains. Creating namespaces and links needs root
 * privileges.
 */
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/lib/testlib.h"

namespace {

using testlib::MustExec;
using testlib::Exec;

using testlib::ReadFile;

// The snapshots are compared as whole text, so nothing else may change rules or routes while this
// runs.
TEST(Sandbox, ChangesInsideAreNotSeenOutside) {
  const std::string before_rules = MustExec({"ip", "rule", "show"});
  const std::string before_routes = MustExec({"ip", "route", "show", "table", "all"});
  const std::string before_resolv = ReadFile("/etc/resolv.conf");

  // `set -e` makes a zero status mean that the changes really happened inside; without it the
  // checks outside could pass because nothing was done. `mktemp` comes last so that its path ends
  // the output.
  const std::string script =
      "set -e; ip link add kelmdummy type veth peer name kelmdummy1; ip link set kelmdummy up;"
      "ip addr add 10.77.0.1/24 dev kelmdummy;"
      "ip route add 10.78.0.0/16 dev kelmdummy table 51820;"
      "ip rule add pref 123 to 10.78.0.0/16 table 51820;"
      "mv /etc/resolv.conf /etc/resolv.conf.vpn_backup;"
      "ln -s /run/elsewhere /etc/resolv.conf; echo nameserver 10.0.0.53 > /run/elsewhere;"
      "grep -q 10.0.0.53 /etc/resolv.conf; mkdir -p /etc/kelm/client; touch /etc/kelm/client/x;"
      "touch /run/kelmarc.sock /var/log/kelm/x; mktemp -d /tmp/devmanager-keys-XXXXXX";
  auto r = Exec({KELM_SANDBOX_BIN, "sh", "-c", script});
  ASSERT_EQ(r.status, 0) << r.output;

  EXPECT_EQ(MustExec({"ip", "rule", "show"}), before_rules);
  EXPECT_EQ(MustExec({"ip", "route", "show", "table", "all"}), before_routes);
  EXPECT_EQ(Exec({"ip", "link", "show", "kelmdummy"}).status, 1);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), before_resolv);
  struct stat st;
  // `lstat` looks at the entry itself; `stat` would follow a leaked link and never report one.
  EXPECT_EQ(lstat("/etc/resolv.conf", &st), 0);
  EXPECT_FALSE(S_ISLNK(st.st_mode));
  EXPECT_NE(access("/etc/resolv.conf.vpn_backup", F_OK), 0);
  EXPECT_NE(access("/etc/kelm/client/x", F_OK), 0);
  EXPECT_NE(access("/run/kelmarc.sock", F_OK), 0);
  EXPECT_NE(access("/var/log/kelm/x", F_OK), 0);
  // Temporary files (a manager's host keys, a test's folders) stay inside.
  const size_t at = r.output.rfind("/tmp/");
  ASSERT_NE(at, std::string::npos) << r.output;
  // From the last "/tmp/" to the end, less the newline: "/tmp/devmanager-keys-Ab12Cd\n" gives
  // "/tmp/devmanager-keys-Ab12Cd".
  std::string tmp = r.output.substr(at);
  tmp.erase(tmp.find_last_not_of('\n') + 1);
  EXPECT_NE(access(tmp.c_str(), F_OK), 0) << tmp;
  // Has an effect only if the check above failed and the empty folder did leak.
  rmdir(tmp.c_str());
}

// A checkout under /tmp (as a CI clone may be) stays visible to the run,
// while the rest of /tmp is still the run's own.
TEST(Sandbox, CheckoutUnderTmpStaysVisible) {
  // `mkdtemp` writes the final name over the X's, so this must be a writable array.
  char dir[] = "/tmp/kelm-checkout-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string probe = std::string(dir) + "/probe.sh";
  {
    std::ofstream(probe) << "#!/bin/sh\nls \"$(dirname \"$0\")\"; touch /tmp/kelm-scratch; ls /tmp\n";
  }
  ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
  // The command holds a slash, so the launcher resolves it and binds its top entry under /tmp, the
  // whole checkout folder, back into the private /tmp.
  auto r = Exec({KELM_SANDBOX_BIN, probe});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("probe.sh"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("kelm-scratch"), std::string::npos) << r.output;
  EXPECT_NE(access("/tmp/kelm-scratch", F_OK), 0);
  unlink(probe.c_str());
  rmdir(dir);
}

// A build under /tmp (BUILD_DIR=/tmp/...) with the checkout elsewhere: the
// launcher of that build runs a command outside /tmp that starts the
// build's programs, which must still be there.
TEST(Sandbox, BuildUnderTmpStaysVisible) {
  char dir[] = "/tmp/kelm-build-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string build = dir;
  ASSERT_EQ(mkdir((build + "/tests").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((build + "/tools").c_str(), 0755), 0);
  const std::string launcher = build + "/tests/kelm_sandbox";
  const std::string program = build + "/tools/program";
  MustExec({"cp", KELM_SANDBOX_BIN, launcher});
  {
    std::ofstream(program) << "#!/bin/sh\necho ran from the build\n";
  }
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // `cd /` and a command without a slash leave the launcher's own path, /proc/self/exe, as what
  // points to this build: ".../tests/kelm_sandbox" is cut to the folder right below /tmp, which
  // also holds tools/program.
  auto r = Exec({"sh", "-c", "cd / && exec " + launcher + " sh -c " + program});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "ran from the build\n");
  MustExec({"rm", "-r", build});
}

TEST(Sandbox, ExitStatusAndLeftoversEnd) {
  EXPECT_EQ(Exec({KELM_SANDBOX_BIN, "sh", "-c", "exit 3"}).status, 3);
  // A background process the command leaves behind does not keep it alive.
  auto r = Exec({KELM_SANDBOX_BIN, "sh", "-c", "sleep 600 & echo started"});
  // The status is taken from `sh` alone; the killed `sleep` would otherwise count as 128 + 9 =
  // 137.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("started"), std::string::npos);
}

TEST(Sandbox, TwoRunAtOnceWithoutClashing) {
  // Both create the same link, address and listening port.
  const std::string script =
      "set -e; ip link add kelm_client type veth peer name kelm_peer; ip addr add 10.99.0.1/24 dev kelm_client;"
      "ip link set kelm_client up; ip rule add pref 32764 table 51820;"
      "test $(ip rule show | grep -c 'lookup 51820') = 1; sleep 0.5;"
      "test $(ip rule show | grep -c 'lookup 51820') = 1";
  // Each thread fills its own result, read only after both joins. The pause in the script lets the
  // runs overlap: with shared rules the second count could be 2.
  testlib::CommandResult a, b;
  std::thread ta([&] { a = Exec({KELM_SANDBOX_BIN, "sh", "-c", script}); });
  std::thread tb([&] { b = Exec({KELM_SANDBOX_BIN, "sh", "-c", script}); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_EQ(b.status, 0) << b.output;
}

// The names are copied out of the inner block because the final checks need them after `peer` is
// destroyed.
TEST(Sandbox, PeerNamespaceOverVethAndCleanedUp) {
  std::string name, host_if;
  {
    auto peer = testlib::PeerNetns::Create();
    name = peer->name();
    host_if = peer->host_if();
    MustExec({"ping", "-c", "1", "-W", "2", peer->peer_addr()});
    EXPECT_EQ(peer->Exec({"ping", "-c", "1", "-W", "2", peer->host_addr()}).status, 0);
    // A function run inside sees the peer's link, not ours.
    const std::string peer_if = peer->peer_if();
    // The function answers like a process, 0 for success; `if_nametoindex` gives 0 for a name
    // unknown in the current namespace.
    EXPECT_EQ(peer->RunFunction([&] {
      return if_nametoindex(peer_if.c_str()) != 0 ? 0 : 1;
    }),
              0);
    ASSERT_NE(peer->Spawn({"sleep", "600"}), nullptr);
  }
  EXPECT_EQ(MustExec({"ip", "netns", "list"}).find(name), std::string::npos);
  EXPECT_NE(Exec({"ip", "link", "show", host_if}).status, 0);
  // `pgrep` exits with 1 when nothing matches. It goes by name alone, so any other visible `sleep`
  // would fail this too.
  EXPECT_EQ(Exec({"pgrep", "-x", "sleep"}).status, 1);
}

}  // namespace
