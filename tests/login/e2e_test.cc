// Sign-in as users do it: the real kelmarc against the real daemon binary in
// the sandbox, signed in to the development manager. Password and code
// sign-in, the second factor by TOTP (computed from the account's secret)
// and by e-mail code, a TOTP set-up read from the QR code in the terminal,
// and account settings.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lib/testlib.h"
#include "tests/login/qr_decode.h"
#include "tests/login/session.h"
#include "tools/devmanager/devmanager.h"

namespace logintest {
namespace {

namespace dm = ::tools::devmanager;
using ::testing::HasSubstr;

// Runs whole sign-ins through the kelmarc binary and checks both what it prints and what the
// daemon reports afterwards. One manager, living in this process, and one forked daemon serve the
// whole suite; before each test SetUp logs out and sets the manager's address again. Single
// commands go through Run, while dialogues hold a Session and alternate WaitFor with Type. The
// manager also supplies the e-mail codes and the final account state. Accounts are shared by the
// tests, so a change one test leaves behind is seen by those after it.
const char* kState = R"(
global:
  totp_issuer: Kelm Dev
accounts:
  - username: alice
    password: alice-pw
    email: alice@example.test
  - username: secure
    password: secure-pw
    email: secure@example.test
    mfa_enabled: true
    mfa_methods: [totp, email]
    totp_secret: JBSWY3DPEHPK3PXP
  - username: newmfa
    password: newmfa-pw
    mfa_enabled: true
)";

// The code depends on the moment of the call, so compute it right where it is typed or passed, not
// ahead of a slow step.
std::string Totp(const std::string& secret) { return dm::TotpCode(secret, std::chrono::system_clock::now()); }

// What follows `key` up to the end of its line.
std::string After(const std::string& text, const std::string& key) {
  // With "Issuer: Kelm Dev\n" and the key "Issuer: ", at moves from 0 to 8, the line ends at 16,
  // and the 8 characters "Kelm Dev" come back. A missing key gives an empty string, which the
  // callers assert against.
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // Without a line end the count becomes huge and substr cuts it at the end of the text.
  return text.substr(at, text.find_first_of("\r\n", at) - at);
}

class LoginE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(getuid(), 0u) << "needs root";
    dir_ = new testlib::TempDir;
    m_ = new dm::Manager;
    ASSERT_TRUE(m_->LoadStateYAML(kState).has_value());
    dm::Options o;
    o.log = [](const std::string&) {};
    auto addr = m_->Start(o);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    managerAddr_ = *addr;

