// Sign-in, second factor, logout and account settings of Server against the
// development manager over real gRPC. Runs as root in the sandbox: the core
// installs its DNS bypass rule, keeps its history under /etc/kelm and logs
// under /var/log/kelm.
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/daemon/config/config.h"
#include "client/daemon/config/log_settings.h"
#include "client/daemon/server/server.h"
#include "client/daemon/server/testing.h"
#include "client/daemon/structs/access_rule.h"
#include "corelib/log/log.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace client::daemon::server {

namespace {

namespace dm = tools::devmanager;
using ::testing::HasSubstr;
using ::testing::Not;
using Access = ServerTestAccess;

// The 32 characters carry 5 bits each, so the key is 160 bits or 20 bytes long. TestState gives it
// to bob, and the tests compute his codes from it.
constexpr char kTotpSecret[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// RFC 4648 base32 without padding checks.
std::string Base32Decode(const std::string& in) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  // Each character adds 5 bits to buf, and a byte is taken out as soon as 8 are there. "MY" is 12
  // and 24, bits 01100 11000: the first eight give 0x66, which is "f", and two bits remain.
  for (char c : in) {
    int v;
    // Letters of either case stand for 0 to 25 and the digits 2 to 7 for 26 to 31. Other
    // characters, padding included, are skipped.
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else continue;
    // At most 7 bits are waiting before this step and 12 after it, so the bits that shift out at
    // the top of buf were already written.
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  // Fewer than 8 bits left at the end are dropped; they are filling, not data.
  return out;
}

// RFC 6238 with HMAC-SHA1, 30-second steps, six digits.
std::string TotpFromKey(const std::string& key, int64_t unixSeconds) {
  // The number of whole 30-second steps since the epoch: 59 / 30 gives 1.
  uint64_t counter = static_cast<uint64_t>(unixSeconds / 30);
  unsigned char msg[8];
  // HMAC input is the counter as eight bytes, highest first. Counter 1 becomes seven zero bytes
  // and a 1.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last byte choose where to read. The offset is at most 15, so the four
  // bytes read end at index 18 or before, inside the 20 bytes of a SHA-1 MAC.
  const int off = mac[len - 1] & 0x0f;
  // The top bit is masked off, so the value has 31 bits and no sign question arises.
  const uint32_t bin = (uint32_t(mac[off] & 0x7f) << 24) | (uint32_t(mac[off + 1]) << 16) |
                       (uint32_t(mac[off + 2]) << 8) | uint32_t(mac[off + 3]);
  // Leading zeros belong to the code: a remainder of 42 must be sent as 000042.
  return fmt::format("{:06d}", bin % 1000000);
}

// The code belongs to the 30-second step of the system clock at this moment, so the tests compute
// it right before they use it.
std::string TotpNow(const std::string& base32Secret) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return TotpFromKey(Base32Decode(base32Secret), now.count());
}

// Reads a recorded request as its message type. A wrong type makes dynamic_cast throw
// std::bad_cast, which fails the test. The reference points into the recorded message and must not
// outlive it.
template <typename T>
const T& As(const dm::Request& r) {
  return dynamic_cast<const T&>(*r.message);
}

// The accounts the development manager starts with. Their order matters: tests read them back as
// accounts[0] for alice, [2] for carol and [3] for dave.
dm::State TestState() {
  dm::State st;
  dm::Account alice;
  alice.id = "acct-alice";
  alice.username = "alice";
  alice.password = "alice-Secret-pw";
  // The development manager files a phone code under country code and number joined, here
  // 861380000, and the tests ask LastCode for that key.
  alice.phone_country_code = "86";
  alice.phone_number = "1380000";
  alice.email = "alice@example.test";
  alice.google_id_token = "google-id-token-of-alice";
  alice.apple_id_token = "apple-id-token-of-alice";
  // These plan values come back in the session's access rule as {false, true, 30, 2, 100, 4,
  // 12345}, so they differ enough to show a mixed-up field.
  alice.unlimited = false;
  alice.repeat = true;
  alice.time_num = 30;
  alice.time_unit = 2;
  alice.traffic_num = 100;
  alice.traffic_unit = 4;
  alice.traffic_used = 12345;
  alice.has_subscription = true;
  alice.subscription_method = "card";
  alice.subscription_type = "monthly";
  alice.subscription_start = "2026-01-01";
  alice.subscription_end = "2026-02-01";
  st.accounts.push_back(alice);

  dm::Account bob;  // second factor: TOTP bound
  bob.id = "acct-bob";
  bob.username = "bob";
  bob.password = "bob-Secret-pw";
  bob.email = "bob@example.test";
  // With the second factor on and methods bound, a right password leads to LOGIN_FLOW_MFA_VERIFY
  // and not to a session.
  bob.mfa_enabled = true;
  bob.mfa_methods = {"totp", "email"};
  bob.totp_secret = kTotpSecret;
  st.accounts.push_back(bob);

  dm::Account carol;  // second factor on, none bound yet: set-up
  carol.id = "acct-carol";
  carol.username = "carol";
  carol.password = "carol-Secret-pw";
  // On without any bound method makes the sign-in stop at LOGIN_FLOW_MFA_SETUP.
  carol.mfa_enabled = true;
  st.accounts.push_back(carol);

  dm::Account dave;  // no password, a phone without country code
  dave.id = "acct-dave";
  dave.username = "dave";
  // The Google token is dave's way in; the password test later gives him his first password.
  dave.google_id_token = "google-id-token-of-dave";
  dave.phone_number = "5550100";
  st.accounts.push_back(dave);
  return st;
}

// Gives every test a fresh development manager and a Server linked to it. Tests drive srv_, then
// look at the requests m_ recorded, at the manager's state and, through Access, at the Server's
// private state.
class AuthTest : public ::testing::Test {
 protected:
  // Logger and client configuration belong to the process, so they are set up once, before the
  // first Server is made.
  static void SetUpTestSuite() {
    ASSERT_TRUE(corelib::log::Init(config::DaemonLoggerConfig()).has_value());
    ASSERT_TRUE(config::GetLinuxClientConfig().has_value());
  }

  void SetUp() override {
    // Without root the core's set-up would fail in ways harder to read than this message.
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    state_ = TestState();
    // The accounts are put in place before Start, so they are there for the first request.
    m_.SetState(state_);
    dm::Options o;
    o.log = [](const std::string&) {};
    auto addr = m_.Start(o);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    addr_ = *addr;
    auto s = Server::Init("9.8.7-test");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv_ = std::move(*s);
    auto set = srv_->SetManagerAddr(addr_);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    // Requests caused by the set-up are dropped, so a test sees its own traffic alone.
    m_.ClearRequests();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a failed ASSERT, and srv_ is then
    // possibly still null.
    if (srv_) srv_->Destroy();
    srv_.reset();
    // Stopped after the Server is gone, so the Server's shutdown still finds its manager.
    m_.Stop();
  }

  // Edits the test's own copy and hands it over whole. Edits add up within a test, but state_ is
  // not read back, so account changes made through requests are not in it.
  void SetGlobal(const std::function<void(dm::Global&)>& edit) {
    edit(state_.global);
    m_.SetState(state_);
  }

  // The history entry of the test's manager.
  config::History Entry() const {
    for (const auto& h : config::GetManagerHistory()) {
      if (h.KELMManager == addr_) return h;
    }
    // With no entry for this address the caller gets an empty one, and a comparison with a real
    // token fails.
    return {};
  }

  // A failed ASSERT leaves this helper only; the calling test continues after it.
  void SignInAlice() {
    auto r = srv_->LoginWithPassword("alice", "", "", "", "alice-Secret-pw");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->state(), mgr::Auth::LOGIN_FLOW_AUTHENTICATED);
  }

