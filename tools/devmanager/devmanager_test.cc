// A gRPC client against the development manager: what the daemon relies on.
#include "tools/devmanager/devmanager.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "corelib/errors/errors.h"
#include "proto/manager/client/kelm_client.h"
#include "tools/devmanager/admin.h"
#include "tools/devmanager/apple_relay.h"
#include "tools/devmanager/crypto.h"

namespace tools::devmanager {
namespace {

// The tests here load this state into an in-process manager and act as its client, calling it over
// gRPC and driving it through its own methods and admin commands. Most values are checked again
// further down, so an edit here needs a matching edit there. What is left out matters too: net-wg
// has no keys, ssh-1 has neither a kind nor a client address, and mfa-new has no second factor, so
// the manager has to fill in or ask for these.
constexpr char kState[] = R"(
global:
  self_registration: false
accounts:
  - username: alice
    password: alice-pw
    phone: {country_code: "44", number: "7700900001"}
    email: alice@example.test
    google_id_token: google-alice
    apple_id_token: apple-alice
    access: {unlimited: false, traffic_num: 10, traffic_unit: 3, traffic_used: 42}
  - username: mfa-totp
    password: pw2
    mfa_enabled: true
    mfa_methods: [totp]
    totp_secret: JBSWY3DPEHPK3PXP
  - username: mfa-email
    password: pw3
    email: m3@example.test
    mfa_enabled: true
    mfa_methods: [email]
  - username: mfa-new
    password: pw4
    mfa_enabled: true
networks:
  - id: net-wg
    name: Office
    segment: 100.64.0.0/24
    dns: [100.64.0.1]
    proxy_cidrs: [10.77.0.0/24]
    proxy_domains: [corp.test]
    nodes:
      - id: wg-1
        kind: wireguard
        endpoint: 10.9.0.2:51820
        probe_port: 7
        service_virtual_ip: 100.64.0.1
        client_virtual_ip: 100.64.0.2
  - id: net-ssh
    name: Lab
    tunnel_type: ssh
    segment: 100.65.0.0/24
    nodes:
      - id: ssh-1
        endpoint: 10.9.1.2:22
        service_virtual_ip: 100.65.0.1
)";

// Turns a failed call into the code of its JSON error record, so that a test can compare one
// string. A status message that does not parse comes back marked and with its raw text, which
// makes the comparison fail and shows what was really sent.
std::string ErrorCode(const grpc::Status& st) {
  corelib::errors::Error e;
  if (!e.UnmarshalJSON(st.error_message()).has_value()) return "(no record: " + st.error_message() + ")";
  return e.Code;
}

// Each test gets its own manager, port and client channel, because gtest builds a new fixture
// object per test. Sessions, scripts, recorded requests and state changes therefore do not leak
// from one test into the next.
class DevManagerTest : public ::testing::Test {
 protected:
  // The state goes in before the server starts, so the first call already finds the accounts. A
  // failed ASSERT here makes gtest skip the test body, which is why the tests use stub_ without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(m_.LoadStateYAML(kState).has_value());
    Options o;
    // The callback can run on a server thread while the test thread reads log_, so both sides take
    // log_mu_.
    o.log = [this](const std::string& l) {
      std::lock_guard lk(log_mu_);
      log_ += l + "\n";
    };
    // KeepalivePingsWithoutCallsAreTolerated pings every 250 ms and needs this limit to stay below
    // that.
    o.min_ping_interval_ms = 200;
    auto addr = m_.Start(o);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    channel_ = grpc::CreateChannel(*addr, grpc::InsecureChannelCredentials());
    stub_ = pb::NewKelmClientClient(channel_);
  }

  // A gRPC client context serves one call, so every call needs a new one. In a unary call the
  // temporary lives until the full expression ends, which is long enough; a stream needs a named
  // context that outlives its reader. An empty token still sends the metadata key, with an empty
  // value. The deadline turns a hung call into a failed one.
  std::unique_ptr<grpc::ClientContext> Ctx(const std::string& token = "") {
    auto c = std::make_unique<grpc::ClientContext>();
    c->AddMetadata("authorization", token);
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return c;
  }

  // Runs a whole credential flow the way the daemon does.
  grpc::Status Flow(pb::Auth::CredentialMethod method, const std::string& user, const std::string& cc,
                    const std::string& number, const std::string& email, pb::Auth::FlowVerifyReq proof,
                    pb::Auth::FlowResult* out) {
    // The status of the first step that fails is returned, so callers see a refusal without
    // learning whether init, challenge or verify gave it. `out` is filled by the last step alone.
    pb::Auth::FlowInitReq init;
    init.set_method(method);
    init.set_username(user);
    // Calling mutable_phone() makes the field present even when nothing is put in it, so it is
    // touched only when there is a number.
    if (!number.empty()) {
      init.mutable_phone()->set_country_code(cc);
      init.mutable_phone()->set_number(number);
    }
    init.set_email(email);
    init.mutable_device_info()->set_serial_number("serial-1");
    pb::Auth::FlowInitResult ir;
    if (auto st = stub_->AuthFlowInit(Ctx().get(), init, &ir); !st.ok()) return st;
    // Only a flow that asks for a challenge gets one. The code sign-ins put a code into `proof`
    // that was read before this point, so an unused code has to remain good after the challenge.
    if (ir.state() == pb::Auth::LOGIN_FLOW_CHALLENGE_REQUIRED) {
      pb::Auth::FlowChallengeReq ch;
      ch.set_flow_token(ir.flow_token());
      pb::Auth::FlowChallengeResult cr;
      if (auto st = stub_->AuthFlowGetChallenge(Ctx().get(), ch, &cr); !st.ok()) return st;
    }
    // `proof` is a copy, so the flow token set here does not reach the caller, who can use the
    // same proof for several sign-ins.
    proof.set_flow_token(ir.flow_token());
    return stub_->AuthFlowVerify(Ctx().get(), proof, out);
  }

  // Asks the manager who the token belongs to. A refusal comes back as "error " plus the code, so
  // one comparison covers both outcomes and a failed call cannot pass for a user name.
  std::string Username(const std::string& token) {
    pb::User::Info info;
    auto st = stub_->UserGet(Ctx(token).get(), pb::Empty(), &info);
    return st.ok() ? info.username() : "error " + ErrorCode(st);
  }

  Manager m_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::KelmClientClient> stub_;
  std::mutex log_mu_;
  std::string log_;
};

