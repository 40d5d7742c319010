// `kelmarc login apple` as a user on a desktop runs it: the fake authorization
// server plays Apple (its host name mapped to loopback, its test CA in the
// sandbox's trust store), the development manager serves its relay page at
// the redirect address on the manager's host, a fake browser on PATH follows
// the pages, and the identity token reaches the real daemon, which signs in
// to the development manager with it.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/cli/oauth/http.h"
#include "client/cli/oauth/oauth_config.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/apple_relay.h"
#include "tools/devmanager/crypto.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace dm = ::tools::devmanager;
using namespace std::chrono_literals;

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app);
  f << text;
}

struct Outcome {
  int status = -1;
  std::string output;
};

// kelmarc with `env` added, its standard input a pipe that stays open (an
// input at its end would cancel the browser sign-in), bounded in time.
Outcome Kelmarc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& outFile) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return {};
  // Made before the fork: the child of a threaded test may only make system calls.
  testlib::ChildEnv childEnv(env);
  std::vector<char*> argv{const_cast<char*>(KELMARC_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(KELMARC_BIN, argv.data(), childEnv.get());
    _exit(127);
  }
  close(in[0]);
  Outcome r;
  int st = 0;
  for (int i = 0; i < 600 && waitpid(pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (waitpid(pid, &st, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  close(in[1]);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.output = testlib::ReadFile(outFile);
  return r;
}

class AppleThroughKelmarc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getuid(), 0u) << "needs root";
    // The trust store and /etc/hosts are changed: only in the sandbox.
    if (!Exists("/run/.sandbox")) GTEST_SKIP() << "needs the sandbox";
    // A manager host of the built-in table, which has the Apple client.
    managerHost_ = client::cli::oauth::predefinedConfigs().begin()->first;

    server_ = testlib::Spawn({"/usr/bin/python3", std::string(KELM_OAUTH_PEERS) + "/auth_server.py", "--port", "443",
                              "--ca-out", dir_ / "ca.pem", "--ready", dir_ / "ready", "--names",
                              "localhost,127.0.0.1,appleid.apple.com"});
    for (int i = 0; i < 200 && !Exists(dir_ / "ready"); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(Exists(dir_ / "ready")) << "the fake authorization server did not start";
    const std::string bundle = client::cli::oauth::SystemCABundle();
    Append(bundle, testlib::ReadFile(dir_ / "ca.pem"));

    // The manager on a loopback address of its own: gRPC and, on 443, the
    // relay page with a certificate for its name.
    auto certs = dm::MakeCertificates(managerHost_, false);
    ASSERT_TRUE(certs.has_value()) << certs.error().Message();
    Append(bundle, certs->ca_pem);
    auto port = relay_.Start("127.0.0.2:443", certs->server_cert_pem, certs->server_key_pem);
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    Append("/etc/hosts", "\n127.0.0.1 appleid.apple.com\n127.0.0.2 " + managerHost_ + "\n");

    ASSERT_TRUE(m_.LoadStateYAML(R"(
accounts:
  - username: appy
    apple_id_token: apple-e2e-token
)")
                    .has_value());
    // Named, the manager must speak TLS: plaintext is taken only from one
    // given by address.
    std::ofstream(dir_ / "manager-cert.pem") << certs->server_cert_pem;
    std::ofstream(dir_ / "manager-key.pem") << certs->server_key_pem;
    dm::Options o;
    o.listen = "127.0.0.2:0";
    o.tls = dm::TlsMode::kCA;
    o.cert_file = dir_ / "manager-cert.pem";
    o.key_file = dir_ / "manager-key.pem";
    o.log = [](const std::string&) {};
    ASSERT_TRUE(m_.Start(o).has_value());

    bin_ = dir_ / "bin";
    mkdir(bin_.c_str(), 0755);
    const std::string browser = std::string(KELM_OAUTH_PEERS) + "/fake_browser.py";
    ASSERT_EQ(symlink(browser.c_str(), (bin_ + "/google-chrome").c_str()), 0);

    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
  }
  void TearDown() override {
    if (daemon_ > 0) testlib::StopDaemon(daemon_);
    m_.Stop();
    relay_.Stop();
  }

  Outcome kelmarc(const std::vector<std::string>& args) {
    return Kelmarc(args,
                   {{"DISPLAY", ":0"},
                    {"PATH", bin_ + ":/usr/bin:/bin"},
                    {"KELM_TEST_BROWSER_LOG", dir_ / "browser.log"},
                    {"KELM_TEST_BROWSER_ICON", "0"}},
                   dir_ / "kelmarc.out");
  }

  testlib::TempDir dir_;
  std::string managerHost_;
  std::unique_ptr<testlib::Background> server_;
  dm::AppleRelay relay_;
  dm::Manager m_;
  std::string bin_;
  pid_t daemon_ = -1;
};

TEST_F(AppleThroughKelmarc, TheRelayPageHandsTheSignInBack) {
  ASSERT_EQ(kelmarc({"set", "config", "-m", managerHost_ + ":" + std::to_string(m_.Port())}).status, 0);
  {
    client::cli::oauth::HttpClient c(10s);
    auto r = c.PostForm("https://localhost/_control", {{"script", {R"({"apple_id_token": "apple-e2e-token"})"}}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->status, 200);
  }
  Outcome r = kelmarc({"login", "apple"});
  const std::string browser = testlib::ReadFile(dir_ / "browser.log");
  EXPECT_EQ(r.status, 0) << r.output << browser;
  const std::string done = "Login successful!\n";
  ASSERT_GE(r.output.size(), done.size()) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - done.size()), done) << r.output << browser;
  // Through the manager's page, on to the loopback callback.
  EXPECT_NE(browser.find("POST https://" + managerHost_ + "/apple/redirect -> 200"), std::string::npos) << browser;
  EXPECT_NE(browser.find("/callback -> 200"), std::string::npos) << browser;
  EXPECT_EQ(kelmarc({"show", "config", "-u"}).output, "Username: appy\n");
}

}  // namespace