  // The names of the recorded requests in the order they are listed, for tests that check which
  // calls were made and in what sequence.
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& r : m_.Requests()) out.push_back(r.method);
    return out;
  }

  dm::Manager m_;
  dm::State state_;
  std::string addr_;
  // Declared after the manager, so it would also be destroyed before it if TearDown had not reset
  // it already.
  std::unique_ptr<Server> srv_;
};

// Checks the code generator on its own, because the second-factor tests rely on it. The key is
// given as raw bytes, not base32; 59 falls into step 1, and the last six digits of the eight-digit
// value are expected.
TEST(TotpHelper, MatchesTheRfcVector) {
  // RFC 6238 appendix B, SHA-1, T = 59: 94287082 in eight digits.
  EXPECT_EQ(TotpFromKey("12345678901234567890", 59), "287082");
}

// Each sign-in ends signed in with the manager's tokens, the user record
// applied and the tokens in this manager's history entry; the manager sees
// the method, the one identity and the one proof it belongs to.
TEST_F(AuthTest, EverySignInMethodEndsInAStoredSession) {
  // One way to sign in, with what the manager should then have recorded: the method, the identity
  // fields of the init request, whether a challenge was asked for, and the proof in the verify
  // request.
  struct Case {
    const char* name;
    std::function<corelib::Result<mgr::Auth_FlowResult>(Server&, dm::Manager&)> run;
    mgr::Auth_CredentialMethod method;
    std::string username, country, number, email;
    bool challenge;
    std::function<bool(const mgr::Auth_FlowVerifyReq&)> proof;
  };
  // The cases share one Server, so from the second on each signs in over the session of the case
  // before, which tests the implied sign-out too.
  const std::vector<Case> cases = {
      {"user name (a half phone is ignored)",
       [](Server& s, dm::Manager&) { return s.LoginWithPassword("alice", "86", "", "", "alice-Secret-pw"); },
       mgr::Auth::CREDENTIAL_USERNAME_PASSWORD, "alice", "", "", "", false,
       [](const mgr::Auth_FlowVerifyReq& v) { return v.password() == "alice-Secret-pw" && v.code().empty(); }},
      {"phone and password",
       [](Server& s, dm::Manager&) { return s.LoginWithPassword("", "86", "1380000", "", "alice-Secret-pw"); },
       mgr::Auth::CREDENTIAL_PHONE_PASSWORD, "", "86", "1380000", "", false,
       [](const mgr::Auth_FlowVerifyReq& v) { return v.password() == "alice-Secret-pw"; }},
      {"e-mail and password",
       [](Server& s, dm::Manager&) {
         return s.LoginWithPassword("", "", "", "alice@example.test", "alice-Secret-pw");
       },
       mgr::Auth::CREDENTIAL_EMAIL_PASSWORD, "", "", "", "alice@example.test", false,
       [](const mgr::Auth_FlowVerifyReq& v) { return v.password() == "alice-Secret-pw"; }},
      {"phone code",
       [](Server& s, dm::Manager& m) {
         // A code sign-in needs a code on record first. This request happens inside run, while the
         // previous session is still there.
         auto sent = s.SendVerificationCode("86", "1380000", "");
         // Both returns of the lambda must have the same type, so the error is wrapped in the
         // result type of the sign-in.
         if (!sent.has_value()) return corelib::Result<mgr::Auth_FlowResult>(corelib::Fail(sent.error()));
         return s.LoginWithVerificationCode("86", "1380000", "", m.LastCode("861380000"));
       },
       mgr::Auth::CREDENTIAL_PHONE_CODE, "", "86", "1380000", "", true,
       [](const mgr::Auth_FlowVerifyReq& v) { return v.code().size() == 6 && v.password().empty(); }},
      {"e-mail code",
       [](Server& s, dm::Manager& m) {
         auto sent = s.SendVerificationCode("", "", "alice@example.test");
         if (!sent.has_value()) return corelib::Result<mgr::Auth_FlowResult>(corelib::Fail(sent.error()));
         // For e-mail the address itself is the key of the code.
         return s.LoginWithVerificationCode("", "", "alice@example.test", m.LastCode("alice@example.test"));
       },
       mgr::Auth::CREDENTIAL_EMAIL_CODE, "", "", "", "alice@example.test", true,
       [](const mgr::Auth_FlowVerifyReq& v) { return v.code().size() == 6; }},
      {"Google", [](Server& s, dm::Manager&) { return s.LoginWithGoogle("google-id-token-of-alice"); },
       mgr::Auth::CREDENTIAL_GOOGLE, "", "", "", "", false,
       [](const mgr::Auth_FlowVerifyReq& v) {
         // The other provider's field must stay empty, so the manager gets one proof and not two.
         return v.google_id_token() == "google-id-token-of-alice" && v.apple_id_token().empty();
       }},
      {"Apple", [](Server& s, dm::Manager&) { return s.LoginWithApple("apple-id-token-of-alice"); },
       mgr::Auth::CREDENTIAL_APPLE, "", "", "", "", false,
       [](const mgr::Auth_FlowVerifyReq& v) {
         return v.apple_id_token() == "apple-id-token-of-alice" && v.google_id_token().empty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's session is signed out first by the sign-in itself.
    const auto before = Access::session(*srv_);
    m_.ClearRequests();
    const std::string logFile = std::string(config::kDaemonLogDir) + "/zezed_runtime.log";
    // The log is shared by the whole run. Remembering its length lets the check below look only at
    // text written by this case.
    const size_t logAt = testlib::ReadFile(logFile).size();
    auto r = c.run(*srv_, m_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->state(), mgr::Auth::LOGIN_FLOW_AUTHENTICATED);
    // The code pages go back once the sign-in has let go of the lock (the
    // debug build checks that it has).
    const std::string log = testlib::ReadFile(logFile).substr(logAt);
    EXPECT_TRUE(log.find("code pages") != std::string::npos) << log;

    auto session = Access::session(*srv_);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->username, "alice");
    // Three places must agree on the tokens: the returned result, the session here and the history
    // entry below.
    EXPECT_EQ(session->accessToken, r->token().access_token());
    EXPECT_EQ(session->refreshToken, r->token().refresh_token());
    EXPECT_EQ(m_.AccountOf(session->accessToken), "acct-alice");
    ASSERT_TRUE(session->accessControl);
    // The fields are unlimited, repeat, time number and unit, traffic number and unit, and traffic
    // used, as set for alice in TestState.
    EXPECT_EQ(*session->accessControl, (structs::AccessRule{false, true, 30, 2, 100, 4, 12345}));
    ASSERT_TRUE(session->subscription);
    EXPECT_EQ(session->subscription->subscriptionType, "monthly");
    // A finished sign-in must forget its flow, or a later second-factor call would run on a used
    // token.
    EXPECT_EQ(Access::flowToken(*srv_), "");
    const config::History h = Entry();
    EXPECT_EQ(h.AccessToken, session->accessToken);
    EXPECT_EQ(h.RefreshToken, session->refreshToken);
    // The manager used last stands first in the history.
    EXPECT_EQ(config::GetManagerHistory().front().KELMManager, addr_);

    // The first case has no earlier session and so no logout to look for. For the others there is
    // one, sent with the old token.
    if (before) {
      auto out = m_.Requests("AuthLogout");
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].authorization, before->accessToken);
    }
    auto inits = m_.Requests("AuthFlowInit");
    ASSERT_EQ(inits.size(), 1u);
    const auto& init = As<mgr::Auth_FlowInitReq>(inits[0]);
    EXPECT_EQ(inits[0].authorization, "") << "a flow runs without a session";
    EXPECT_EQ(init.method(), c.method);
    EXPECT_EQ(init.username(), c.username);
    EXPECT_EQ(init.email(), c.email);
    // The phone record is present only when there is a number. In the first case the country code
    // 86 came without one, so no phone may be sent.
    EXPECT_EQ(init.has_phone(), !c.number.empty());
    EXPECT_EQ(init.phone().country_code(), c.country);
    EXPECT_EQ(init.phone().number(), c.number);
    EXPECT_FALSE(init.phone().send_only_when_exists());
    const auto& dev = init.device_info();
    EXPECT_EQ(dev.category(), 7);
    EXPECT_EQ(dev.type(), 4);
    EXPECT_EQ(dev.os(), "linux");
    EXPECT_EQ(dev.language(), 1);
    EXPECT_EQ(dev.model(), "Linux Client CLI");
    // The device is named by its local id as serial number, while id stays empty, as checked
    // below.
    EXPECT_EQ(dev.serial_number(), Access::deviceID(*srv_));
    EXPECT_EQ(dev.version(), "9.8.7-test");
    EXPECT_FALSE(dev.name().empty());
    EXPECT_EQ(dev.id(), "");

    // Only the two code methods ask for a challenge inside the flow; a password or a provider
    // token goes straight to verify.
    EXPECT_EQ(m_.Requests("AuthFlowGetChallenge").size(), c.challenge ? 1u : 0u);
    auto verifies = m_.Requests("AuthFlowVerify");
    ASSERT_EQ(verifies.size(), 1u);
    EXPECT_TRUE(c.proof(As<mgr::Auth_FlowVerifyReq>(verifies[0])));
    EXPECT_FALSE(As<mgr::Auth_FlowVerifyReq>(verifies[0]).flow_token().empty());
    // The user record is read with the new token; a fresh sign-in leaves
    // the manager's device record alone.
    auto gets = m_.Requests("UserGet");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].authorization, session->accessToken);
    EXPECT_TRUE(m_.Requests("DeviceUpdateInfo").empty());
  }
}