    // Made before the fork: the child of a threaded test may only make system calls.
    const std::string outPath = *dir_ / "daemon.out";
    daemon_ = fork();
    if (daemon_ == 0) {
      // O_CLOEXEC closes only this descriptor at the exec; the copies dup2 makes on 1 and 2 do not
      // inherit the flag and stay open for the daemon.
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execl(KELM_DAEMON_BIN, KELM_DAEMON_BIN, static_cast<char*>(nullptr));
      // Reached only when the exec fails. _exit skips the exit handlers and stream buffers copied
      // from the test process.
      _exit(127);
    }
    ASSERT_GT(daemon_, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The daemon counts as ready once a status query exits with 0. If it never starts, the 60
    // seconds run out and its captured output becomes the failure message.
    while (Run({"show", "config", "-t"}).status != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << testlib::ReadFile(*dir_ / "daemon.out");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Must also cope with a set-up that stopped at an early assertion: daemon_ is then still -1 and
  // m_ may be null.
  static void TearDownTestSuite() {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      int st = 0;
      // waitpid returns 0 while the daemon still runs, so it gets up to 300 times 100 ms, 30
      // seconds, to end after SIGTERM.
      for (int i = 0; i < 300 && waitpid(daemon_, &st, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      kill(daemon_, SIGKILL);
      waitpid(daemon_, &st, 0);
    }
    // The manager stops after the daemon, so it is still there while the daemon shuts down.
    if (m_) m_->Stop();
    delete m_;
    delete dir_;
  }
  void SetUp() override {
    // The status is ignored on purpose, as there may be nobody to log out.
    Run({"logout"});
    ASSERT_EQ(Run({"set", "config", "-m", managerAddr_}).status, 0);
  }

  struct Result {
    int status;
    std::string output;
  };
  // Input is closed at once, so a command that unexpectedly prompts meets the end of input instead
  // of waiting for an answer. The session has no terminal, which keeps standard error apart:
  // output holds standard output only.
  static Result Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    Session s(KELMARC_BIN, args, {.pty = false, .env = env});
    s.CloseInput();
    const int status = s.Wait();
    return {status, s.Output()};
  }
  static std::string Username() { return Run({"show", "config", "-u"}).output; }

  static testlib::TempDir* dir_;
  static dm::Manager* m_;
  static std::string managerAddr_;
  static pid_t daemon_;
};
testlib::TempDir* LoginE2E::dir_ = nullptr;
dm::Manager* LoginE2E::m_ = nullptr;
std::string LoginE2E::managerAddr_;
pid_t LoginE2E::daemon_ = -1;

TEST_F(LoginE2E, PasswordAndCodeSignIn) {
  auto wrong = Run({"login", "username", "-u", "alice", "--password=nope"});
  EXPECT_EQ(wrong.status, 1);
  // rfind with position 0 tests that the output starts with this text; the reason after it is left
  // open.
  EXPECT_EQ(wrong.output.rfind(std::string(kPrefix) + "login failed: ", 0), 0u) << wrong.output;
  EXPECT_EQ(Username(), "Username: <Logged Out>\n");

  // Session drops inherited KELM_ variables, so the password can only come from the one set here.
  auto r = Run({"login", "username", "-u", "alice"}, {{"KELM_CLI_PASSWORD", "alice-pw"}});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "Login successful!\n");
  EXPECT_EQ(Username(), "Username: alice\n");
  EXPECT_EQ(Run({"logout"}).status, 0);
  EXPECT_EQ(Run({"show", "config", "-t"}).output, "Status: Logged Out\n");

  auto sent = Run({"login", "send-code", "email", "-e", "alice@example.test"});
  EXPECT_EQ(sent.output, "Verification code sent successfully\n");
  const std::string code = m_->LastCode("alice@example.test");
  ASSERT_FALSE(code.empty());
  r = Run({"login", "email", "-e", "alice@example.test", "-v", code});
  EXPECT_EQ(r.output, "Login successful!\n");
  EXPECT_EQ(Username(), "Username: alice\n");
}

// `-p` asks for the password: a pipe's line is read as it is, a terminal
// gets the hidden prompt.
TEST_F(LoginE2E, PasswordFromAPipeOrATerminal) {
  {
    Session s(KELMARC_BIN, {"login", "username", "-u", "alice", "-p"}, {.pty = false, .env = {}});
    s.Type("alice-pw\n");
    s.CloseInput();
    EXPECT_EQ(s.Wait(), 0) << s.Output();
    // A pipe echoes nothing, so the line break after the prompt is kelmarc's own.
    EXPECT_EQ(s.Output(), "Password: \nLogin successful!\n");
    EXPECT_EQ(s.Errors(), "");
    EXPECT_EQ(Username(), "Username: alice\n");
  }
  ASSERT_EQ(Run({"logout"}).status, 0);
  {
    Session s(KELMARC_BIN, {"login", "username", "-u", "alice", "-p"}, {.pty = true, .env = {}});
    ASSERT_TRUE(s.WaitFor("Password: ")) << s.Output();
    // Echo has to be off by the time the prompt shows, or a quick typist's password would appear.
    EXPECT_EQ(s.Terminal().c_lflag & ECHO, 0u);
    s.Type("alice-pw\n");
    EXPECT_EQ(s.Wait(), 0) << s.Output();
    // The terminal turns each "\n" written into "\r\n", unlike the pipe case above.
    EXPECT_THAT(s.Output(), HasSubstr("Password: \r\nLogin successful!\r\n"));
    EXPECT_EQ(s.Output().find("alice-pw"), std::string::npos) << s.Output();
    // The settings can still be read after the exit because Session keeps its own end of the
    // terminal open.
    EXPECT_NE(s.Terminal().c_lflag & ECHO, 0u);
    EXPECT_EQ(Username(), "Username: alice\n");
  }
}

TEST_F(LoginE2E, SecondFactorByTotpAndByEmail) {
  auto r = Run({"login", "username", "-u", "secure", "-p", "secure-pw", "-t", "totp", "-o", Totp("JBSWY3DPEHPK3PXP")});
  EXPECT_EQ(r.output, "Login successful!\n");
  EXPECT_EQ(Username(), "Username: secure\n");
  ASSERT_EQ(Run({"logout"}).status, 0);

  // The e-mail factor: the code is sent when the dialogue asks for it.
  Session s(KELMARC_BIN, {"login", "username", "-u", "secure", "-p", "secure-pw"}, {});
  ASSERT_TRUE(s.WaitFor("MFA Method (totp | sms | email): ")) << s.Output();
  s.Type("email\n");
  ASSERT_TRUE(s.WaitFor("MFA Code: ")) << s.Output();
  EXPECT_THAT(s.Output(), HasSubstr("Sending verification code to s***@example.test\nVerification code sent successfully\n"));
  // Read only after the code prompt, which follows the sending message; earlier there might be no
  // code yet.
  const std::string code = m_->LastCode("secure@example.test");
  ASSERT_FALSE(code.empty());
  s.Type(code + "\n");
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  EXPECT_THAT(s.Output(), HasSubstr("MFA Code: Login successful!\n"));
  EXPECT_EQ(Username(), "Username: secure\n");
}

TEST_F(LoginE2E, TotpSetUpFromTheTerminalsQrCode) {
  // newmfa has MFA enabled but no method in kState, which is what leads the dialogue into a
  // set-up.
  Session s(KELMARC_BIN, {"login", "username", "-u", "newmfa", "-p", "newmfa-pw"}, {});
  ASSERT_TRUE(s.WaitFor("MFA Method (totp | sms | email): ")) << s.Output();
  s.Type("totp\n");
  ASSERT_TRUE(s.WaitFor("MFA Code: ")) << s.Output();
  const std::string out = s.Output();
  EXPECT_EQ(out.rfind("MFA is required, but no MFA method is available for this user, so set one up now\n", 0), 0u)
      << out;
  const std::string secret = After(out, "Secret: ");
  ASSERT_FALSE(secret.empty()) << out;
  EXPECT_EQ(After(out, "Issuer: "), "Kelm Dev");
  auto cells = FindHalfBlocks(out);
  ASSERT_TRUE(cells.has_value()) << out;
  // What an authenticator app scans is what the set-up expects.
  EXPECT_EQ(Decode(*cells, dir_->path()), "otpauth://totp/Kelm%20Dev?issuer=Kelm+Dev&secret=" + secret);
  s.Type(Totp(secret) + "\n");
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  EXPECT_THAT(s.Output(), HasSubstr("MFA Code: Login successful!\n"));
  ASSERT_EQ(Run({"logout"}).status, 0);

  // The factor is bound now: the next sign-in verifies it.
  auto r = Run({"login", "username", "-u", "newmfa", "-p", "newmfa-pw", "-t", "totp", "-o", Totp(secret)});
  EXPECT_EQ(r.output, "Login successful!\n");
}

TEST_F(LoginE2E, AccountSettings) {
  ASSERT_EQ(Run({"login", "username", "-u", "alice", "-p", "alice-pw"}).status, 0);

  // An authenticator bound from the code the terminal shows.
  Session s(KELMARC_BIN, {"set", "account", "totp"}, {});
  ASSERT_TRUE(s.WaitFor("Enter TOTP code: ")) << s.Output();
  const std::string secret = After(s.Output(), "Secret: ");
  ASSERT_FALSE(secret.empty()) << s.Output();
  auto cells = FindHalfBlocks(s.Output());
  ASSERT_TRUE(cells.has_value()) << s.Output();
  EXPECT_EQ(Decode(*cells, dir_->path()), "otpauth://totp/Kelm%20Dev:alice?issuer=Kelm+Dev&secret=" + secret);
  s.Type(Totp(secret) + "\n");
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  bool bound = false;
  // Looks into the manager's own state, so the binding is proved there and not just by kelmarc's
  // exit status.
  for (const auto& a : m_->GetState().accounts) bound = bound || (a.username == "alice" && a.totp_secret == secret);
  EXPECT_TRUE(bound);

  auto pw = Run({"set", "account", "password", "-o", "alice-pw", "-n", "alice-pw-2"});
  EXPECT_EQ(pw.status, 0) << pw.output;
  EXPECT_EQ(pw.output, "");
  ASSERT_EQ(Run({"logout"}).status, 0);
  EXPECT_EQ(Run({"login", "username", "-u", "alice", "-p", "alice-pw-2"}).output, "Login successful!\n");
  // Puts the first password back, since the other tests sign in as alice with alice-pw on the same
  // manager.
  EXPECT_EQ(Run({"set", "account", "password", "-o", "alice-pw-2", "-n", "alice-pw"}).status, 0);
}

}  // namespace
}  // namespace logintest