// Signs in to the same account by seven credential methods and proves each token pair by using it.
// The two code methods need codes that were sent beforehand; the last part tries a used code a
// second time.
TEST_F(DevManagerTest, EverySignInPathEndsWithWorkingTokens) {
  // Codes are asked for first, as a user does before a code sign-in.
  pb::Auth::Code code;
  pb::Auth::Phone phone;
  phone.set_country_code("44");
  phone.set_number("7700900001");
  phone.set_send_only_when_exists(true);
  ASSERT_TRUE(stub_->AuthSendCodeToPhone(Ctx().get(), phone, &code).ok());
  EXPECT_EQ(code.result(), 1);
  // echo_codes is off by default, so the answer must not carry the code. The test has to take it
  // from LastCode or the log, as a user would from the phone or the mailbox.
  EXPECT_TRUE(code.code().empty());
  pb::Auth::Email mail;
  mail.set_email("alice@example.test");
  ASSERT_TRUE(stub_->AuthSendCodeToEmail(Ctx().get(), mail, &code).ok());
  // The key for a phone is the country code and the number run together: "44" and "7700900001"
  // give "447700900001". Both codes are read before the sign-ins, since LastCode no longer returns
  // a code once it is used.
  const std::string phone_code = m_.LastCode("447700900001");
  const std::string mail_code = m_.LastCode("alice@example.test");
  ASSERT_EQ(phone_code.size(), 6u);
  ASSERT_EQ(mail_code.size(), 6u);
  {
    std::lock_guard lk(log_mu_);
    EXPECT_NE(log_.find(phone_code), std::string::npos) << "codes are written to the log";
  }

  // The proof fields have defaults so that a row can end at the one it needs. Rows are positional:
  // the Google row has to pass empty strings for the password and the code to reach its own
  // column.
  struct Case {
    const char* name;
    pb::Auth::CredentialMethod method;
    std::string user, cc, number, email;
    std::string password{}, code{}, google{}, apple{};
  };
  const Case cases[] = {
      {"user name", pb::Auth::CREDENTIAL_USERNAME_PASSWORD, "alice", "", "", "", "alice-pw"},
      {"phone", pb::Auth::CREDENTIAL_PHONE_PASSWORD, "", "44", "7700900001", "", "alice-pw"},
      {"e-mail", pb::Auth::CREDENTIAL_EMAIL_PASSWORD, "", "", "", "alice@example.test", "alice-pw"},
      {"phone code", pb::Auth::CREDENTIAL_PHONE_CODE, "", "44", "7700900001", "", "", phone_code},
      {"e-mail code", pb::Auth::CREDENTIAL_EMAIL_CODE, "", "", "", "alice@example.test", "", mail_code},
      {"google", pb::Auth::CREDENTIAL_GOOGLE, "", "", "", "", "", "", "google-alice"},
      {"apple", pb::Auth::CREDENTIAL_APPLE, "", "", "", "", "", "", "", "apple-alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Auth::FlowVerifyReq proof;
    // All four proofs are set for every method, and those that do not apply stay empty. The
    // manager has to pick the right one from the method given at init.
    proof.set_password(c.password);
    proof.set_code(c.code);
    proof.set_google_id_token(c.google);
    proof.set_apple_id_token(c.apple);
    pb::Auth::FlowResult res;
    auto st = Flow(c.method, c.user, c.cc, c.number, c.email, proof, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(res.state(), pb::Auth::LOGIN_FLOW_AUTHENTICATED);
    EXPECT_FALSE(res.token().refresh_token().empty());
    // Using the access token shows that the session exists and belongs to the right account, which
    // the AUTHENTICATED state alone would not.
    EXPECT_EQ(Username(res.token().access_token()), "alice");
  }
  // Code sign-in goes through the challenge; the code is used up.
  EXPECT_EQ(m_.Requests("AuthFlowGetChallenge").size(), 2u);
  // The same e-mail code was accepted in the loop above, so this flow offers one that is already
  // spent.
  pb::Auth::FlowVerifyReq again;
  again.set_code(mail_code);
  pb::Auth::FlowResult res;
  // Its challenge makes a new code, so the old one must not pass.
  EXPECT_EQ(ErrorCode(Flow(pb::Auth::CREDENTIAL_EMAIL_CODE, "", "", "", "alice@example.test", again, &res)),
            "shared.auth.invalid_credentials");
}

// The refusals are told apart by their record: an unknown user name gives account_not_found, while
// a known user with a wrong password and an unknown Google token both give invalid_credentials.
TEST_F(DevManagerTest, WrongProofsAreRefusedWithTheRecord) {
  struct Case {
    const char* name;
    pb::Auth::CredentialMethod method;
    std::string user, password, google;
    const char* code;
  };
  const Case cases[] = {
      {"wrong password", pb::Auth::CREDENTIAL_USERNAME_PASSWORD, "alice", "nope", "", "shared.auth.invalid_credentials"},
      {"unknown user", pb::Auth::CREDENTIAL_USERNAME_PASSWORD, "bob", "x", "", "shared.auth.account_not_found"},
      {"unknown google token", pb::Auth::CREDENTIAL_GOOGLE, "", "", "google-bob", "shared.auth.invalid_credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Auth::FlowVerifyReq proof;
    proof.set_password(c.password);
    proof.set_google_id_token(c.google);
    pb::Auth::FlowResult res;
    EXPECT_EQ(ErrorCode(Flow(c.method, c.user, "", "", "", proof, &res)), c.code);
  }
}

TEST_F(DevManagerTest, CodeSignInRegistersOnlyWhenRegistrationIsOpen) {
  pb::Auth::Email mail;
  mail.set_email("new@example.test");
  pb::Auth::Code code;
  pb::Auth::FlowVerifyReq proof;
  pb::Auth::FlowResult res;
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    // SetState replaces the whole state, so the current one is read, changed in one field and put
    // back. A fresh State would lose the accounts and networks.
    State st = m_.GetState();
    st.global.self_registration = open;
    m_.SetState(st);
    pb::GlobalConfig gc;
    ASSERT_TRUE(stub_->GetGlobalConfiguration(Ctx().get(), pb::Device::Type(), &gc).ok());
    EXPECT_EQ(gc.login_methods().self_registration(), open);
    // With registration closed the flag is true and no code is made for the unknown address; with
    // it open the flag is false and one is sent. The answer is 1 in both rounds.
    mail.set_send_only_when_exists(!open);
    ASSERT_TRUE(stub_->AuthSendCodeToEmail(Ctx().get(), mail, &code).ok());
    EXPECT_EQ(code.result(), 1) << "the answer does not tell whether the address is known";
    // LastCode gives "" when nothing was sent, so the closed round goes on with an empty code and
    // still has to fail with account_not_found.
    proof.set_code(m_.LastCode("new@example.test"));
    EXPECT_EQ(proof.code().empty(), !open) << "no code goes to an unknown address unless it may register";
    const grpc::Status st2 = Flow(pb::Auth::CREDENTIAL_EMAIL_CODE, "", "", "", "new@example.test", proof, &res);
    if (!open) {
      EXPECT_EQ(ErrorCode(st2), "shared.auth.account_not_found");
      continue;
    }
    ASSERT_TRUE(st2.ok()) << st2.error_message();
    pb::User::Info info;
    ASSERT_TRUE(stub_->UserGet(Ctx(res.token().access_token()).get(), pb::Empty(), &info).ok());
    EXPECT_EQ(info.email(), "new@example.test");
  }
}

// Walks through the three ways a second factor comes up after a good password: TOTP already bound,
// a code sent by e-mail, and nothing bound, which leads to a set-up. `proof`, `mfa` and `done` are
// reused, so each part has to overwrite the password, flow token and code before its calls.
TEST_F(DevManagerTest, SecondFactorVerifyAndSetUp) {
  pb::Auth::FlowVerifyReq proof;
  pb::Auth::FlowResult res;

  // TOTP already bound: verify with the authenticator's code.
  proof.set_password("pw2");
  ASSERT_TRUE(Flow(pb::Auth::CREDENTIAL_USERNAME_PASSWORD, "mfa-totp", "", "", "", proof, &res).ok());
  ASSERT_EQ(res.state(), pb::Auth::LOGIN_FLOW_MFA_VERIFY);
  ASSERT_EQ(res.available_mfa_methods_size(), 1);
  EXPECT_EQ(res.available_mfa_methods(0).method(), pb::Auth::MFA_METHOD_TOTP);
  pb::Auth::FlowMfaReq mfa;
  mfa.set_flow_token(res.flow_token());
  // Picks a code that differs from the current one: "000000" normally, or "111111" should the
  // authenticator be showing "000000" at this moment.
  mfa.set_code("000000" == m_.CurrentTotp("mfa-totp") ? "111111" : "000000");
  pb::Auth::FlowResult done;
  EXPECT_EQ(ErrorCode(stub_->AuthFlowMfaVerify(Ctx().get(), mfa, &done)), "shared.auth.mfa.code_invalid");
  // The code is computed from the secret written in kState, not asked from the manager, so the two
  // sides have to agree on secret and clock. The flow token is still the one the wrong code was
  // sent with.
  mfa.set_code(TotpCode("JBSWY3DPEHPK3PXP", std::chrono::system_clock::now()));
  ASSERT_TRUE(stub_->AuthFlowMfaVerify(Ctx().get(), mfa, &done).ok()) << "the flow survives a wrong code";
  EXPECT_EQ(done.state(), pb::Auth::LOGIN_FLOW_AUTHENTICATED);
  EXPECT_EQ(Username(done.token().access_token()), "mfa-totp");

  // E-mail second factor: the challenge sends the code.
  proof.set_password("pw3");
  ASSERT_TRUE(Flow(pb::Auth::CREDENTIAL_USERNAME_PASSWORD, "mfa-email", "", "", "", proof, &res).ok());
  ASSERT_EQ(res.state(), pb::Auth::LOGIN_FLOW_MFA_VERIFY);
  EXPECT_EQ(res.available_mfa_methods(0).masked_target(), "m***@example.test");
  pb::Auth::FlowChallengeReq ch;
  ch.set_flow_token(res.flow_token());
  // A second-factor challenge has to name the method. The code it sends belongs to the flow in
  // progress, and LastCode finds such codes by address as well.
  ch.set_mfa_method(pb::Auth::MFA_METHOD_EMAIL);
  pb::Auth::FlowChallengeResult cr;
  ASSERT_TRUE(stub_->AuthFlowGetChallenge(Ctx().get(), ch, &cr).ok());
  mfa.set_flow_token(res.flow_token());
  mfa.set_code(m_.LastCode("m3@example.test"));
  ASSERT_TRUE(stub_->AuthFlowMfaVerify(Ctx().get(), mfa, &done).ok());
  EXPECT_EQ(done.state(), pb::Auth::LOGIN_FLOW_AUTHENTICATED);

  // Nothing bound yet: set TOTP up, confirm, and the next sign-in asks for it.
  proof.set_password("pw4");
  // mfa-new has MFA on and no method bound, so a correct password leads to MFA_SETUP, with methods
  // to set up, instead of MFA_VERIFY.
  ASSERT_TRUE(Flow(pb::Auth::CREDENTIAL_USERNAME_PASSWORD, "mfa-new", "", "", "", proof, &res).ok());
  ASSERT_EQ(res.state(), pb::Auth::LOGIN_FLOW_MFA_SETUP);
  ASSERT_GE(res.available_setup_methods_size(), 1);
  pb::Auth::FlowMfaSetupInitReq si;
  si.set_flow_token(res.flow_token());
  si.set_method(pb::Auth::MFA_METHOD_TOTP);
  pb::Auth::FlowMfaSetupInitResult sr;
  ASSERT_TRUE(stub_->AuthFlowMfaSetupInitiate(Ctx().get(), si, &sr).ok());
  ASSERT_FALSE(sr.totp_secret().empty());
  EXPECT_FALSE(sr.totp_issuer().empty());
  {
    std::lock_guard lk(log_mu_);
    EXPECT_NE(log_.find(sr.totp_secret()), std::string::npos);
  }
  mfa.set_flow_token(res.flow_token());
  // Confirming takes a code made from the secret just handed out, which proves that the
  // authenticator holds it. That finishes the sign-in and also binds TOTP to the account, as the
  // next sign-in shows by asking for verification.
  mfa.set_code(TotpCode(sr.totp_secret(), std::chrono::system_clock::now()));
  ASSERT_TRUE(stub_->AuthFlowMfaSetupConfirm(Ctx().get(), mfa, &done).ok());
  EXPECT_EQ(done.state(), pb::Auth::LOGIN_FLOW_AUTHENTICATED);
  ASSERT_TRUE(Flow(pb::Auth::CREDENTIAL_USERNAME_PASSWORD, "mfa-new", "", "", "", proof, &res).ok());
  EXPECT_EQ(res.state(), pb::Auth::LOGIN_FLOW_MFA_VERIFY);
}

// Covers the token failures that a client has to tell apart: a replaced or unknown access token is
// "invalid", one past its life is "expired", and a spent refresh token has a code of its own.
TEST_F(DevManagerTest, RefreshExpiryAndScriptedFailures) {
  const Tokens t = *m_.SignIn("alice");
  pb::Auth::Tokens req, fresh;
  req.set_access_token(t.access_token);
  req.set_refresh_token(t.refresh_token);
  ASSERT_TRUE(stub_->AuthRefreshToken(Ctx().get(), req, &fresh).ok());
  EXPECT_NE(fresh.access_token(), t.access_token);
  EXPECT_EQ(Username(fresh.access_token()), "alice");
  // A refresh replaces both tokens at once. The old access token is reported as invalid, not
  // expired, although its lifetime has not run out.
  EXPECT_EQ(Username(t.access_token), "error shared.auth.access_token_invalid") << "the old pair is gone";
  pb::Auth::Tokens again;
  // Sends the same pair a second time. A refresh token works once, so a client that does not store
  // the new pair loses its session.
  auto st = stub_->AuthRefreshToken(Ctx().get(), req, &again);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(ErrorCode(st), "shared.auth.refresh_token_invalid");

  // Ends the token's life at once instead of waiting for access_ttl_seconds. The manager still
  // recognises the token, hence "expired" where an unknown or empty one gives "invalid".
  m_.ExpireAccessToken(fresh.access_token());
  pb::User::Info info;
  st = stub_->UserGet(Ctx(fresh.access_token()).get(), pb::Empty(), &info);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(ErrorCode(st), "shared.auth.access_token_expired");
  EXPECT_EQ(Username(""), "error shared.auth.access_token_invalid");

  // A scripted failure answers the next call only.
  const Tokens t2 = *m_.SignIn("alice");
  m_.Script("UserGet", Answer::Error(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.mfa.needed"));
  EXPECT_EQ(Username(t2.access_token), "error shared.auth.mfa.needed");
  EXPECT_EQ(Username(t2.access_token), "alice");

  // Six UserGet calls have been made by now. The newest record is last, so back() is the second
  // call with t2, the one that got the normal answer after the script was used up.
  const auto reqs = m_.Requests("UserGet");
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs.back().authorization, t2.access_token);
  EXPECT_TRUE(reqs.back().has_authorization);
}

TEST_F(DevManagerTest, TunnelStreamFirstOrderAndLaterOrders) {
  std::vector<ClientGrant> grants;
  // The grant callback runs while the server handles the stream, not on the test thread, so the
  // vector needs a lock on both sides.
  std::mutex gmu;
  m_.OnGrant([&](const ClientGrant& g) {
    std::lock_guard lk(gmu);
    grants.push_back(g);
  });
  const Tokens t = *m_.SignIn("alice");
  // kState gives wg-1 no keys, so this one was made at load. A WireGuard key has 32 bytes, which
  // Base64 turns into 44 characters.
  const std::string node_key = m_.GetState().networks[0].nodes[0].wg_public_key;
  ASSERT_EQ(node_key.size(), 44u);

  pb::Connection::CreateReq req;
  req.set_access_token(t.access_token);
  req.set_network_id("net-wg");
  req.set_wg_public_key("Y2xpZW50LWtleS1jbGllbnQta2V5LWNsaWVudC1rZXk=");
  auto ctx = Ctx(t.access_token);
  // A tunnel stream stays open as long as the tunnel does, so the 10 s deadline from Ctx is
  // lifted; the largest time point means no deadline to gRPC.
  ctx->set_deadline(std::chrono::system_clock::time_point::max());
  auto reader = stub_->ClientConnectTunnel(ctx.get(), req);
  pb::Connection::Stream msg;
  ASSERT_TRUE(reader->Read(&msg));
  ASSERT_EQ(msg.action(), pb::Connection::Stream::ACTION_CONNECT);
  // This refers into `msg`, and the next Read overwrites `msg`. All checks on the first order have
  // to come before that.
  const auto& oc = msg.online_config();
  EXPECT_EQ(oc.service_endpoint(), "10.9.0.2:51820");
  EXPECT_EQ(oc.tunnel_provider(), "wireguard");
  EXPECT_EQ(oc.wireguard().service_public_key(), node_key);
  EXPECT_EQ(oc.wireguard().service_virtual_ip(), "100.64.0.1");
  EXPECT_EQ(oc.wireguard().client_virtual_ip(), "100.64.0.2");
  EXPECT_EQ(oc.segment(), "100.64.0.0/24");
  EXPECT_EQ(oc.probe_port(), 7);
  ASSERT_EQ(oc.proxy_domains_size(), 1);
  {
    std::lock_guard lk(gmu);
    // No waiting is needed: the manager calls the grant callback before it sends the first order,
    // and that order has already been read.
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].wg_public_key, req.wg_public_key());
    EXPECT_EQ(grants[0].node.id, "wg-1");
  }

  auto s = m_.WaitStream(std::chrono::seconds(5));
  ASSERT_TRUE(s.has_value());
  // The three orders are queued before any of them is read, so the reads below also check that
  // they arrive in the order they were sent.
  ASSERT_TRUE(m_.SendStats(s->id, 1234));
  // The edit starts from the stream's normal node configuration, so only the endpoint differs from
  // the first order.
  ASSERT_TRUE(m_.SendNewConfig(s->id, [](auto& c) { c.set_service_endpoint("10.9.0.3:51820"); }));
  ASSERT_TRUE(m_.SendDisconnect(s->id, 9));
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.action(), pb::Connection::Stream::ACTION_UPDATE_STATS);
  EXPECT_EQ(msg.traffic_stats().traffic_used(), 1234);
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.online_config().service_endpoint(), "10.9.0.3:51820");
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.action(), pb::Connection::Stream::ACTION_DISCONNECT);
  EXPECT_EQ(msg.message_code(), 9);
  ASSERT_TRUE(m_.EndStream(s->id, grpc::StatusCode::PERMISSION_DENIED, "shared.network.denied"));
  // Read returning false says just that no more messages come; the reason is in the status from
  // Finish.
  EXPECT_FALSE(reader->Read(&msg));
  const grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(ErrorCode(st), "shared.network.denied");
}