// The identity rules fail before mu_ and before any manager call; the code
// request tests them only after the sign-in methods were read.
TEST_F(AuthTest, IdentityRulesFailBeforeTheLockAndTheManager) {
  const std::string pwRule = "one and only one of [username, phone, email] must be provided";
  const std::string codeRule = "one and only one of [phone, email] must be provided";
  // Each case gives no complete identity or more than one. A phone is complete only with country
  // code and number, so half a phone alone counts as nothing.
  struct Case {
    std::string name;
    std::function<corelib::Result<mgr::Auth_FlowResult>()> run;
    std::string want;
  };
  Server& s = *srv_;
  const std::vector<Case> cases = {
      {"password: nothing", [&] { return s.LoginWithPassword("", "", "", "", "pw"); }, pwRule},
      {"password: half phone only", [&] { return s.LoginWithPassword("", "86", "", "", "pw"); }, pwRule},
      {"password: name and e-mail", [&] { return s.LoginWithPassword("alice", "", "", "a@x", "pw"); }, pwRule},
      {"password: name and phone", [&] { return s.LoginWithPassword("alice", "86", "1", "", "pw"); }, pwRule},
      {"password: all three", [&] { return s.LoginWithPassword("alice", "86", "1", "a@x", "pw"); }, pwRule},
      {"code: nothing", [&] { return s.LoginWithVerificationCode("", "", "", "1"); }, codeRule},
      {"code: number without country", [&] { return s.LoginWithVerificationCode("", "1", "", "1"); }, codeRule},
      {"code: phone and e-mail", [&] { return s.LoginWithVerificationCode("86", "1", "a@x", "1"); }, codeRule},
  };
  // Another task holds mu_ all along: a rule that waited for it would hang.
  std::promise<void> held, release;
  // Takes mu_ on a thread of its own and keeps it until release is set.
  std::thread holder([&] {
    std::lock_guard lock(Access::mu(s));
    held.set_value();
    release.get_future().wait();
  });
  // Waits until the lock is really taken; otherwise a case could run before it and prove nothing.
  held.get_future().wait();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the call on another thread, so that a call stuck on mu_ shows up as a timeout and does
    // not hang the test.
    auto f = std::async(std::launch::async, c.run);
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The lock must be let go before FAIL returns: the future from std::async waits for its task
      // when destroyed, and a thread still joinable at its destruction ends the process.
      release.set_value();
      holder.join();
      FAIL() << "waited for mu_";
    }
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  release.set_value();
  holder.join();
  // No request at all was recorded, so the rule was applied before the manager was asked.
  EXPECT_TRUE(m_.Requests().empty());
  EXPECT_FALSE(Access::session(s));

  // Code requests: the sign-in methods come first, then the rule.
  auto both = s.SendVerificationCode("86", "1380000", "alice@example.test");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Message(), codeRule);
  // One read of the configuration and no code request: the rule stopped the call after the methods
  // were known.
  EXPECT_EQ(Methods(), std::vector<std::string>{"GetGlobalConfiguration"});
  // With the read failing and the identity wrong too, the read's error must come back. That shows
  // which of the two is tested first.
  m_.Script("GetGlobalConfiguration", dm::Answer::Error(grpc::StatusCode::INTERNAL, "shared.system.busy", "busy"));
  auto failed = s.SendVerificationCode("86", "1380000", "alice@example.test");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("shared.system.busy"));
}

