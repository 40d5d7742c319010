// `kelmarc login google` as a user on a desktop runs it: the browser flow
// against a fake authorization server on the provider's real host names
// (mapped to loopback, its test CA in the sandbox's trust store), a fake
// browser on PATH, and the identity token handed to the real daemon, which
// signs in to the development manager with it.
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
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/cli/oauth/http.h"
#include "tests/lib/testlib.h"
#include "tests/login/session.h"
#include "tools/devmanager/devmanager.h"

namespace logintest {
namespace {

namespace dm = ::tools::devmanager;
using ::testing::HasSubstr;

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app);
  f << text;
}

class GoogleThroughKelmarc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getuid(), 0u) << "needs root";
    // The trust store and /etc/hosts are changed: only in the sandbox.
    if (!Exists("/run/.sandbox")) GTEST_SKIP() << "needs the sandbox";
    server_ = testlib::Spawn({"/usr/bin/python3", std::string(KELM_OAUTH_PEERS) + "/auth_server.py", "--port", "443",
                              "--untrusted-port", "8443", "--ca-out", dir_ / "ca.pem", "--ready", dir_ / "ready",
                              "--names", "localhost,127.0.0.1,accounts.google.com,oauth2.googleapis.com"});
    for (int i = 0; i < 200 && !Exists(dir_ / "ready"); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(Exists(dir_ / "ready")) << "the fake authorization server did not start";
    Append(client::cli::oauth::SystemCABundle(), testlib::ReadFile(dir_ / "ca.pem"));
    Append("/etc/hosts", "\n127.0.0.1 accounts.google.com oauth2.googleapis.com\n");
    bin_ = dir_ / "bin";
    mkdir(bin_.c_str(), 0755);
    const std::string browser = std::string(KELM_OAUTH_PEERS) + "/fake_browser.py";
    ASSERT_EQ(symlink(browser.c_str(), (bin_ + "/google-chrome").c_str()), 0);

    ASSERT_TRUE(m_.LoadStateYAML(R"(
accounts:
  - username: gina
    google_id_token: google-e2e-token
)")
                    .has_value());
    dm::Options o;
    o.log = [](const std::string&) {};
    auto addr = m_.Start(o);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    managerAddr_ = *addr;

    // Made before the fork: the child of a threaded test may only make system calls.
    const std::string outPath = dir_ / "daemon.out";
    daemon_ = fork();
    if (daemon_ == 0) {
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execl(KELM_DAEMON_BIN, KELM_DAEMON_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(daemon_, 0);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (Run({"show", "config", "-t"}).status != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << testlib::ReadFile(dir_ / "daemon.out");
      std::this_thread::sleep_for(100ms);
    }
  }
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 300 && waitpid(daemon_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      kill(daemon_, SIGKILL);
      waitpid(daemon_, &st, 0);
    }
    m_.Stop();
  }

  struct Result {
    int status;
    std::string output;
  };
  // A browser sign-in reads its cancel from standard input, so for it the
  // input stays open: at its end the flow would be cancelled before a busy
  // machine's browser brings the code.
  Result Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
             bool closeInput = true) {
    Session s(KELMARC_BIN, args, {.pty = false, .env = env});
    if (closeInput) s.CloseInput();
    const int status = s.Wait(120s);
    return {status, s.Output()};
  }

  testlib::TempDir dir_;
  std::unique_ptr<testlib::Background> server_;
  std::string bin_;
  dm::Manager m_;
  std::string managerAddr_;
  pid_t daemon_ = -1;
};

TEST_F(GoogleThroughKelmarc, BrowserSignInReachesTheManager) {
  ASSERT_EQ(Run({"set", "config", "-m", managerAddr_}).status, 0);
  // The first token answer names the account's identity token (the PKCE
  // exchange itself is the sign-in flow's own test); later ones are the
  // server's own, for an identity the manager does not know.
  {
    client::cli::oauth::HttpClient c(10s);
    auto r = c.PostForm("https://localhost/_control",
                        {{"script", {R"({"token": [{"status": 200, "body": {"access_token": "a", "token_type": "Bearer",
                                        "id_token": "google-e2e-token"}}]})"}}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->status, 200);
  }
  const std::map<std::string, std::string> desktop = {{"DISPLAY", ":0"},
                                                      {"PATH", bin_ + ":/usr/bin:/bin"},
                                                      {"KELM_TEST_BROWSER_LOG", dir_ / "browser.log"}};
  Result r = Run({"login", "google"}, desktop, false);
  EXPECT_EQ(r.status, 0) << r.output << testlib::ReadFile(dir_ / "browser.log");
  EXPECT_THAT(r.output, HasSubstr("Opening browser for authentication..."));
  EXPECT_EQ(r.output.substr(r.output.size() - std::string("Login successful!\n").size()), "Login successful!\n")
      << r.output;
  EXPECT_EQ(Run({"show", "config", "-u"}).output, "Username: gina\n");

  // A token the manager does not know: the daemon's refusal, wrapped.
  ASSERT_EQ(Run({"logout"}).status, 0);
  r = Run({"login", "google"}, desktop, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr(std::string(kPrefix) + "login failed: ")) << r.output;
}

}  // namespace
}  // namespace logintest