TEST_F(DevManagerTest, TunnelStreamRefusals) {
  const Tokens t = *m_.SignIn("alice");
  struct Case {
    // `script` is empty for a row that takes the manager's normal answer. An `action` of -1 means
    // that no message is expected, and only then are `status` and `error_code` looked at.
    const char* name;
    std::optional<Answer> script;
    std::string network, token;
    // The first message's order, or the status when there is none.
    int action;
    int64_t message_code;
    grpc::StatusCode status;
    const char* error_code;
  };
  // An unknown network is not a failed call: the stream opens and its first message is a
  // disconnect order, action 2, with message code 7. A missing session does fail the call. A
  // client has to handle both forms.
  const Case cases[] = {
      {"scripted disconnect", Answer::Disconnect(9), "net-wg", t.access_token, 2, 9, grpc::StatusCode::OK, ""},
      {"unknown network", std::nullopt, "net-x", t.access_token, 2, 7, grpc::StatusCode::OK, ""},
      {"scripted failure", Answer::Error(grpc::StatusCode::PERMISSION_DENIED, "shared.network.denied"), "net-wg",
       t.access_token, -1, 0, grpc::StatusCode::PERMISSION_DENIED, "shared.network.denied"},
      {"no session", std::nullopt, "net-wg", "", -1, 0, grpc::StatusCode::UNAUTHENTICATED,
       "shared.auth.access_token_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is added just before the row's own call, which takes it, so the rows after it
    // meet an empty queue.
    if (c.script) m_.Script("ClientConnectTunnel", *c.script);
    pb::Connection::CreateReq req;
    req.set_access_token(c.token);
    req.set_network_id(c.network);
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", c.token);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto reader = stub_->ClientConnectTunnel(&ctx, req);
    pb::Connection::Stream msg;
    if (c.action >= 0) {
      ASSERT_TRUE(reader->Read(&msg));
      EXPECT_EQ(msg.action(), c.action);
      EXPECT_EQ(msg.message_code(), c.message_code);
      // The call is cancelled after its first message, so the row does not depend on whether or
      // when the manager ends the stream after a disconnect order.
      ctx.TryCancel();
      continue;
    }
    EXPECT_FALSE(reader->Read(&msg));
    const grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), c.status);
    EXPECT_EQ(ErrorCode(st), c.error_code);
  }
  // A stalled stream sends nothing until the caller gives up.
  m_.Script("ClientConnectTunnel", Answer::Stall());
  pb::Connection::CreateReq req;
  req.set_access_token(t.access_token);
  req.set_network_id("net-wg");
  grpc::ClientContext ctx;
  // The short deadline is what ends this call. DEADLINE_EXCEEDED shows that the manager neither
  // answered nor closed the stream in that time.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  auto reader = stub_->ClientConnectTunnel(&ctx, req);
  pb::Connection::Stream msg;
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(DevManagerTest, UploadDownloadRoundTripWithMd5) {
  const Tokens t = *m_.SignIn("alice");
  std::string content;
  // Makes 131073 bytes, two full chunks of 65536 and one byte more. The pattern repeats every 251
  // bytes, which does not divide 65536: the first chunk starts with 0 and the second with 175, so
  // swapped or repeated chunks would change the digest.
  for (int i = 0; i < 65536 * 2 + 1; ++i) content += static_cast<char>(i * 7 % 251);

  // Sends one upload the way the protocol wants it: a metadata frame with name and digest first,
  // then the chunks. Returns the final status and stores the file id.
  const auto upload = [&](const std::string& md5, std::string* id) {
    auto ctx = Ctx(t.access_token);
    pb::File::Id out;
    auto w = stub_->UploadFile(ctx.get(), &out);
    pb::File f;
    f.mutable_metadata()->set_file_name("report.txt");
    f.mutable_metadata()->set_md5(md5);
    w->Write(f);
    for (size_t off = 0; off < content.size(); off += 65536) {
      pb::File c;
      c.set_chunk(content.substr(off, 65536));
      // Write returns false once the server has ended the call. The loop stops, but Finish still
      // has to run, since it alone gives the reason.
      if (!w->Write(c)) break;
    }
    w->WritesDone();
    // `out` is filled in by Finish, so the id may be read only after it. On a failed upload it is
    // empty.
    auto st = w->Finish();
    *id = out.id();
    return st;
  };
  std::string id;
  // The digest has the right length but belongs to other content, so the refusal has to come from
  // comparing it with the received bytes, not from its form.
  EXPECT_EQ(ErrorCode(upload(std::string(32, '0'), &id)), "shared.file.md5_mismatch");
  std::string upper = Md5Hex(content);
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  ASSERT_TRUE(upload(upper, &id).ok()) << "the digest's letter case does not matter";
  EXPECT_EQ(m_.FileContent(id), content);
  // The manager keeps the frame sizes as they came, so a test can check how a client cuts its
  // chunks as well as what it sends.
  EXPECT_EQ(m_.UploadChunkSizes(id), (std::vector<size_t>{65536, 65536, 1}));

  pb::File::DownloadReq dr;
  dr.set_access_token(t.access_token);
  dr.set_file_id(id);
  auto ctx = Ctx(t.access_token);
  auto r = stub_->DownloadFile(ctx.get(), dr);
  pb::File f;
  // A download mirrors the upload: one metadata frame, then nothing but chunks. The digest in it
  // is compared with Md5Hex's own form, not with the upper-case text that was uploaded.
  ASSERT_TRUE(r->Read(&f));
  ASSERT_TRUE(f.has_metadata());
  EXPECT_EQ(f.metadata().file_name(), "report.txt");
  EXPECT_EQ(f.metadata().md5(), Md5Hex(content));
  std::string got;
  int frames = 0;
  while (r->Read(&f)) {
    EXPECT_FALSE(f.has_metadata());
    EXPECT_LE(f.chunk().size(), 65536u);
    got += f.chunk();
    ++frames;
  }
  ASSERT_TRUE(r->Finish().ok());
  // 131073 bytes in frames of at most 65536 need three, so the file is neither sent whole nor cut
  // finer than necessary.
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(Md5Hex(got), Md5Hex(content));

  dr.set_file_id("file-none");
  auto ctx2 = Ctx(t.access_token);
  auto r2 = stub_->DownloadFile(ctx2.get(), dr);
  EXPECT_FALSE(r2->Read(&f));
  EXPECT_EQ(ErrorCode(r2->Finish()), "shared.file.not_found");
}