// send_only_when_exists follows self-registration; a missing login_methods
// record counts as no self-registration.
TEST_F(AuthTest, CodeRequestsAskForExistingAccountsUnlessSelfRegistrationIsOn) {
  // A default message has no login_methods record, which is different from a record with
  // self-registration off.
  auto noMethods = std::make_shared<mgr::GlobalConfig>();
  struct Case {
    const char* name;
    std::optional<bool> selfRegistration;  // absent: no login_methods record
    bool wantOnlyWhenExists;
  };
  // Only an explicit "on" allows codes for unknown addresses; "off" and "no record" both give
  // send_only_when_exists.
  for (const Case& c : {Case{"self-registration", true, false}, Case{"closed", false, true},
                        Case{"no methods record", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    m_.ClearRequests();
    if (c.selfRegistration.has_value()) {
      SetGlobal([&](dm::Global& g) { g.self_registration = *c.selfRegistration; });
    } else {
      // One configuration without the record for each of the three reads below.
      for (int i = 0; i < 3; ++i) m_.Script("GetGlobalConfiguration", dm::Answer::Reply(noMethods));
      // This is the first of the three scripted reads; the phone and the e-mail request below use
      // up the other two. A missing record is a success with an empty optional, not an error.
      auto methods = srv_->GetSupportedLoginMethods();
      ASSERT_TRUE(methods.has_value());
      EXPECT_FALSE(methods->has_value());
    }
    auto phone = srv_->SendVerificationCode("86", "1380000", "");
    ASSERT_TRUE(phone.has_value()) << phone.error().Message();
    EXPECT_EQ(phone->result, 1);
    EXPECT_EQ(phone->next, 60);
    // The same setting must reach both kinds of code request, so phone and e-mail are both tried
    // in each case.
    ASSERT_TRUE(srv_->SendVerificationCode("", "", "alice@example.test").has_value());
    auto p = m_.Requests("AuthSendCodeToPhone");
    auto e = m_.Requests("AuthSendCodeToEmail");
    ASSERT_EQ(p.size(), 1u);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(As<mgr::Auth_Phone>(p[0]).send_only_when_exists(), c.wantOnlyWhenExists);
    EXPECT_EQ(As<mgr::Auth_Phone>(p[0]).country_code(), "86");
    EXPECT_EQ(As<mgr::Auth_Email>(e[0]).send_only_when_exists(), c.wantOnlyWhenExists);
  }
  // With echo on, the development manager returns the code in its answer, and it must equal the
  // one it keeps for the address.
  SetGlobal([](dm::Global& g) { g.echo_codes = true; });
  auto echoed = srv_->SendVerificationCode("", "", "alice@example.test");
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->code, m_.LastCode("alice@example.test"));
}

// A second factor with TOTP: a wrong code keeps the flow, the right code
// (computed from the account's secret) signs in; TOTP asks for a challenge
// first, e-mail does not.
TEST_F(AuthTest, SecondFactorVerifiesWithTotpAndEmail) {
  auto first = srv_->LoginWithPassword("bob", "", "", "", "bob-Secret-pw");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->state(), mgr::Auth::LOGIN_FLOW_MFA_VERIFY);
  // Kept to compare later: the wrong code must leave this very token, and the right one must be
  // sent with it.
  const std::string flow = Access::flowToken(*srv_);
  ASSERT_FALSE(flow.empty());
  // A right password alone makes no session while the second factor is open.
  EXPECT_FALSE(Access::session(*srv_));

  m_.ClearRequests();
  // If the valid code happens to be 000000 at this moment, 111111 is sent, so the code is wrong in
  // that case too.
  auto wrong = srv_->LoginMfaVerify(mgr::Auth::MFA_METHOD_TOTP, "000000" == TotpNow(kTotpSecret) ? "111111" : "000000");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Message(), HasSubstr("shared.auth.mfa.code_invalid"));
  EXPECT_EQ(Access::flowToken(*srv_), flow);
  // The challenge goes out even when the code then turns out wrong, and it comes before the verify
  // request.
  EXPECT_EQ(Methods(), (std::vector<std::string>{"AuthFlowGetChallenge", "AuthFlowMfaVerify"}));
  EXPECT_EQ(As<mgr::Auth_FlowChallengeReq>(m_.Requests("AuthFlowGetChallenge")[0]).mfa_method(),
            mgr::Auth::MFA_METHOD_TOTP);

  m_.ClearRequests();
  auto ok = srv_->LoginMfaVerify(mgr::Auth::MFA_METHOD_TOTP, TotpNow(kTotpSecret));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->state(), mgr::Auth::LOGIN_FLOW_AUTHENTICATED);
  // The retry must still name the flow of the first attempt, in the challenge as well as in the
  // verify request.
  for (const auto& r : m_.Requests()) {
    if (r.method == "AuthFlowGetChallenge") { EXPECT_EQ(As<mgr::Auth_FlowChallengeReq>(r).flow_token(), flow); }
    if (r.method == "AuthFlowMfaVerify") { EXPECT_EQ(As<mgr::Auth_FlowMfaReq>(r).flow_token(), flow); }
  }
  auto session = Access::session(*srv_);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->username, "bob");
  EXPECT_EQ(Entry().AccessToken, session->accessToken);
  EXPECT_EQ(Access::flowToken(*srv_), "");
  // The flow ended with the sign-in, so another verify has nothing to work on, even though a
  // session exists.
  EXPECT_FALSE(srv_->LoginMfaVerify(mgr::Auth::MFA_METHOD_TOTP, "1").has_value());

  // E-mail: the challenge sends the code, the verify goes alone.
  SetGlobal([](dm::Global& g) { g.echo_codes = true; });
  // Signs bob's TOTP session out and opens a new flow for the e-mail half of the test.
  ASSERT_TRUE(srv_->LoginWithPassword("bob", "", "", "", "bob-Secret-pw").has_value());
  auto sent = srv_->LoginMfaSendChallenge(mgr::Auth::MFA_METHOD_EMAIL);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(sent->result, 2);
  EXPECT_EQ(sent->next, 60);
  ASSERT_EQ(sent->code.size(), 6u);
  // Drops the challenge just sent, so the first request recorded from here on shows whether verify
  // sends one by itself.
  m_.ClearRequests();
  auto viaMail = srv_->LoginMfaVerify(mgr::Auth::MFA_METHOD_EMAIL, sent->code);
  ASSERT_TRUE(viaMail.has_value()) << viaMail.error().Message();
  EXPECT_EQ(viaMail->state(), mgr::Auth::LOGIN_FLOW_AUTHENTICATED);
  // For e-mail a second challenge would send a new code, so verify must come first without one.
  EXPECT_EQ(Methods()[0], "AuthFlowMfaVerify");
}

// A second factor set up during sign-in: TOTP secret from the manager, the
// code computed from it confirms and signs in.
TEST_F(AuthTest, SecondFactorSetUpWithTotpSignsIn) {
  auto first = srv_->LoginWithPassword("carol", "", "", "", "carol-Secret-pw");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->state(), mgr::Auth::LOGIN_FLOW_MFA_SETUP);
  // The answer carries the new secret while the flow stays open; nothing is signed in yet.
  auto setup = srv_->LoginMfaSetupInitiate(mgr::Auth::MFA_METHOD_TOTP);
  ASSERT_TRUE(setup.has_value()) << setup.error().Message();
  EXPECT_EQ(setup->totp_issuer(), "kelm-dev");
  ASSERT_FALSE(setup->totp_secret().empty());
  // Five digits cannot match a six-digit code, so this is refused at any time of day.
  auto bad = srv_->LoginMfaSetupConfirm("12345");
  ASSERT_FALSE(bad.has_value());
  // A refused confirmation keeps the flow, so the second try below can go on with the same secret.
  EXPECT_FALSE(Access::flowToken(*srv_).empty());
  auto ok = srv_->LoginMfaSetupConfirm(TotpNow(setup->totp_secret()));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->state(), mgr::Auth::LOGIN_FLOW_AUTHENTICATED);
  auto session = Access::session(*srv_);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->username, "carol");
  // Index 2 is carol. The secret is now bound to her account, so her next sign-in can ask for a
  // code from it.
  EXPECT_EQ(m_.GetState().accounts[2].totp_secret, setup->totp_secret());
}

