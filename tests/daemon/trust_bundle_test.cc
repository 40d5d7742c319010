// The real daemon and the system's trust bundle replaced while it runs, as
// an update of the distribution's CA certificates does: the manager comes
// back with a certificate of a new issuer that only the new bundle trusts,
// and the daemon's next connect to it verifies against the new bundle.
// Runs as root in the sandbox, whose /etc is an overlay of its own.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using namespace std::chrono_literals;

constexpr char kRoots[] = "/etc/ssl/certs/ca-certificates.crt";

// Replaced whole, by a rename over it, as update-ca-certificates does.
void InstallBundle(const std::string& text) {
  const std::string tmp = std::string(kRoots) + ".new";
  std::ofstream(tmp, std::ios::trunc) << text;
  ASSERT_EQ(std::rename(tmp.c_str(), kRoots), 0);
}

grpc::Status UserInfo() {
  auto stub = testlib::FreshDaemonStub();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  cli::User_Info res;
  return stub->GetUserInfo(&ctx, cli::Empty(), &res);
}

TEST(TrustBundle, ReconnectVerifiesAgainstTheReplacedBundle) {
  ASSERT_EQ(::getuid(), 0u) << "needs root";
  testlib::TempDir dir;
  const std::string system = testlib::ReadFile(kRoots);
  dm::Manager m;
  ASSERT_TRUE(m.LoadStateYAML(testlib::AliceStateYAML("10.9.0.2")).has_value());
  dm::Options o;
  o.log = [](const std::string&) {};
  o.tls = dm::TlsMode::kCA;
  o.host = "127.0.0.1";
  auto started = m.Start(o);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  const std::string oldCa = m.CACertPEM();
  ASSERT_NO_FATAL_FAILURE(InstallBundle(system + "\n" + oldCa));

  const pid_t daemon = testlib::StartDaemon(KELM_DAEMON_BIN, dir / "daemon.out");
  ASSERT_GT(daemon, 0);
  ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
  ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(*started));
  grpc::Status st = UserInfo();
  ASSERT_TRUE(st.ok()) << st.error_message();

  // Away, and back on the same port with a new issuer; the bundle now
  // trusts that issuer and no longer the old one.
  m.Stop();
  o.listen = *started;
  auto again = m.Start(o);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  ASSERT_NE(m.CACertPEM(), oldCa);
  ASSERT_NO_FATAL_FAILURE(InstallBundle(system + "\n" + m.CACertPEM()));

  // The first call may still meet the broken connection; the reconnect
  // after it must succeed. Bounded: the daemon's ping rebuilds the link
  // within its 10 s interval.
  for (int i = 0; i < 30; ++i) {
    st = UserInfo();
    if (st.ok()) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << testlib::ReadFile(testlib::kDaemonRuntimeLog);

  EXPECT_EQ(testlib::StopDaemon(daemon), 0) << testlib::ReadFile(dir / "daemon.out");
  m.Stop();
}

}  // namespace
