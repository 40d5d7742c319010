// Sign-ins as `login google` and `login apple` run them: the client settings
// of the manager, the real endpoint addresses (mapped to a fake server on
// loopback), TLS verified against the system bundle, a browser started from
// PATH that follows the redirects to the callback.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "client/cli/oauth/browser_flow.h"
#include "client/cli/oauth/device_flow.h"
#include "client/cli/oauth/http.h"
#include "client/cli/oauth/oauth_config.h"
#include "client/cli/oauth/sign_in.h"
#include "tests/lib/testlib.h"

namespace client::cli::oauth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kProviderHosts = "accounts.google.com oauth2.googleapis.com appleid.apple.com";

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void AppendFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app);
  f << text;
}

// The fake server, the test CA in the trust store, the host names on
// loopback and a folder with the fake browser; set up once per process.
struct Peer {
  testlib::TempDir dir;
  std::unique_ptr<testlib::Background> server;
  std::string manager_host;
  std::string bin;          // PATH folder with the fake browser (and sudo)
  std::string empty_bin;    // PATH folder with nothing
  std::string browser_log;

  Peer() {
    // Only inside the sandbox: the trust store and /etc/hosts are changed.
    if (!Exists("/run/.sandbox")) return;
    manager_host = predefinedConfigs().begin()->first;
    std::string names = "localhost,127.0.0.1,accounts.google.com,oauth2.googleapis.com,appleid.apple.com";
    for (const auto& [host, e] : predefinedConfigs()) names += "," + host;
    server = testlib::Spawn({"/usr/bin/python3", std::string(KELM_OAUTH_PEERS) + "/auth_server.py", "--port", "443",
                             "--untrusted-port", "8443", "--ca-out", dir / "ca.pem", "--ready", dir / "ready",
                             "--names", names});
    for (int i = 0; i < 200 && !Exists(dir / "ready"); ++i) std::this_thread::sleep_for(100ms);
    if (!Exists(dir / "ready")) return;
    AppendFile(SystemCABundle(), testlib::ReadFile(dir / "ca.pem"));
    std::string hosts = std::string("127.0.0.1 ") + kProviderHosts;
    for (const auto& [host, e] : predefinedConfigs()) hosts += " " + host;
    AppendFile("/etc/hosts", "\n" + hosts + " unnamed.kelm.test\n");

    bin = dir / "bin";
    empty_bin = dir / "empty";
    mkdir(bin.c_str(), 0755);
    mkdir(empty_bin.c_str(), 0755);
    std::string browser = std::string(KELM_OAUTH_PEERS) + "/fake_browser.py";
    symlink(browser.c_str(), (bin + "/google-chrome").c_str());
    browser_log = dir / "browser.log";
  }
  bool Ready() const { return Exists(dir / "ready") && !bin.empty(); }
};

Peer& ThePeer() {
  static Peer p;
  return p;
}

// The fake server's script for the next sign-in; clears its request log.
void Script(const json& script) {
  HttpClient c(10s);
  auto r = c.PostForm("https://localhost/_control", {{"script", {script.dump()}}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->status, 200);
}

// The token and device requests the server has seen since the script.
json Requests() {
  HttpClient c(10s);
  auto r = c.PostForm("https://localhost/_log", {});
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? json::parse(r->body)["log"] : json::array();
}

void SetEnv(const std::map<std::string, std::string>& set) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SSH_CONNECTION", "SSH_CLIENT", "SUDO_USER",
                           "KELM_GOOGLE_CLIENT_ID", "KELM_GOOGLE_CLIENT_SECRET", "KELM_GOOGLE_DESKTOP_CLIENT_ID",
                           "KELM_GOOGLE_DESKTOP_CLIENT_SECRET", "KELM_GOOGLE_DEVICE_CLIENT_ID",
                           "KELM_GOOGLE_DEVICE_CLIENT_SECRET", "KELM_APPLE_CLIENT_ID", "KELM_TEST_BROWSER_ICON"}) {
    unsetenv(name);
  }
  for (const auto& [k, v] : set) setenv(k.c_str(), v.c_str(), 1);
}