// What a flow result does to the flow: MFA states keep or replace its
// token, anything else forgets it.
TEST_F(AuthTest, FlowResultsKeepReplaceOrForgetTheFlow) {
  // Builds a scripted verify answer with a chosen state and flow token, so states the development
  // manager would not give for alice can be tried.
  auto reply = [](mgr::Auth_LoginFlowState state, const std::string& flowToken, bool withToken = false) {
    auto r = std::make_shared<mgr::Auth_FlowResult>();
    r->set_state(state);
    r->set_flow_token(flowToken);
    if (withToken) r->mutable_token();
    return dm::Answer::Reply(r);
  };
  // The scripted answer, the error it must lead to, and what must be left in loginFlow_: the token
  // it had, the new one, or none.
  struct Case {
    const char* name;
    dm::Answer answer;
    std::string wantError;  // empty: success
    enum { Kept, Replaced, Forgotten } flow;
  };
  const std::vector<Case> cases = {
      {"verify without a flow token", reply(mgr::Auth::LOGIN_FLOW_MFA_VERIFY, ""), "", Case::Kept},
      {"set-up with a new flow token", reply(mgr::Auth::LOGIN_FLOW_MFA_SETUP, "flow-new"), "", Case::Replaced},
      {"authenticated without tokens", reply(mgr::Auth::LOGIN_FLOW_AUTHENTICATED, ""),
       "the received token is empty", Case::Forgotten},
      {"verify required", reply(mgr::Auth::LOGIN_FLOW_VERIFY_REQUIRED, "x"),
       "unexpected login flow state: LOGIN_FLOW_VERIFY_REQUIRED", Case::Forgotten},
      {"unspecified", reply(mgr::Auth::LOGIN_FLOW_UNSPECIFIED, "x"),
       "unexpected login flow state: LOGIN_FLOW_UNSPECIFIED", Case::Forgotten},
      {"unknown number", reply(static_cast<mgr::Auth_LoginFlowState>(42), "x"), "unexpected login flow state: 42",
       Case::Forgotten},
      {"manager failure", dm::Answer::Error(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.invalid_credentials"),
       "shared.auth.invalid_credentials", Case::Forgotten},
  };
  // None of the cases ends in a session, so each sign-in starts directly with a new flow and needs
  // no logout.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_.ClearRequests();
    m_.Script("AuthFlowVerify", c.answer);
    auto r = srv_->LoginWithPassword("alice", "", "", "", "alice-Secret-pw");
    // The token the verify request carried is the flow's token before the answer came; the Kept
    // case compares with it.
    const std::string verifyToken = As<mgr::Auth_FlowVerifyReq>(m_.Requests("AuthFlowVerify").at(0)).flow_token();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), HasSubstr(c.wantError));
    }
    // Holds for the two successful cases too: they only lead to a second factor.
    EXPECT_FALSE(Access::session(*srv_));
    switch (c.flow) {
      // An empty token in an MFA answer means "unchanged" and must not wipe the one in use.
      case Case::Kept: EXPECT_EQ(Access::flowToken(*srv_), verifyToken); break;
      case Case::Replaced: EXPECT_EQ(Access::flowToken(*srv_), "flow-new"); break;
      case Case::Forgotten: EXPECT_EQ(Access::flowToken(*srv_), ""); break;
    }
  }
  // The next flow-bound call works on the replaced token.
  Access::setFlowToken(*srv_, "flow-new");
  m_.ClearRequests();
  // The development manager does not know this made-up token and refuses it. The request it
  // recorded still shows which token was used.
  EXPECT_FALSE(srv_->LoginMfaSetupInitiate(mgr::Auth::MFA_METHOD_TOTP).has_value());
  ASSERT_EQ(m_.Requests("AuthFlowMfaSetupInitiate").size(), 1u);
  EXPECT_EQ(As<mgr::Auth_FlowMfaSetupInitReq>(m_.Requests("AuthFlowMfaSetupInitiate")[0]).flow_token(), "flow-new");
  EXPECT_EQ(Access::flowToken(*srv_), "flow-new") << "a failed call keeps the flow";

  // A challenge demanded by the init answer is asked for once, then verify.
  auto init = std::make_shared<mgr::Auth_FlowInitResult>();
  // A password sign-in normally gets no such demand, so the init answer is scripted to reach this
  // path.
  init->set_state(mgr::Auth::LOGIN_FLOW_CHALLENGE_REQUIRED);
  init->set_flow_token("flow-scripted");
  m_.Script("AuthFlowInit", dm::Answer::Reply(init));
  m_.ClearRequests();
  EXPECT_FALSE(srv_->LoginWithPassword("alice", "", "", "", "alice-Secret-pw").has_value());
  // The refused challenge ends the sign-in, so no AuthFlowVerify follows.
  EXPECT_EQ(Methods(), (std::vector<std::string>{"AuthFlowInit", "AuthFlowGetChallenge"}))
      << "the manager refuses the unknown flow's challenge";
  EXPECT_EQ(As<mgr::Auth_FlowChallengeReq>(m_.Requests("AuthFlowGetChallenge")[0]).flow_token(), "flow-scripted");
  // No second factor is chosen at this point; this challenge belongs to the first step, so the
  // method stays unspecified.
  EXPECT_EQ(As<mgr::Auth_FlowChallengeReq>(m_.Requests("AuthFlowGetChallenge")[0]).mfa_method(),
            mgr::Auth::MFA_METHOD_UNSPECIFIED);
  // Unlike a failed second-factor call, a failure within the sign-in itself forgets the flow.
  EXPECT_EQ(Access::flowToken(*srv_), "");
}

// A sign-in whose user record cannot be read ends signed out, with the
// tokens gone from the history entry and its selection kept.
TEST_F(AuthTest, UnreadableUserRecordLeavesTheUserSignedOut) {
  // A selection and a disconnect reason are planted first, to see which of them outlives the
  // failed sign-in.
  Access::select(*srv_, "office", "node-a");
  Access::setDisconnectReason(*srv_, "earlier reason");
  // The record is read after the manager has issued the tokens, so this failure hits a sign-in
  // that had already succeeded there.
  m_.Script("UserGet", dm::Answer::Error(grpc::StatusCode::INTERNAL, "shared.system.internal", "db down"));
  auto r = srv_->LoginWithPassword("alice", "", "", "", "alice-Secret-pw");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("db down"));
  EXPECT_FALSE(Access::session(*srv_));
  EXPECT_EQ(Access::flowToken(*srv_), "");
  // The old reason is cleared although the sign-in failed.
  EXPECT_EQ(Access::disconnectReason(*srv_), "");
  const config::History h = Entry();
  EXPECT_EQ(h.AccessToken, "");
  EXPECT_EQ(h.RefreshToken, "");
  // Only the tokens are removed. Logout, in contrast, empties the selection of the entry as well.
  EXPECT_EQ(h.Network, "office");
  EXPECT_EQ(h.ServiceNode, "node-a");
}

// A sign-in over a session signs it out first (old token, selection
// forgotten); when that fails the old session stays and nothing starts.
TEST_F(AuthTest, SignInOverASessionSignsOutFirst) {
  SignInAlice();
  const auto old = Access::session(*srv_);
  Access::select(*srv_, "office", "node-a");
  // A bare UNAVAILABLE status stands for a lost connection and is reported as "network
  // unreachable". The script covers one logout; the next one gets a real answer.
  m_.Script("AuthLogout", dm::Answer::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  m_.ClearRequests();
  auto refused = srv_->LoginWithPassword("alice", "", "", "", "alice-Secret-pw");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "network unreachable");
  EXPECT_EQ(Access::session(*srv_)->accessToken, old->accessToken);
  EXPECT_EQ(Access::selection(*srv_).networkName, "office");
  // No flow may start while the old session could not be ended, or two sessions would be open at
  // the manager.
  EXPECT_TRUE(m_.Requests("AuthFlowInit").empty());

  // Signing in as another user shows that nothing of alice's is carried over: the selection is
  // empty and back on automatic.
  ASSERT_TRUE(srv_->LoginWithGoogle("google-id-token-of-dave").has_value());
  EXPECT_EQ(Access::session(*srv_)->username, "dave");
  EXPECT_EQ(Access::selection(*srv_).networkName, "");
  EXPECT_TRUE(Access::selection(*srv_).autoSelected);
  EXPECT_EQ(m_.AccountOf(old->accessToken), "") << "the old session ended at the manager";
}