TEST_F(DevManagerTest, FeedbackLifecycle) {
  const Tokens t = *m_.SignIn("alice");
  // The file is placed in the manager directly, which gives an id to attach without an upload.
  // GetFeedbackById later turns that id back into the file's name.
  const std::string file = m_.PutFile("shot.png", "png");
  pb::Feedback::CreateReq cr;
  cr.set_type(2);
  cr.set_content("it broke");
  cr.add_files(file);
  pb::Empty e;
  ASSERT_TRUE(stub_->CreateFeedback(Ctx(t.access_token).get(), cr, &e).ok());
  pb::Feedback::List list;
  ASSERT_TRUE(stub_->ListFeedbacksUnderAccount(Ctx(t.access_token).get(), pb::Empty(), &list).ok());
  ASSERT_EQ(list.feedbacks_size(), 1);
  const std::string id = list.feedbacks(0).id();
  // A reply uses the same message type as a new feedback; the feedback_id ties it to the existing
  // entry. It then shows up under `replies` and leaves the original content alone.
  pb::Feedback::CreateReq reply;
  reply.set_feedback_id(id);
  reply.set_content("more detail");
  ASSERT_TRUE(stub_->ReplyFeedback(Ctx(t.access_token).get(), reply, &e).ok());
  pb::Feedback::Id fid;
  fid.set_id(id);
  pb::Feedback fb;
  ASSERT_TRUE(stub_->GetFeedbackById(Ctx(t.access_token).get(), fid, &fb).ok());
  EXPECT_EQ(fb.content(), "it broke");
  ASSERT_EQ(fb.files_size(), 1);
  EXPECT_EQ(fb.files(0).name(), "shot.png");
  ASSERT_EQ(fb.replies_size(), 1);
  EXPECT_EQ(fb.replies(0).content(), "more detail");
  ASSERT_TRUE(stub_->DeleteFeedback(Ctx(t.access_token).get(), fid, &e).ok());
  EXPECT_EQ(ErrorCode(stub_->GetFeedbackById(Ctx(t.access_token).get(), fid, &fb)), "shared.feedback.not_found");
}