// Standard input as a pipe the test writes to.
struct Input {
  int rd = -1, wr = -1;
  Input() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
  }
  ~Input() {
    close(rd);
    if (wr >= 0) close(wr);
  }
  void Write(const std::string& s) { ASSERT_EQ(write(wr, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseWrite() {
    close(wr);
    wr = -1;
  }
  // What is left unread in the pipe.
  std::string Rest() {
    fcntl(rd, F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

class SignIn : public testing::Test {
 protected:
  void SetUp() override {
    if (!ThePeer().Ready()) GTEST_SKIP() << "needs the sandbox and the fake authorization server";
    std::remove(ThePeer().browser_log.c_str());
    ctx_.out = &out_;
    ctx_.input = FdLineWatcher(input_.rd);
    ctx_.deadline = ctx_.clock->Now() + 60s;  // a broken flow fails instead of hanging
  }
  // The sign-in as seen from a desktop session.
  void Gui(const std::string& path) {
    SetEnv({{"DISPLAY", ":0"}, {"PATH", path + ":/usr/bin:/bin"}, {"KELM_TEST_BROWSER_LOG", ThePeer().browser_log}});
  }
  std::string Manager() const { return ThePeer().manager_host + ":443"; }
  std::string BrowserLog() const { return testlib::ReadFile(ThePeer().browser_log); }

  std::ostringstream out_;
  Input input_;
  Context ctx_;
};

TEST_F(SignIn, GoogleInTheBrowserWithPkce) {
  Gui(ThePeer().bin);
  Script(json::object());
  auto token = GoogleSignIn(AuthModeAuto, Manager(), ctx_);
  ASSERT_TRUE(token.has_value()) << token.error().Message() << "\n" << out_.str() << BrowserLog();
  EXPECT_EQ(token->rfind("id-token-for-code-", 0), 0u) << *token;

  // The server checked the verifier against the challenge; the request
  // carries the manager's browser client.
  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u) << reqs;
  const json& f = reqs[0]["form"];
  const PredefinedConfig& entry = predefinedConfigs().at(ThePeer().manager_host);
  EXPECT_EQ(reqs[0]["path"], "/token");
  EXPECT_EQ(f["client_id"], entry.DesktopClientID);
  EXPECT_EQ(f["client_secret"], entry.DesktopClientSecret);
  EXPECT_EQ(f["grant_type"], "authorization_code");
  EXPECT_EQ(f["code_verifier"].get<std::string>().size(), 64u);
  EXPECT_EQ(f["redirect_uri"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);

  std::string out = out_.str();
  EXPECT_EQ(out.rfind("\nOpening browser for authentication...\nIf the browser doesn't open automatically, please "
                      "visit:\nhttps://accounts.google.com/o/oauth2/v2/auth?access_type=offline&client_id=",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\n\nWaiting for authorization...\nPress any key to cancel and return to login menu\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Browser failed"), std::string::npos) << out;

  // The browser asked for its icon after the success page: no harm done.
  EXPECT_NE(BrowserLog().find("/favicon.ico -> 400"), std::string::npos) << BrowserLog();
  // Input typed after the sign-in is left for the next prompt.
  input_.Write("next answer\n");
  EXPECT_EQ(input_.Rest(), "next answer\n");
}

TEST_F(SignIn, AppleTakesTheIdTokenFromTheRedirect) {
  Gui(ThePeer().bin);
  Script(json::object());
  auto token = AppleSignIn(AuthModeGUI, Manager(), ctx_);
  ASSERT_TRUE(token.has_value()) << token.error().Message() << "\n" << BrowserLog();
  EXPECT_EQ(token->rfind("apple-id-token-for-code-", 0), 0u) << *token;
  EXPECT_TRUE(Requests().empty());  // no token request
  // Through the manager's page, which found the loopback port in the state.
  EXPECT_NE(BrowserLog().find("POST https://" + ThePeer().manager_host + "/apple/redirect -> 200"),
            std::string::npos)
      << BrowserLog();
}

TEST_F(SignIn, AppleWithoutIdTokenExchangesTheCode) {
  Gui(ThePeer().bin);
  Script({{"apple_no_id_token", true}});
  auto token = AppleSignIn(AuthModeGUI, Manager(), ctx_);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(token->rfind("id-token-for-code-", 0), 0u);
  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/auth/token");
  EXPECT_EQ(reqs[0]["form"]["client_secret"], "");  // sent, and empty
  EXPECT_EQ(reqs[0]["form"]["client_id"], predefinedConfigs().at(ThePeer().manager_host).AppleClientID);
}

TEST_F(SignIn, ChangedStateIsRefusedForBothProviders) {
  Gui(ThePeer().bin);
  for (bool apple : {false, true}) {
    Script({{"tamper_state", true}});
    auto token = apple ? AppleSignIn(AuthModeGUI, Manager(), ctx_) : GoogleSignIn(AuthModeGUI, Manager(), ctx_);
    ASSERT_FALSE(token.has_value()) << apple;
    EXPECT_EQ(token.error().Message(), std::string("failed to authenticate with ") + (apple ? "Apple" : "Google") +
                                           ": browser OAuth flow failed: state mismatch: possible CSRF attack");
    EXPECT_TRUE(Requests().empty()) << apple;
  }
}

// The manager's page may hand the state on in another encoding: the nonce
// inside decides. A state that does not decode, or none, is refused.
TEST_F(SignIn, AppleStateAsTheRelayPassesItOn) {
  Gui(ThePeer().bin);
  for (const char* how : {"unpadded", "escaped", "rewritten"}) {
    Script({{"relay_state", how}});
    auto token = AppleSignIn(AuthModeGUI, Manager(), ctx_);
    ASSERT_TRUE(token.has_value()) << how << ": " << token.error().Message() << "\n" << BrowserLog();
    EXPECT_EQ(token->rfind("apple-id-token-for-code-", 0), 0u) << how << ": " << *token;
  }
  for (const char* how : {"garbage", "absent"}) {
    Script({{"relay_state", how}});
    auto token = AppleSignIn(AuthModeGUI, Manager(), ctx_);
    ASSERT_FALSE(token.has_value()) << how;
    EXPECT_EQ(token.error().Message(),
              "failed to authenticate with Apple: browser OAuth flow failed: state mismatch: possible CSRF attack")
        << how;
  }
}

// The browser, started directly or through xdg-open, holds nothing of ours:
// no callback listener that would keep the port after the sign-in.
TEST_F(SignIn, TheBrowserGetsOnlyTheNullDevice) {
  std::string xdg_bin = ThePeer().dir / "xdg-bin";
  mkdir(xdg_bin.c_str(), 0755);
  std::string browser = std::string(KELM_OAUTH_PEERS) + "/fake_browser.py";
  symlink(browser.c_str(), (xdg_bin + "/xdg-open").c_str());
  for (const std::string& bin : {ThePeer().bin, xdg_bin}) {
    std::remove(ThePeer().browser_log.c_str());
    Gui(bin);
    Script(json::object());
    auto token = GoogleSignIn(AuthModeGUI, Manager(), ctx_);
    ASSERT_TRUE(token.has_value()) << bin << ": " << token.error().Message() << "\n" << BrowserLog();
    // The previous browser may still log its last fetch here; the one
    // "fds" line is this browser's, written as it started.
    std::vector<std::string> fds;
    std::istringstream lines(BrowserLog());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("fds ", 0) == 0) fds.push_back(line);
    }
    EXPECT_THAT(fds, ::testing::ElementsAre("fds 0:/dev/null 1:/dev/null 2:/dev/null")) << bin << "\n" << BrowserLog();
  }
}

TEST_F(SignIn, FailuresOfTheRedirectAndTheTokenEndpoint) {
  Gui(ThePeer().bin);
  const std::string prefix = "failed to authenticate with Google: browser OAuth flow failed: ";
  struct Case {
    json script;
    std::string want;
  } cases[] = {
      {{{"redirect_error", "access_denied"}}, "authorization failed: OAuth error: access_denied"},
      {{{"redirect_error", "server_error"}, {"redirect_error_description", "a <b> & c"}},
       "authorization failed: OAuth error: server_error - a <b> & c"},
      {{{"token", {{{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}}},
       "token exchange failed: authentication error"},
      {{{"token", {{{"status", 500}, {"raw", "<html>down</html>"}}}}}, "token exchange failed: server error"},
      {{{"token", {{{"status", 200}, {"body", {{"access_token", "a"}}}}}}}, "no ID token in response"},
      {{{"token", {{{"status", 200}, {"body", {{"id_token", 7}}}}}}},
       "failed to parse token response: json: cannot unmarshal number into field id_token of type string"},
  };
  for (const auto& c : cases) {
    Script(c.script);
    auto token = GoogleSignIn(AuthModeGUI, Manager(), ctx_);
    ASSERT_FALSE(token.has_value()) << c.script;
    EXPECT_EQ(token.error().Message(), prefix + c.want) << c.script;
  }
}

TEST_F(SignIn, TokenEndpointMustProveItsName) {
  Gui(ThePeer().bin);
  // A certificate of no trusted CA, and a trusted one for other names.
  for (const char* url : {"https://localhost:8443/token", "https://unnamed.kelm.test/token"}) {
    Script(json::object());
    Config c = *LoadGoogleOAuthConfig(Manager());
    c.TokenURL = url;
    auto token = NewBrowserFlow(c, CallbackModeLoopback).StartFlow(ctx_);
    ASSERT_FALSE(token.has_value()) << url;
    EXPECT_EQ(token.error().Message(), "failed to exchange code for token: network error") << url;
    EXPECT_TRUE(Requests().empty()) << url;
  }
}

TEST_F(SignIn, WithoutBrowserTheUserCancelsOrTimeRunsOut) {
  Gui(ThePeer().empty_bin);
  // Enter cancels; what follows the line stays unread.
  input_.Write("\nnext answer\n");
  auto token = GoogleSignIn(AuthModeGUI, Manager(), ctx_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(),
            "failed to authenticate with Google: browser OAuth flow failed: authorization cancelled by user");
  EXPECT_NE(out_.str().find("\n\nBrowser failed to open automatically.\nPlease manually copy and paste the URL "
                            "above into your browser.\n\nWaiting for authorization...\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(input_.Rest(), "next answer\n");

  // The end of input cancels too.
  input_.CloseWrite();
  token = AppleSignIn(AuthModeGUI, Manager(), ctx_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(),
            "failed to authenticate with Apple: browser OAuth flow failed: authorization cancelled by user");

  Context quiet = ctx_;
  quiet.input = nullptr;
  quiet.deadline = quiet.clock->Now() + 1s;
  token = GoogleSignIn(AuthModeGUI, Manager(), quiet);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(),
            "failed to authenticate with Google: browser OAuth flow failed: authorization timeout");
}

// Run as root through sudo: the browser is started as the user, with the
// display passed on; without one of the four browsers nothing else is tried.
TEST_F(SignIn, AsRootTheBrowserRunsAsTheSudoUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  std::string sudo_bin = ThePeer().dir / "sudo-bin";
  mkdir(sudo_bin.c_str(), 0755);
  {
    std::ofstream f(sudo_bin + "/sudo");
    f << "#!/bin/sh\necho \"sudo $*\" >> \"$KELM_TEST_BROWSER_LOG\"\nshift 3\nexec \"$@\"\n";
  }
  chmod((sudo_bin + "/sudo").c_str(), 0755);

  // A browser at one of the fixed paths, in this test's mount namespace only.
  mkdir("/run/.sandbox/usrbin-upper", 0755);
  mkdir("/run/.sandbox/usrbin-work", 0755);
  ASSERT_EQ(mount("overlay", "/usr/bin", "overlay", 0,
                  "lowerdir=/usr/bin,upperdir=/run/.sandbox/usrbin-upper,workdir=/run/.sandbox/usrbin-work"),
            0)
      << std::strerror(errno);
  std::string browser = std::string(KELM_OAUTH_PEERS) + "/fake_browser.py";
  ASSERT_EQ(symlink(browser.c_str(), "/usr/bin/firefox"), 0);

  SetEnv({{"SUDO_USER", "alice"}, {"PATH", sudo_bin + ":/usr/bin:/bin"},
          {"KELM_TEST_BROWSER_LOG", ThePeer().browser_log}});
  Script(json::object());
  auto token = GoogleSignIn(AuthModeGUI, Manager(), ctx_);
  umount2("/usr/bin", MNT_DETACH);
  ASSERT_TRUE(token.has_value()) << token.error().Message() << "\n" << BrowserLog();
  EXPECT_NE(BrowserLog().find("sudo -u alice DISPLAY=:0 /usr/bin/firefox https://accounts.google.com/"),
            std::string::npos)
      << BrowserLog();

  // No browser at the fixed paths: the one on PATH is not tried.
  std::remove(ThePeer().browser_log.c_str());
  SetEnv({{"SUDO_USER", "alice"}, {"DISPLAY", ":1"}, {"PATH", sudo_bin + ":" + ThePeer().bin + ":/usr/bin:/bin"},
          {"KELM_TEST_BROWSER_LOG", ThePeer().browser_log}});
  input_.CloseWrite();
  token = GoogleSignIn(AuthModeGUI, Manager(), ctx_);
  ASSERT_FALSE(token.has_value());
  EXPECT_NE(out_.str().find("Browser failed to open automatically."), std::string::npos) << out_.str();
  EXPECT_EQ(BrowserLog(), "");
}

// Time that passes only when the flow sleeps; records each sleep.
class FakeClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(TimePoint t, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - now_).count());
    if (t > now_) now_ = t;
    return true;
  }
  std::vector<int64_t> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_{};
  std::vector<int64_t> sleeps_;
};

json Device(json extra = json::object()) {
  json body = {{"device_code", "dc-7"}, {"user_code", "WXYZ-1234"},
               {"verification_url", "https://www.google.com/device"}, {"expires_in", 1800}};
  body.update(extra);
  return {{"status", 200}, {"body", body}};
}
json TokenError(const char* e) { return {{"status", 428}, {"body", {{"error", e}}}}; }

class DeviceSignIn : public SignIn {
 protected:
  void SetUp() override {
    SignIn::SetUp();
    SetEnv({{"SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22"}, {"PATH", ThePeer().bin + ":/usr/bin:/bin"}});
    ctx_.clock = &clock_;
    ctx_.deadline = Clock::TimePoint::max();
  }
  FakeClock clock_;
};

TEST_F(DeviceSignIn, PollsAtTheIntervalAndSlowsDown) {
  Script({{"device", Device({{"verification_uri_complete", "https://www.google.com/device?code=WXYZ-1234"}})},
          {"token",
           {TokenError("authorization_pending"), TokenError("authorization_pending"), TokenError("slow_down"),
            TokenError("authorization_pending"), TokenError("slow_down"),
            {{"status", 200}, {"body", {{"id_token", "device-id-token"}}}}}}});
  auto token = GoogleSignIn(AuthModeAuto, Manager(), ctx_);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, "device-id-token");
  // No interval in the reply: every 5 s, 5 s more after each slow_down.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<int64_t>{5, 5, 5, 10, 10, 15}));

  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 7u);
  const PredefinedConfig& entry = predefinedConfigs().at(ThePeer().manager_host);
  EXPECT_EQ(reqs[0]["path"], "/device/code");
  EXPECT_EQ(reqs[0]["form"], json({{"client_id", entry.DeviceClientID}, {"scope", "openid email profile"}}));
  EXPECT_EQ(reqs[1]["form"], json({{"client_id", entry.DeviceClientID},
                                   {"client_secret", entry.DeviceClientSecret},
                                   {"device_code", "dc-7"},
                                   {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));

  EXPECT_EQ(out_.str(),
            "\nTo authenticate, please follow these steps:\n\n"
            "1. On another device (phone, tablet, or computer), visit:\n\n"
            "   https://www.google.com/device\n\n"
            "2. Enter this code when prompted:\n\n"
            "   ┌─────────────────┐\n"
            "   │  WXYZ-1234   │\n"
            "   └─────────────────┘\n\n"
            "Or visit this URL directly (includes code):\n"
            "   https://www.google.com/device?code=WXYZ-1234\n\n"
            "Waiting for authorization (expires in 1800 seconds)...\n\n"
            "...\n✓ Authorization successful!\n\n");
}

// A slow answer does not bring the next poll closer than the interval to it
// (nor does it set off a second poll at once).
TEST_F(SignIn, DevicePollsStayAnIntervalApartAfterASlowAnswer) {
  SetEnv({{"SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22"}, {"PATH", ThePeer().bin + ":/usr/bin:/bin"}});
  Script({{"device", Device({{"interval", 1}})},
          {"token",
           {{{"status", 428}, {"body", {{"error", "authorization_pending"}}}, {"delay", 2.5}},
            TokenError("authorization_pending"),
            {{"status", 200}, {"body", {{"id_token", "device-id-token"}}}}}}});
  auto token = GoogleSignIn(AuthModeHeadless, Manager(), ctx_);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u) << reqs;
  std::vector<double> answered = {reqs[1]["t"].get<double>() + 2.5, reqs[2]["t"].get<double>()};
  EXPECT_GE(reqs[2]["t"].get<double>() - answered[0], 0.99) << reqs;
  EXPECT_GE(reqs[3]["t"].get<double>() - answered[1], 0.99) << reqs;
}

TEST_F(DeviceSignIn, EndingsOfTheFlow) {
  const std::string prefix = "failed to authenticate with Google: device code flow failed: ";
  const std::string device = Device().dump();
  struct Case {
    const char* name;
    std::string script;  // JSON
    std::string want;
    size_t polls;  // token requests made
  } cases[] = {
      {"denied",
       R"({"device": )" + device +
           R"(, "token": [{"status": 428, "body": {"error": "authorization_pending"}},
                          {"status": 403, "body": {"error": "access_denied"}}]})",
       "authorization denied by user", 2},
      {"expired token", R"({"device": )" + device + R"(, "token": [{"status": 400, "body": {"error": "expired_token"}}]})",
       "device code expired, please try again", 1},
      {"expired before the first poll", R"({"device": )" + Device({{"expires_in", 0}}).dump() + "}",
       "device code expired, please try again", 0},
      {"code runs out while pending", R"({"device": )" + Device({{"expires_in", 12}, {"interval", 6}}).dump() + "}",
       "device code expired, please try again", 2},
      {"unreadable poll answer", R"({"device": )" + device + R"(, "token": [{"status": 502, "raw": "<html/>"}]})",
       "polling failed: network error", 1},
      {"device code refused", R"({"device": {"status": 400, "body": {"error": "invalid_client"}}})",
       "failed to request device code: network error", 0},
      {"device code incomplete", R"({"device": {"status": 200, "body": {"device_code": "d", "user_code": "u"}}})",
       "failed to request device code: network error", 0},
  };
  for (const auto& c : cases) {
    Script(json::parse(c.script));
    auto token = GoogleSignIn(AuthModeHeadless, Manager(), ctx_);
    ASSERT_FALSE(token.has_value()) << c.name;
    EXPECT_EQ(token.error().Message(), prefix + c.want) << c.name;
    json reqs = Requests();
    size_t polls = 0;
    for (const auto& r : reqs) polls += r["path"] == "/token" ? 1 : 0;
    EXPECT_EQ(polls, c.polls) << c.name;
  }
}

TEST_F(DeviceSignIn, TheSignInDeadlineAndADeadNetwork) {
  // Always pending: the 600 s of the sign-in end the polling.
  Script({{"device", Device()}});
  auto token = GoogleSignIn(AuthModeHeadless, Manager(), ctx_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "failed to authenticate with Google: device code flow failed: authorization cancelled");
  EXPECT_EQ(Requests().size(), 1u + 600 / 5 - 1);  // the last tick falls on the deadline

  Script({{"device", Device()}});
  Config c = *LoadGoogleOAuthConfig(Manager());
  c.TokenURL = "https://localhost:1/token";  // nothing listens
  auto r = NewDeviceCodeFlow(c).StartFlow(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "polling failed: network error");
}

}  // namespace
}  // namespace client::cli::oauth