TEST_F(AuthTest, LogoutCases) {
  // Signed in: the manager is told with the session's token; session,
  // selection and the entry's tokens and selection are emptied.
  SignInAlice();
  const auto session = Access::session(*srv_);
  Access::select(*srv_, "office", "node-a");
  // Writes the selection into the history entry, so that the checks below can see Logout empty it.
  ASSERT_TRUE(srv_->UpdateManagerHistory().has_value());
  Access::setDisconnectReason(*srv_, "x");
  m_.ClearRequests();
  ASSERT_TRUE(srv_->Logout().has_value());
  ASSERT_EQ(m_.Requests("AuthLogout").size(), 1u);
  EXPECT_EQ(m_.Requests("AuthLogout")[0].authorization, session->accessToken);
  EXPECT_FALSE(Access::session(*srv_));
  EXPECT_EQ(Access::selection(*srv_).networkName, "");
  EXPECT_TRUE(Access::selection(*srv_).autoSelected);
  EXPECT_EQ(Access::disconnectReason(*srv_), "");
  // The session check now fails with the same text the account calls give.
  EXPECT_EQ(srv_->RequireLoggedIn().error().Message(), "not logged in yet");
  config::History h = Entry();
  EXPECT_EQ(h.AccessToken, "");
  EXPECT_EQ(h.Network, "");
  EXPECT_EQ(h.ServiceNode, "");

  // Signed out but connected: success without a call, reason emptied.
  Access::setDisconnectReason(*srv_, "x");
  m_.ClearRequests();
  ASSERT_TRUE(srv_->Logout().has_value());
  // With no session there is nothing to tell the manager, so no request goes out.
  EXPECT_TRUE(m_.Requests().empty());
  EXPECT_EQ(Access::disconnectReason(*srv_), "");

  // Token expired at the manager: its refusal still ends the local session.
  SignInAlice();
  // Expires the token at the manager only; the Server still believes it is signed in. Keeping the
  // session here would leave the user unable to sign out.
  m_.ExpireAccessToken(Access::session(*srv_)->accessToken);
  ASSERT_TRUE(srv_->Logout().has_value());
  EXPECT_FALSE(Access::session(*srv_));

  // Tunnel up: refused, session kept.
  SignInAlice();
  EXPECT_TRUE(srv_->RequireLoggedIn().has_value());
  Access::setTunnelConnected(*srv_, true);
  EXPECT_EQ(srv_->Logout().error().Message(), "tunnel already connected, please disconnect it first");
  // Signing in over a session needs the sign-out first, so it meets the same refusal.
  EXPECT_EQ(srv_->LoginWithGoogle("google-id-token-of-dave").error().Message(),
            "tunnel already connected, please disconnect it first");
  // Set back at once, so that the next case fails for its own reason and not because of the
  // tunnel.
  Access::setTunnelConnected(*srv_, false);
  EXPECT_TRUE(Access::session(*srv_));

  // Manager gone: unreachable, session kept.
  m_.Stop();
  // Here the manager gave no answer, so the session may still be valid there and is kept, unlike
  // after the refusal of an expired token above.
  auto gone = srv_->Logout();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "network unreachable");
  EXPECT_TRUE(Access::session(*srv_));
}

// Which check wins when several apply: flow or session before the link.
TEST_F(AuthTest, AccountOperationsCheckFlowAndSessionBeforeTheLink) {
  const std::string noFlow = "no login flow in progress", signedOut = "not logged in yet",
                    noLink = "manager is not connected";
  m_.Stop();
  // The attempt must fail: it leaves the Server with an address but no link, which is the state
  // the table needs.
  ASSERT_FALSE(srv_->SetManagerAddr("127.0.0.1:1").has_value());
  Server& s = *srv_;
  struct Case {
    const char* name;
    std::function<std::optional<corelib::Err>()> run;
    std::string want;
  };
  // The calls return different result types; this keeps only the error, so one table can hold them
  // all.
  auto err = [](auto r) -> std::optional<corelib::Err> {
    if (r.has_value()) return std::nullopt;
    return r.error();
  };
  // The first four lack a flow and the next group a session or token; the link is down for them
  // too and must not be what they report. The last five pass those checks or have none, so the
  // link is named.
  const std::vector<Case> cases = {
      {"LoginMfaSendChallenge", [&] { return err(s.LoginMfaSendChallenge(mgr::Auth::MFA_METHOD_SMS)); }, noFlow},
      {"LoginMfaVerify", [&] { return err(s.LoginMfaVerify(mgr::Auth::MFA_METHOD_TOTP, "1")); }, noFlow},
      {"LoginMfaSetupInitiate", [&] { return err(s.LoginMfaSetupInitiate(mgr::Auth::MFA_METHOD_TOTP)); }, noFlow},
      {"LoginMfaSetupConfirm", [&] { return err(s.LoginMfaSetupConfirm("1")); }, noFlow},
      {"AuthEnableMfa", [&] { return err(s.AuthEnableMfa()); }, signedOut},
      {"AuthDisableMfa", [&] { return err(s.AuthDisableMfa()); }, signedOut},
      {"AuthUnbindTotp", [&] { return err(s.AuthUnbindTotp()); }, signedOut},
      {"AuthUnbindGoogleId", [&] { return err(s.AuthUnbindGoogleId()); }, signedOut},
      {"UserRename", [&] { return err(s.UserRename("x")); }, signedOut},
      {"UserUpdatePassword", [&] { return err(s.UserUpdatePassword("", "x")); }, signedOut},
      {"GetUserInfo", [&] { return err(s.GetUserInfo()); }, signedOut},
      {"AuthGenerateTotpQrCode without token", [&] { return err(s.AuthGenerateTotpQrCode("")); }, signedOut},
      {"AuthBindEmail without token", [&] { return err(s.AuthBindEmail("a@x", "1", "")); }, signedOut},
      {"AuthBindTotp with a token", [&] { return err(s.AuthBindTotp("1", "tok")); }, noLink},
      {"AuthBindPhone with a token", [&] { return err(s.AuthBindPhone("86", "1", "1", "tok")); }, noLink},
      {"GetSupportedLoginMethods", [&] { return err(s.GetSupportedLoginMethods()); }, noLink},
      {"Logout", [&] { return err(s.Logout()); }, noLink},
      {"LoginWithApple", [&] { return err(s.LoginWithApple("t")); }, noLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.run();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Message(), c.want);
  }
  // With a flow present the link is the next thing tested, and that failure leaves the flow for a
  // later try.
  Access::setFlowToken(s, "f");
  EXPECT_EQ(s.LoginMfaVerify(mgr::Auth::MFA_METHOD_TOTP, "1").error().Message(), noLink);
  EXPECT_EQ(Access::flowToken(s), "f");
}

// The session-bound calls each reach their own manager method with the
// session's token.
TEST_F(AuthTest, SessionCallsReachTheirManagerMethod) {
  SignInAlice();
  // Taken once before the loop; all calls must carry this same token.
  const std::string token = Access::session(*srv_)->accessToken;
  Server& s = *srv_;
  // Each pair names the manager method and the call that must reach it. The unbind calls differ in
  // nothing but that method, so a mix-up would show here.
  const std::vector<std::pair<std::string, std::function<corelib::Result<void>()>>> cases = {
      {"UserUpdateMfa", [&] { return s.AuthDisableMfa(); }},
      {"AuthUnbindTotp", [&] { return s.AuthUnbindTotp(); }},
      {"AuthUnbindEmail", [&] { return s.AuthUnbindEmail(); }},
      {"AuthUnbindPhone", [&] { return s.AuthUnbindPhone(); }},
      {"AuthUnbindAppleId", [&] { return s.AuthUnbindAppleId(); }},
      {"AuthUnbindWeChat", [&] { return s.AuthUnbindWeChat(); }},
      {"AuthUnbindGoogleId", [&] { return s.AuthUnbindGoogleId(); }},
      {"UserRename", [&] { return s.UserRename("alicia"); }},
  };
  for (const auto& [method, run] : cases) {
    SCOPED_TRACE(method);
    m_.ClearRequests();
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto reqs = m_.Requests();
    // One request and no more: these calls do not read the user record first.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, method);
    EXPECT_EQ(reqs[0].authorization, token);
    if (method == "UserUpdateMfa") { EXPECT_FALSE(As<mgr::User_UpdateMfaReq>(reqs[0]).enabled()); }
  }
  // Not only the names of the methods count: the account at the manager must really have lost its
  // bindings and changed its name.
  const auto acct = m_.GetState().accounts[0];
  EXPECT_EQ(acct.username, "alicia");
  EXPECT_EQ(acct.email, "");
  EXPECT_EQ(acct.google_id_token, "");
  // The session keeps its name until a user record is applied again.
  EXPECT_EQ(Access::session(s)->username, "alice");
  // GetUserInfo returns the new record but does not apply it, so the session still says alice
  // afterwards.
  auto user = s.GetUserInfo();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->username(), "alicia");
  EXPECT_EQ(Access::session(s)->username, "alice");

  // Refused by the manager: its error comes back unchanged.
  m_.Script("UserRename", dm::Answer::Error(grpc::StatusCode::ALREADY_EXISTS, "shared.user.username_taken", "taken"));
  auto taken = s.UserRename("bob");
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().Message(), HasSubstr("shared.user.username_taken"));
}

