// kelm-devmanager as scripts run it: options, the address file, TLS with the
// CA written out, the admin socket through --send, and a clean stop.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "proto/manager/client/kelm_client.h"
#include "tests/lib/testlib.h"

namespace {

namespace pb = ::manager::v25::client;

// Starts the real binary with TLS on a port the system picks, waits for the address file, then
// talks to it in two ways. Admin commands go through further runs of the same binary with --send,
// and a gRPC client trusts the CA file the process wrote. The signed-in token and the scripted
// error set up the two UserGet calls that follow, so the order matters.
TEST(DevManagerProgram, ServesTlsAndTakesAdminCommands) {
  testlib::TempDir dir;
  const std::string addr_file = dir / "addr", ca = dir / "ca.pem", admin = dir / "admin.sock";
  auto proc = testlib::Spawn({KELM_DEVMANAGER_BIN, "--state", KELM_DEVMANAGER_EXAMPLE, "--listen", "127.0.0.1:0",
                              "--tls", "--host", "localhost", "--ca-out", ca, "--admin", admin, "--address-file",
                              addr_file, "--log", dir / "log"});
  std::string addr;
  // Waits at most 200 x 25 ms = 5 s; a still empty file fails with the log as message.
  for (int i = 0; i < 200 && addr.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    addr = testlib::ReadFile(addr_file);
  }
  ASSERT_FALSE(addr.empty()) << testlib::ReadFile(dir / "log");
  addr.erase(addr.find_last_not_of("\n") + 1);
  struct stat st{};
  ASSERT_EQ(stat(admin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only its owner drives the manager";

  grpc::SslCredentialsOptions trust;
  trust.pem_root_certs = testlib::ReadFile(ca);
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto stub = pb::NewKelmClientClient(grpc::CreateCustomChannel(addr, grpc::SslCredentials(trust), args));

  const std::string bin = KELM_DEVMANAGER_BIN;
  const auto send = [&](const std::string& cmd) { return testlib::Exec({bin, "--admin", admin, "--send", cmd}); };
  auto r = send("sign-in demo");
  ASSERT_EQ(r.status, 0) << r.output;
  const auto at = r.output.find("\"access_token\":\"");
  ASSERT_NE(at, std::string::npos);
  // The searched key with its quotes and colon is 16 characters, so the token starts at at + 16
  // and runs to the next quote.
  const std::string token = r.output.substr(at + 16, r.output.find('"', at + 16) - at - 16);
  EXPECT_EQ(send("script UserGet error UNAUTHENTICATED shared.auth.access_token_expired").status, 0);
  EXPECT_EQ(send("no-such-command").status, 1);

  // The first call gets the queued error, which is then used up, so the second reaches the handler
  // and returns the user.
  for (const char* want : {"expired", "demo"}) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", token);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pb::User::Info info;
    const grpc::Status s = stub->UserGet(&ctx, pb::Empty(), &info);
    EXPECT_NE((s.ok() ? info.username() : s.error_message()).find(want), std::string::npos) << want;
  }
  EXPECT_EQ(proc->Stop(), 0) << "SIGTERM stops it cleanly";
  EXPECT_NE(stat(admin.c_str(), &st), 0) << "the admin socket is removed";
}

}  // namespace