TEST_F(DevManagerTest, KeepalivePingsWithoutCallsAreTolerated) {
  // The daemon pings every 10 s with no call open; here the same at a tenth
  // of the interval against a server that accepts one ping per 200 ms.
  grpc::ChannelArguments args;
  // 250 ms keeps a margin of 50 ms over the 200 ms the fixture's server accepts. The settings
  // belong to the channel, so this test builds its own instead of using channel_.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 250);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts gRPC's limit on pings sent without data. With the limit, the client would stop
  // pinging on an idle connection and the test would pass without testing anything.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, 250);
  auto ch = grpc::CreateCustomChannel(m_.Address(), grpc::InsecureChannelCredentials(), args);
  auto stub = pb::NewKelmClientClient(ch);
  pb::Empty e;
  ASSERT_TRUE(stub->Ping(Ctx().get(), pb::Empty(), &e).ok());
  // Watches for about 3 s, time for some twelve pings at 250 ms. A server that finds pings too
  // frequent closes the connection, which shows as a state other than READY. GetState(false) only
  // looks and does not itself start a reconnect.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(ch->GetState(false), GRPC_CHANNEL_READY) << "the connection was dropped after " << i * 100 << " ms";
  }
  EXPECT_TRUE(stub->Ping(Ctx().get(), pb::Empty(), &e).ok());
}