TEST_F(AuthTest, EnablingMfaNeedsASecondFactorAndSkipsWhenOn) {
  // Each case edits alice's account, then says whether an update request must go out and which
  // error is expected, if any.
  struct Case {
    const char* name;
    std::function<void(dm::Account&)> account;
    bool wantUpdate;
    std::string wantError;
  };
  // The cases start from alice with e-mail and full phone, and no TOTP, so each removes what must
  // not count and leaves the factor under test.
  const std::vector<Case> cases = {
      {"already on", [](dm::Account& a) { a.mfa_enabled = true; }, false, ""},
      {"phone without country code", [](dm::Account& a) {
         a.email.clear();
         a.phone_country_code.clear();
       }, false, "no MFA methods available"},
      {"nothing at all", [](dm::Account& a) {
         a.email.clear();
         a.phone_number.clear();
         a.phone_country_code.clear();
       }, false, "no MFA methods available"},
      {"e-mail", [](dm::Account& a) { a.phone_number.clear(); }, true, ""},
      {"full phone", [](dm::Account& a) { a.email.clear(); }, true, ""},
      {"TOTP", [](dm::Account& a) {
         a.email.clear();
         a.phone_number.clear();
         a.mfa_methods = {"totp"};
         a.totp_secret = kTotpSecret;
       }, true, ""},
  };
  // One session serves all cases; only the account behind it changes.
  SignInAlice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew each time, so the edits of one case do not leak into the next.
    dm::State st = TestState();
    c.account(st.accounts[0]);
    m_.SetState(st);
    m_.ClearRequests();
    auto r = srv_->AuthEnableMfa();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.wantError);
    }
    auto updates = m_.Requests("UserUpdateMfa");
    // "Already on" succeeds just like an update does, so the result alone cannot tell them apart;
    // the count of requests can.
    ASSERT_EQ(updates.size(), c.wantUpdate ? 1u : 0u);
    if (c.wantUpdate) {
      EXPECT_TRUE(As<mgr::User_UpdateMfaReq>(updates[0]).enabled());
      EXPECT_TRUE(m_.GetState().accounts[0].mfa_enabled);
    }
  }
}

// The TOTP binding: the QR data comes back issuer before secret, and a
// caller's token is used instead of the session (here while signed out).
TEST_F(AuthTest, TotpBindingWithTheCallersToken) {
  // Signs in at the manager directly, so there is a valid token while the Server itself has no
  // session.
  auto t = m_.SignIn("alice");
  ASSERT_TRUE(t.has_value());
  m_.ClearRequests();
  auto qr = srv_->AuthGenerateTotpQrCode(t->access_token);
  ASSERT_TRUE(qr.has_value()) << qr.error().Message();
  EXPECT_EQ(qr->issuer, "kelm-dev");
  EXPECT_EQ(qr->displayName, "alice");
  ASSERT_FALSE(qr->secret.empty());
  EXPECT_THAT(qr->authUri, HasSubstr("secret=" + qr->secret));
  // Both are plain strings in one struct, so a swap would go unnoticed without this comparison.
  EXPECT_NE(qr->secret, qr->issuer);
  // Three digits cannot be a valid code, so the binding must be refused and can be tried again
  // with the same secret.
  auto bad = srv_->AuthBindTotp("000", t->access_token);
  ASSERT_FALSE(bad.has_value());
  auto ok = srv_->AuthBindTotp(TotpNow(qr->secret), t->access_token);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // The refused call is in the list as well; all of them must have used the caller's token.
  for (const auto& r : m_.Requests()) EXPECT_EQ(r.authorization, t->access_token) << r.method;
  EXPECT_EQ(m_.GetState().accounts[0].totp_secret, qr->secret);
  // Using a caller's token must not turn it into a session.
  EXPECT_FALSE(Access::session(*srv_));

  // E-mail and phone binding with the session's token.
  SignInAlice();
  const std::string token = Access::session(*srv_)->accessToken;
  // The new address and number belong to no account yet, so codes for them are sent only with
  // self-registration on.
  SetGlobal([](dm::Global& g) { g.self_registration = true; });
  ASSERT_TRUE(srv_->SendVerificationCode("", "", "new@example.test").has_value());
  ASSERT_TRUE(srv_->SendVerificationCode("44", "7700", "").has_value());
  m_.ClearRequests();
  ASSERT_TRUE(srv_->AuthBindEmail("new@example.test", m_.LastCode("new@example.test"), "").has_value());
  // The code is filed under 44 and 7700 joined. The empty last argument selects the session's
  // token.
  ASSERT_TRUE(srv_->AuthBindPhone("44", "7700", m_.LastCode("447700"), "").has_value());
  for (const auto& r : m_.Requests()) EXPECT_EQ(r.authorization, token) << r.method;
  const auto& phone = As<mgr::Auth_BindPhone>(m_.Requests("AuthBindPhone").at(0));
  EXPECT_EQ(phone.phone().country_code(), "44");
  EXPECT_FALSE(phone.phone().send_only_when_exists());
  EXPECT_EQ(m_.GetState().accounts[0].email, "new@example.test");
  EXPECT_EQ(m_.GetState().accounts[0].phone_number, "7700");
}

TEST_F(AuthTest, PasswordChangeVerifiesTheOldPasswordOnlyWhenGiven) {
  SignInAlice();
  m_.ClearRequests();
  auto wrong = srv_->UserUpdatePassword("not-it", "alice-New-pw");
  ASSERT_FALSE(wrong.has_value());
  // The flow stops at the failed verify; AuthPasswordFlowComplete is not sent, so the password
  // stays as it was.
  EXPECT_EQ(Methods(), (std::vector<std::string>{"AuthPasswordFlowInit", "AuthPasswordFlowVerify"}));
  EXPECT_EQ(As<mgr::Auth_PasswordFlowInitReq>(m_.Requests("AuthPasswordFlowInit")[0]).username(), "alice");

  m_.ClearRequests();
  const auto session = Access::session(*srv_);
  ASSERT_TRUE(srv_->UserUpdatePassword("alice-Secret-pw", "alice-New-pw").has_value());
  EXPECT_EQ(Methods(), (std::vector<std::string>{"AuthPasswordFlowInit", "AuthPasswordFlowVerify",
                                                  "AuthPasswordFlowComplete"}));
  // Both steps must continue the flow opened by init; a different token would belong to another
  // change.
  EXPECT_EQ(As<mgr::Auth_PasswordFlowCompleteReq>(m_.Requests("AuthPasswordFlowComplete")[0]).flow_token(),
            As<mgr::Auth_PasswordFlowVerifyReq>(m_.Requests("AuthPasswordFlowVerify")[0]).flow_token());
  EXPECT_EQ(Access::session(*srv_)->accessToken, session->accessToken) << "tokens stay";
  EXPECT_EQ(m_.GetState().accounts[0].password, "alice-New-pw");

  // An account without a password sets one without the verify step.
  ASSERT_TRUE(srv_->LoginWithGoogle("google-id-token-of-dave").has_value());
  m_.ClearRequests();
  ASSERT_TRUE(srv_->UserUpdatePassword("", "dave-First-pw").has_value());
  // The list has no verify step, because there is no old password to prove.
  EXPECT_EQ(Methods(), (std::vector<std::string>{"AuthPasswordFlowInit", "AuthPasswordFlowComplete"}));
  // Index 3 is dave, who started without a password.
  EXPECT_EQ(m_.GetState().accounts[3].password, "dave-First-pw");
}