TEST_F(DevManagerTest, AccountOperationsChangeWhatSignInAndUserGetSee) {
  const Tokens t = *m_.SignIn("alice");
  pb::Empty e;
  // Password: init, verify the old one, complete; the new one signs in.
  pb::Auth::PasswordFlowInitReq pi;
  pi.set_username("alice");
  pb::Auth::PasswordFlowInitResult pr;
  ASSERT_TRUE(stub_->AuthPasswordFlowInit(Ctx(t.access_token).get(), pi, &pr).ok());
  pb::Auth::PasswordFlowCompleteReq pc;
  pc.set_flow_token(pr.flow_token());
  // Completing before the old password is verified has to be refused. The same request is sent
  // again after the verification and then succeeds, so neither this refusal nor the wrong password
  // below may end the flow.
  pc.set_new_password("new-pw");
  EXPECT_EQ(ErrorCode(stub_->AuthPasswordFlowComplete(Ctx(t.access_token).get(), pc, &e)),
            "shared.auth.password_not_verified");
  pb::Auth::PasswordFlowVerifyReq pv;
  pv.set_flow_token(pr.flow_token());
  pv.set_old_password("wrong");
  EXPECT_EQ(ErrorCode(stub_->AuthPasswordFlowVerify(Ctx(t.access_token).get(), pv, &e)),
            "shared.auth.invalid_credentials");
  pv.set_old_password("alice-pw");
  ASSERT_TRUE(stub_->AuthPasswordFlowVerify(Ctx(t.access_token).get(), pv, &e).ok());
  ASSERT_TRUE(stub_->AuthPasswordFlowComplete(Ctx(t.access_token).get(), pc, &e).ok());
  pb::Auth::FlowVerifyReq proof;
  proof.set_password("new-pw");
  pb::Auth::FlowResult res;
  ASSERT_TRUE(Flow(pb::Auth::CREDENTIAL_USERNAME_PASSWORD, "alice", "", "", "", proof, &res).ok());

  // E-mail: bound with the code sent to it, seen by UserGet, then unbound.
  pb::Auth::Email mail;
  // send_only_when_exists is left unset, so a code goes to an address no account has yet, although
  // registration is closed. Binding a new address depends on that.
  mail.set_email("new@example.test");
  pb::Auth::Code code;
  ASSERT_TRUE(stub_->AuthSendCodeToEmail(Ctx().get(), mail, &code).ok());
  pb::Auth::BindEmail be;
  be.set_email("new@example.test");
  be.set_code(m_.LastCode("new@example.test"));
  ASSERT_TRUE(stub_->AuthBindEmail(Ctx(t.access_token).get(), be, &e).ok());
  pb::User::Info info;
  ASSERT_TRUE(stub_->UserGet(Ctx(t.access_token).get(), pb::Empty(), &info).ok());
  EXPECT_EQ(info.email(), "new@example.test");
  EXPECT_EQ(info.access().traffic_used(), 42);
  EXPECT_FALSE(info.access().plan().unlimited());
  ASSERT_TRUE(stub_->AuthUnbindEmail(Ctx(t.access_token).get(), pb::Empty(), &e).ok());
  ASSERT_TRUE(stub_->UserGet(Ctx(t.access_token).get(), pb::Empty(), &info).ok());
  EXPECT_EQ(info.email(), "");

  // TOTP: generate, bind with the authenticator's code, and MFA on.
  pb::Auth::TotpQrCode qr;
  ASSERT_TRUE(stub_->AuthGenerateTotpQrCode(Ctx(t.access_token).get(), pb::Empty(), &qr).ok());
  EXPECT_NE(qr.auth_uri().find(qr.secret()), std::string::npos);
  pb::Auth::BindTotp bt;
  // Only the code is sent, not the secret: the manager has to remember the secret from
  // AuthGenerateTotpQrCode, so that call must come first.
  bt.set_code(TotpCode(qr.secret(), std::chrono::system_clock::now()));
  ASSERT_TRUE(stub_->AuthBindTotp(Ctx(t.access_token).get(), bt, &e).ok());
  pb::User::UpdateMfaReq um;
  // MFA is switched on after TOTP is bound. In the other order a sign-in in between would ask for
  // a set-up, as it does for mfa-new. `proof` still holds the new password for the check below.
  um.set_enabled(true);
  ASSERT_TRUE(stub_->UserUpdateMfa(Ctx(t.access_token).get(), um, &e).ok());
  ASSERT_TRUE(stub_->UserGet(Ctx(t.access_token).get(), pb::Empty(), &info).ok());
  EXPECT_TRUE(info.totp());
  EXPECT_TRUE(info.mfa_enabled());
  ASSERT_TRUE(Flow(pb::Auth::CREDENTIAL_USERNAME_PASSWORD, "alice", "", "", "", proof, &res).ok());
  EXPECT_EQ(res.state(), pb::Auth::LOGIN_FLOW_MFA_VERIFY);
}

TEST_F(DevManagerTest, ComesBackOnTheSamePortWithSessionsKept) {
  const Tokens t = *m_.SignIn("alice");
  const std::string id = m_.PutFile("a.txt", std::string(65537, 'x'));
  // The system picked this port, as the default listen address ends in 0. Restart has to bind the
  // same one again, because the client's channel keeps dialling the old address.
  const int port = m_.Port();
  m_.Stop();
  pb::Empty e;
  EXPECT_EQ(stub_->Ping(Ctx().get(), pb::Empty(), &e).error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(m_.Restart().has_value());
  EXPECT_EQ(m_.Port(), port);
  // The client's channel reconnects (after its back-off); the session is still good.
  // A call sent just as the manager drops its connections fails on the old
  // one ("Broken pipe"); what matters is that a few tries later it is served.
  const auto user = [&] {
    grpc::Status st;
    // Only UNAVAILABLE, a lost connection, is worth another try. Any other failure, such as a
    // rejected token, ends the loop at once and comes back as text that fails the comparison. Each
    // attempt needs a context of its own.
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto c = Ctx(t.access_token);
      // Makes the call wait for the channel to reconnect instead of failing while it is still
      // backing off.
      c->set_wait_for_ready(true);
      pb::User::Info info;
      st = stub_->UserGet(c.get(), pb::Empty(), &info);
      if (st.ok()) return info.username();
      if (st.error_code() != grpc::StatusCode::UNAVAILABLE) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return st.error_message();
  };
  EXPECT_EQ(user(), "alice");
  EXPECT_EQ(m_.FileContent(id)->size(), 65537u);
  // The same outage through the admin command. The session has to survive this second restart too.
  EXPECT_EQ(AdminCommand(m_, "outage 100"), R"({"ok":true})");
  EXPECT_EQ(user(), "alice");
}

TEST_F(DevManagerTest, DeviceRecordSyncOfAResumedSession) {
  // Tokens from before (no flow, so no device known): the sync records it.
  const Tokens t = *m_.SignIn("alice");
  pb::Device::List list;
  ASSERT_TRUE(stub_->DeviceList(Ctx(t.access_token).get(), pb::Empty(), &list).ok());
  EXPECT_EQ(list.device_infos_size(), 0);
  pb::Device::UpdateInfoReq up;
  up.set_device_id("local-device-id");
  up.set_name("host-1");
  up.set_model("Linux Client CLI");
  pb::Empty e;
  // The id is the client's own, and the manager takes it over as it is. It also ties the record to
  // the session behind the token, which is why the entry is marked current below.
  ASSERT_TRUE(stub_->DeviceUpdateInfo(Ctx(t.access_token).get(), up, &e).ok());
  ASSERT_TRUE(stub_->DeviceList(Ctx(t.access_token).get(), pb::Empty(), &list).ok());
  ASSERT_EQ(list.device_infos_size(), 1);
  EXPECT_EQ(list.device_infos(0).id(), "local-device-id");
  EXPECT_EQ(list.device_infos(0).name(), "host-1");
  EXPECT_TRUE(list.device_infos(0).current());
}

TEST_F(DevManagerTest, AdminCommandsDriveAnswersAndStreams) {
  const Tokens t = *m_.SignIn("alice");
  // Both answers are queued before any call is made. The two Username calls below take them in
  // this order.
  EXPECT_EQ(AdminCommand(m_, R"(script UserGet reply {"username": "scripted name"})"), R"({"ok":true})");
  EXPECT_EQ(AdminCommand(m_, "script UserGet error UNAUTHENTICATED shared.auth.mfa.needed"), R"({"ok":true})");
  EXPECT_EQ(Username(t.access_token), "scripted name");
  EXPECT_EQ(Username(t.access_token), "error shared.auth.mfa.needed");
  EXPECT_NE(AdminCommand(m_, "requests UserGet").find(t.access_token), std::string::npos);

  // One command per kind of mistake: empty, unknown, wrong method, status, field, stream or user.
  // "wait-stream 10" belongs here only because no stream is open yet, so the list has to run
  // before the tunnel below.
  for (const char* bad : {"", "bogus", "script NoSuchMethod stall", "script UserGet error NOPE x",
                          "script UserGet reply {\"no_such_field\": 1}", "order 99 stats 1", "wait-stream 10",
                          "order x stats 1", "sign-in nobody"}) {
    // rfind with position 0 matches only at the start, so this asks whether the answer begins with
    // the error key.
    EXPECT_EQ(AdminCommand(m_, bad).rfind(R"({"error":)", 0), 0u) << bad;
  }

  pb::Connection::CreateReq req;
  req.set_access_token(t.access_token);
  req.set_network_id("net-ssh");
  req.set_ssh_public_key("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE0000000000000000000000000000000000000000000 c");
  auto ctx = Ctx(t.access_token);
  auto reader = stub_->ClientConnectTunnel(ctx.get(), req);
  pb::Connection::Stream msg;
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.online_config().tunnel_provider(), "ssh");
  EXPECT_EQ(msg.online_config().ssh().service_public_key().rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(msg.online_config().ssh().client_virtual_ip(), "100.65.0.2") << "the address after the node's";
  const auto waited = nlohmann::json::parse(AdminCommand(m_, "wait-stream 5000"));
  ASSERT_TRUE(waited["ok"].get<bool>());
  const std::string id = std::to_string(waited["stream"]["id"].get<int>());
  EXPECT_EQ(waited["stream"]["ssh_public_key"], req.ssh_public_key());
  // The JSON is laid over the stream's normal configuration. Only the endpoint changes; the SSH
  // addresses checked below stay as they were.
  EXPECT_EQ(AdminCommand(m_, "order " + id + R"( config {"service_endpoint": "10.9.1.3:22"})"), R"({"ok":true})");
  EXPECT_EQ(AdminCommand(m_, "order " + id + " disconnect 5"), R"({"ok":true})");
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.online_config().service_endpoint(), "10.9.1.3:22");
  EXPECT_EQ(msg.online_config().ssh().service_virtual_ip(), "100.65.0.1") << "the rest stays";
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.action(), pb::Connection::Stream::ACTION_DISCONNECT);
  EXPECT_EQ(msg.message_code(), 5);
  // Closing ends the call with OK, unlike EndStream, so the reader sees the end of the stream and
  // a good status.
  EXPECT_EQ(AdminCommand(m_, "close " + id), R"({"ok":true})");
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST(DevManagerState, ExampleFileLoadsAndKeysAreMade) {
  Manager m;
  // The path comes from the build as a macro. The server is not started here: loading alone has to
  // make the WireGuard and SSH keys that the file leaves out.
  auto r = m.LoadStateFile(KELM_DEVMANAGER_EXAMPLE);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const State st = m.GetState();
  ASSERT_EQ(st.networks.size(), 2u);
  EXPECT_EQ(st.networks[0].nodes[0].wg_public_key.size(), 44u);
  EXPECT_EQ(st.networks[1].nodes[0].ssh_host_key_line.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_GE(st.accounts.size(), 3u);
}

TEST(DevManagerState, BadStateIsRefused) {
  // Each text has one defect: a list at the top, an account without a user name, a network without
  // an id, a node without an endpoint, an unknown kind, and a list where a string belongs.
  const char* bad[] = {
      "- just a list",
      "accounts: [{password: x}]",
      "networks: [{name: no id}]",
      "networks: [{id: n, nodes: [{id: a, kind: wireguard}]}]",
      "networks: [{id: n, nodes: [{id: a, endpoint: '1.2.3.4:1', kind: ipsec}]}]",
      "accounts: [{username: [1, 2]}]",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseStateYAML(text).has_value()) << text;
}

TEST(DevManagerTls, CertificateForTheHostAndSelfSigned) {
  for (TlsMode mode : {TlsMode::kCA, TlsMode::kSelfSigned}) {
    Manager m;
    Options o;
    o.tls = mode;
    o.host = "localhost";
    o.log = [](const std::string&) {};
    auto addr = m.Start(o);
    ASSERT_TRUE(addr.has_value());
    // Dialled by address with the name for verification, as the daemon does
    // (and without a name lookup, whose resolver library leaks at exit).
    const std::string target = "127.0.0.1:" + std::to_string(m.Port());
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    pb::Empty e;
    // Trusting what the manager hands out works for both kinds.
    grpc::SslCredentialsOptions trust;
    // For kSelfSigned the server's own certificate takes the place of the CA, so a client trusts
    // it in the same way.
    trust.pem_root_certs = m.CACertPEM();
    auto ok_stub = pb::NewKelmClientClient(grpc::CreateCustomChannel(target, grpc::SslCredentials(trust), args));
    grpc::ClientContext c1;
    c1.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(ok_stub->Ping(&c1, pb::Empty(), &e).ok());
    // Trusting another CA fails verification.
    grpc::SslCredentialsOptions other;
    // This CA is made for the same host name, so trust is the only thing that differs from the
    // good client. The failed handshake reaches the caller as UNAVAILABLE, like a server that
    // cannot be reached.
    other.pem_root_certs = MakeCertificates("localhost", false)->ca_pem;
    auto bad_stub = pb::NewKelmClientClient(grpc::CreateCustomChannel(target, grpc::SslCredentials(other), args));
    grpc::ClientContext c2;
    c2.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(bad_stub->Ping(&c2, pb::Empty(), &e).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
}

TEST(DevManagerTotp, KnownVectors) {
  // RFC 6238 test secret "12345678901234567890", SHA-1, six digits.
  const std::string secret = Base32Encode("12345678901234567890");
  // The times sit at the edges of the 30 s steps: 59 and 1111111109 are the last second of theirs,
  // 1234567890 is the first. Rounding the wrong way would give another code. "081804" and "005924"
  // check that leading zeros are kept.
  const struct {
    int64_t t;
    const char* code;
  } cases[] = {{59, "287082"}, {1111111109, "081804"}, {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TotpCode(secret, std::chrono::system_clock::time_point(std::chrono::seconds(c.t))), c.code) << c.t;
  }
  EXPECT_EQ(*Base32Decode(secret), "12345678901234567890");
}

// The Apple relay page: the loopback port from the state, the result posted
// on by a form, the state written anew without padding.
TEST(DevManagerAppleRelay, PageForTheBrowser) {
  // {"n":"nonce","p":"linux","port":40123,"s":"kelm"}, padded and escaped as a form posts it.
  const std::string state = "eyJuIjoibm9uY2UiLCJwIjoibGludXgiLCJwb3J0Ijo0MDEyMywicyI6ImtlbG0ifQ";
  // The escaped "%3D%3D" is the "==" padding of the 49-byte state. The page has to carry the state
  // without it, the port from the state in its form address, and the "<" of the token as "&lt;" so
  // that it cannot break the HTML.
  auto p = AppleRelay::Answer("POST", "/apple/redirect", "application/x-www-form-urlencoded",
                              "code=c-1&id_token=tok%3Cen&state=" + state + "%3D%3D");
  EXPECT_EQ(p.status, 200) << p.body;
  EXPECT_NE(p.body.find(R"(action="http://127.0.0.1:40123/callback")"), std::string::npos) << p.body;
  EXPECT_NE(p.body.find(R"(name="state" value=")" + state + "\""), std::string::npos) << p.body;
  EXPECT_NE(p.body.find(R"(name="id_token" value="tok&lt;en")"), std::string::npos) << p.body;
  // Unusable input gets 400: a state that is no JSON, a missing one, or port 0. The right path
  // with the wrong method gets 405, and another path 404.
  struct Case {
    const char *method, *path, *body;
    int status;
  } cases[] = {
      {"POST", "/apple/redirect", "code=c&state=bm90IGpzb24", 400},  // "not json"
      {"POST", "/apple/redirect", "code=c", 400},
      {"POST", "/apple/redirect", "state=eyJwb3J0IjowfQ", 400},  // {"port":0}
      {"GET", "/apple/redirect", "", 405},
      {"POST", "/elsewhere", "", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppleRelay::Answer(c.method, c.path, "application/x-www-form-urlencoded", c.body).status, c.status)
        << c.method << " " << c.path << " " << c.body;
  }
}

}  // namespace
}  // namespace tools::devmanager