// Applying user records: the access rule always replaced by a full record,
// the subscription removed, replaced or kept.
TEST_F(AuthTest, ApplyingUserRecords) {
  SignInAlice();
  // Has neither an access record nor a subscription record, which differs from records that are
  // present but empty.
  mgr::User_Info noAccess;
  noAccess.set_username("n1");
  mgr::User_Info noPlan;
  noPlan.set_username("n2");
  // Usage without a plan: the plan's fields must come out as zero and false, with only the 77
  // kept.
  noPlan.mutable_access()->set_traffic_used(77);
  // The record is present but says there is none. The type set next to it must not reach the
  // session.
  noPlan.mutable_subscription()->set_has_subscription(false);
  noPlan.mutable_subscription()->set_subscription_type("ignored");
  mgr::User_Info full;
  full.set_username("n3");
  full.mutable_access()->set_traffic_used(5);
  // The plan's numbers 1 to 4 and the usage 5 are all different, so a field copied to the wrong
  // place changes the rule.
  auto* plan = full.mutable_access()->mutable_plan();
  plan->set_unlimited(true);
  plan->set_repeat(true);
  plan->set_time_num(1);
  plan->set_time_unit(2);
  plan->set_traffic_num(3);
  plan->set_traffic_unit(4);
  full.mutable_subscription()->set_has_subscription(true);
  full.mutable_subscription()->set_subscription_method("m");
  full.mutable_subscription()->set_subscription_type("t");
  full.mutable_subscription()->set_subscription_start("s");
  full.mutable_subscription()->set_subscription_end("e");

  // A record to apply, with the access rule and the subscription type the session must have after
  // it.
  struct Case {
    const mgr::User_Info* info;
    structs::AccessRule wantRule;
    std::optional<std::string> wantSubscriptionType;  // absent: none
  };
  // The order matters: the full record comes first, so that the second case has a subscription to
  // keep and the third one to remove.
  const std::vector<Case> cases = {
      {&full, {true, true, 1, 2, 3, 4, 5}, "t"},
      {&noPlan, {false, false, 0, 0, 0, 0, 77}, "t"},  // "no subscription" keeps the session's
      {&noAccess, {}, std::nullopt},                    // no subscription record removes it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info->username());
    // The conversion is checked by itself first, so a failure shows whether it or the applying is
    // at fault.
    EXPECT_EQ(structs::ToAccessRule(*c.info), c.wantRule);
    Access::applyUserInfo(*srv_, *c.info);
    auto session = Access::session(*srv_);
    EXPECT_EQ(session->username, c.info->username());
    ASSERT_TRUE(session->accessControl);
    EXPECT_EQ(*session->accessControl, c.wantRule);
    // Compares presence with presence before the pointer is used below.
    ASSERT_EQ(session->subscription != nullptr, c.wantSubscriptionType.has_value());
    if (session->subscription) {
      EXPECT_EQ(session->subscription->subscriptionType, *c.wantSubscriptionType);
      // The end date "e" comes from the full record, so in the second case it proves that the
      // whole subscription was kept, not just its type.
      EXPECT_EQ(session->subscription->subscriptionEnd, "e");
    }
  }
}

// The device record update finds this device's id at the manager, or falls
// back to the local id; its failures never reach the caller.
TEST_F(AuthTest, DeviceRecordUpdate) {
  SignInAlice();
  m_.ClearRequests();
  // Called directly, since a fresh sign-in does not update the device record by itself.
  Access::syncDeviceInfo(*srv_);
  auto updates = m_.Requests("DeviceUpdateInfo");
  ASSERT_EQ(updates.size(), 1u);
  const auto& req = As<mgr::Device_UpdateInfoReq>(updates[0]);
  EXPECT_EQ(req.device_id(), "dev-" + Access::deviceID(*srv_));  // the manager's own id
  // The serial number stays the local id, whichever device id was found.
  EXPECT_EQ(req.serial_number(), Access::deviceID(*srv_));
  EXPECT_EQ(req.model(), "Linux Client CLI");
  EXPECT_EQ(req.category(), 7);
  EXPECT_EQ(req.version(), "9.8.7-test");

  // Without the list the manager's id cannot be found, which forces the fallback. The update is
  // made to fail as well, to show that the session is not affected.
  m_.Script("DeviceList", dm::Answer::Error(grpc::StatusCode::INTERNAL, "shared.system.internal"));
  m_.Script("DeviceUpdateInfo", dm::Answer::Error(grpc::StatusCode::INTERNAL, "shared.system.internal"));
  m_.ClearRequests();
  Access::syncDeviceInfo(*srv_);
  updates = m_.Requests("DeviceUpdateInfo");
  ASSERT_EQ(updates.size(), 1u);
  // The request still goes out, now with the plain local id and without the "dev-" the manager
  // puts before its own.
  EXPECT_EQ(As<mgr::Device_UpdateInfoReq>(updates[0]).device_id(), Access::deviceID(*srv_));
  EXPECT_TRUE(Access::session(*srv_));
}

// After full sign-ins with a password, a verification code and a second
// factor, the runtime log holds none of the secrets.
TEST_F(AuthTest, RuntimeLogHoldsNoSecrets) {
  // Echo brings the code back in the answer, so it can be used and added to the list of secrets.
  SetGlobal([](dm::Global& g) { g.echo_codes = true; });
  // The list grows as the test goes on, because tokens and codes are known only once they have
  // been issued.
  std::vector<std::string> secrets = {"alice-Secret-pw", "bob-Secret-pw", "google-id-token-of-dave"};
  SignInAlice();
  auto a = Access::session(*srv_);
  secrets.push_back(a->accessToken);
  secrets.push_back(a->refreshToken);
  auto sent = srv_->SendVerificationCode("", "", "alice@example.test");
  ASSERT_TRUE(sent.has_value());
  secrets.push_back(sent->code);
  ASSERT_TRUE(srv_->LoginWithVerificationCode("", "", "alice@example.test", sent->code).has_value());
  ASSERT_TRUE(srv_->LoginWithPassword("bob", "", "", "", "bob-Secret-pw").has_value());
  // Must be read now: the flow token is gone as soon as the second factor is accepted.
  secrets.push_back(Access::flowToken(*srv_));
  // Computed once and kept, so the code searched for in the log is the one that was sent, even if
  // a new 30-second step begins meanwhile.
  const std::string totp = TotpNow(kTotpSecret);
  secrets.push_back(totp);
  ASSERT_TRUE(srv_->LoginMfaVerify(mgr::Auth::MFA_METHOD_TOTP, totp).has_value());
  auto b = Access::session(*srv_);
  secrets.push_back(b->accessToken);
  secrets.push_back(b->refreshToken);
  ASSERT_TRUE(srv_->LoginWithGoogle("google-id-token-of-dave").has_value());
  ASSERT_TRUE(srv_->UserUpdatePassword("", "dave-First-pw").has_value());
  secrets.push_back("dave-First-pw");
  ASSERT_TRUE(srv_->Logout().has_value());

  const std::string log = testlib::ReadFile(std::string(config::kDaemonLogDir) + "/zezed_runtime.log");
  // These three lines prove that the log was written and covers the sign-ins and the logout. With
  // an empty file the search below would find nothing and pass.
  ASSERT_THAT(log, HasSubstr("Login successful"));
  ASSERT_THAT(log, HasSubstr("Login requires MFA, state=LOGIN_FLOW_MFA_VERIFY"));
  ASSERT_THAT(log, HasSubstr("Logout successful"));
  for (const auto& s : secrets) {
    // An empty string is contained in every text, so a value that was not filled in is reported
    // here and not as a leak.
    ASSERT_FALSE(s.empty());
    EXPECT_THAT(log, Not(HasSubstr(s)));
  }
}

}  // namespace
}  // namespace client::daemon::server
