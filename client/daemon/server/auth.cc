// Sign-in: the manager's sign-in methods, verification codes, the credential
// flow of the four sign-ins, completing a sign-in, applying a user record,
// the device record, the session check and logout.
//
// Nothing secret is logged here: passwords, codes, identity tokens and the
// session's tokens never reach a log line or an error text of this file.
#include <chrono>

#include "client/daemon/server/server.h"
#include "client/daemon/structs/access_rule.h"
#include "corelib/log/log.h"
#include "proto/manager/client/enum_string.h"

namespace client::daemon::server {

using corelib::log::R;

namespace {

// Used by both sign-in and logout, so the two refuse with the same text.
constexpr const char* kTunnelUp = "tunnel already connected, please disconnect it first";

// A phone counts as an identity only with both of its parts.
bool HasPhone(const std::string& countryCode, const std::string& number) {
  // Half a phone counts as none: a country code without a number, given with an email, is treated
  // as the email alone.
  return !countryCode.empty() && !number.empty();
}

mgr::Auth_Phone SignInPhone(const std::string& countryCode, const std::string& number) {
  mgr::Auth_Phone phone;
  phone.set_country_code(countryCode);
  phone.set_number(number);
  // The existence limit concerns the sending of codes, where SendVerificationCode sets it by the
  // manager's self-registration setting.
  phone.set_send_only_when_exists(false);
  return phone;
}

}  // namespace

// ---- Sign-in methods and verification codes ----

corelib::Result<std::optional<mgr::GlobalConfig_LoginMethods>> Server::getSupportedLoginMethods() {
  KELM_ASSERT_HELD(mu_);
  // Runs with mu_ held by the caller; GetSupportedLoginMethods is the form that takes the lock.
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  mgr::Device_Type type;
  type.set_type("linux");
  auto cfg = callManager(*call, &ManagerStub::GetGlobalConfiguration, type);
  if (!cfg.has_value()) return corelib::Fail(cfg.error());
  // An empty optional is a success: the manager answered but named no sign-in methods. A failed
  // call is reported as an error instead.
  if (!cfg->has_login_methods()) return std::optional<mgr::GlobalConfig_LoginMethods>();
  return std::optional<mgr::GlobalConfig_LoginMethods>(cfg->login_methods());
}

corelib::Result<std::optional<mgr::GlobalConfig_LoginMethods>> Server::GetSupportedLoginMethods() {
  std::lock_guard lock(mu_);
  return getSupportedLoginMethods();
}

corelib::Result<Server::CodeResult> Server::SendVerificationCode(const std::string& phoneCountryCode,
                                                                 const std::string& phoneNumber,
                                                                 const std::string& email) {
  // Called before the lock below because it takes and releases mu_ itself. The manager is asked
  // ahead of the argument check, so when both fail its error is the one returned.
  auto methods = GetSupportedLoginMethods();
  if (!methods.has_value()) return corelib::Fail(methods.error());
  // A manager that names no sign-in methods counts as one without self-registration.
  const bool selfRegistration = methods->has_value() && (*methods)->self_registration();

  const bool phone = HasPhone(phoneCountryCode, phoneNumber);
  // True when both or neither are given: a phone with an email compares true with true, nothing at
  // all compares false with false. Just one of the two passes.
  if (phone == !email.empty()) {
    return corelib::Fail(corelib::Err("one and only one of [phone, email] must be provided"));
  }

  std::lock_guard lock(mu_);
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  R.Debug("Attempting to fetch verification code");
  corelib::Result<mgr::Auth_Code> code;
  if (phone) {
    mgr::Auth_Phone req;
    req.set_country_code(phoneCountryCode);
    req.set_number(phoneNumber);
    // Without self-registration the flag is true and asks that a code go to an existing account
    // alone; with it, a new user can get one too.
    req.set_send_only_when_exists(!selfRegistration);
    code = callManager(*call, &ManagerStub::AuthSendCodeToPhone, req);
  } else {
    mgr::Auth_Email req;
    req.set_email(email);
    req.set_send_only_when_exists(!selfRegistration);
    code = callManager(*call, &ManagerStub::AuthSendCodeToEmail, req);
  }
  if (!code.has_value()) return corelib::Fail(code.error());
  R.Debug("Verification code fetched successfully");
  return CodeResult{code->result(), code->code(), code->next()};
}

// ---- The four sign-ins ----

corelib::Result<mgr::Auth_FlowResult> Server::LoginWithPassword(const std::string& username,
                                                                const std::string& phoneCountryCode,
                                                                const std::string& phoneNumber,
                                                                const std::string& email,
                                                                const std::string& password) {
  const bool phone = HasPhone(phoneCountryCode, phoneNumber);
  // Counts the identities given. A username with half a phone makes 1 + 0 + 0 and passes; a
  // username with an email makes 2 and is refused, as is none at all.
  const int identities = int(!username.empty()) + int(phone) + int(!email.empty());
  if (identities != 1) {
    return corelib::Fail(corelib::Err("one and only one of [username, phone, email] must be provided"));
  }
  // The lambda bounds the lock: mu_ is released when it returns, so afterSignIn runs without it.
  auto outcome = [&]() -> corelib::Result<mgr::Auth_FlowResult> {
    std::lock_guard lock(mu_);
    R.Info("Attempting to login with password");
    mgr::Auth_FlowVerifyReq proof;
    proof.set_password(password);
    // Exactly one identity is set here, so the order of the tests does not matter and the last
    // case must be the email.
    if (!username.empty()) {
      return runCredentialFlow(mgr::Auth::CREDENTIAL_USERNAME_PASSWORD, username, std::nullopt, "", std::move(proof));
    }
    if (phone) {
      return runCredentialFlow(mgr::Auth::CREDENTIAL_PHONE_PASSWORD, "", SignInPhone(phoneCountryCode, phoneNumber), "",
                               std::move(proof));
    }
    return runCredentialFlow(mgr::Auth::CREDENTIAL_EMAIL_PASSWORD, "", std::nullopt, email, std::move(proof));
  }();
  return afterSignIn(std::move(outcome));
}

corelib::Result<mgr::Auth_FlowResult> Server::LoginWithVerificationCode(const std::string& phoneCountryCode,
                                                                        const std::string& phoneNumber,
                                                                        const std::string& email,
                                                                        const std::string& code) {
  const bool phone = HasPhone(phoneCountryCode, phoneNumber);
  // Refuses both and neither, as in SendVerificationCode; a username is no choice here because the
  // code went to a phone or an email.
  if (phone == !email.empty()) {
    return corelib::Fail(corelib::Err("one and only one of [phone, email] must be provided"));
  }
  // As with the password, mu_ is held for the flow alone and free again for afterSignIn.
  auto outcome = [&]() -> corelib::Result<mgr::Auth_FlowResult> {
    std::lock_guard lock(mu_);
    R.Info("Attempting to login with verification code");
    mgr::Auth_FlowVerifyReq proof;
    proof.set_code(code);
    if (phone) {
      return runCredentialFlow(mgr::Auth::CREDENTIAL_PHONE_CODE, "", SignInPhone(phoneCountryCode, phoneNumber), "",
                               std::move(proof));
    }
    return runCredentialFlow(mgr::Auth::CREDENTIAL_EMAIL_CODE, "", std::nullopt, email, std::move(proof));
  }();
  return afterSignIn(std::move(outcome));
}

corelib::Result<mgr::Auth_FlowResult> Server::LoginWithApple(const std::string& idToken) {
  // The identity token names the user, so username, phone and email stay empty. The lock ends with
  // the lambda.
  auto outcome = [&]() -> corelib::Result<mgr::Auth_FlowResult> {
    std::lock_guard lock(mu_);
    R.Info("Attempting to login with Sign In with Apple");
    mgr::Auth_FlowVerifyReq proof;
    proof.set_apple_id_token(idToken);
    return runCredentialFlow(mgr::Auth::CREDENTIAL_APPLE, "", std::nullopt, "", std::move(proof));
  }();
  return afterSignIn(std::move(outcome));
}

corelib::Result<mgr::Auth_FlowResult> Server::LoginWithGoogle(const std::string& idToken) {
  // Differs from the Apple sign-in in the credential method and in the field of the proof that
  // carries the token.
  auto outcome = [&]() -> corelib::Result<mgr::Auth_FlowResult> {
    std::lock_guard lock(mu_);
    R.Info("Attempting to login with Google");
    mgr::Auth_FlowVerifyReq proof;
    proof.set_google_id_token(idToken);
    return runCredentialFlow(mgr::Auth::CREDENTIAL_GOOGLE, "", std::nullopt, "", std::move(proof));
  }();
  return afterSignIn(std::move(outcome));
}

// ---- Credential flow ----

corelib::Result<mgr::Auth_FlowResult> Server::runCredentialFlow(mgr::Auth_CredentialMethod method,
                                                                const std::string& username,
                                                                const std::optional<mgr::Auth_Phone>& phone,
                                                                const std::string& email,
                                                                mgr::Auth_FlowVerifyReq verifyProof) {
  KELM_ASSERT_HELD(mu_);
  // The zero time point means that no tunnel is up. The check comes first, before the old session
  // is touched, because a sign-in would replace the session under a running tunnel.
  if (tunnelConnected_ != std::chrono::system_clock::time_point{}) return corelib::Fail(corelib::Err(kTunnelUp));
  // An old session is ended at the manager first. If that fails, the sign-in stops and the old
  // session stays; if it succeeds, the old session is gone even when the new sign-in fails later.
  if (authInfo_) {
    R.Debug("Attempting to log out before logging in");
    if (auto r = logout(); !r.has_value()) return corelib::Fail(r.error());
  }
  // One call deadline covers init, challenge and verify together.
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());

  mgr::Auth_FlowInitReq init;
  *init.mutable_device_info() = deviceInfo();
  init.set_method(method);
  init.set_username(username);
  // Left unset for the other methods, so the manager can tell no phone from an empty one.
  if (phone.has_value()) *init.mutable_phone() = *phone;
  init.set_email(email);
  auto started = callManager(*call, &ManagerStub::AuthFlowInit, init);
  if (!started.has_value()) return corelib::Fail(started.error());
  // Kept on the server because a flow that asks for MFA goes on after this call returns and needs
  // its token then.
  loginFlow_ = std::make_shared<loginFlow>(loginFlow{started->flow_token()});

  if (started->state() == mgr::Auth::LOGIN_FLOW_CHALLENGE_REQUIRED) {
    mgr::Auth_FlowChallengeReq challenge;
    challenge.set_flow_token(started->flow_token());
    // The content of the challenge is not used; what counts is that the request succeeds before
    // verify is sent.
    if (auto r = callManager(*call, &ManagerStub::AuthFlowGetChallenge, challenge); !r.has_value()) {
      loginFlow_.reset();
      return corelib::Fail(r.error());
    }
  }

  // The callers build the proof before a flow exists, so its token can be added no earlier than
  // here.
  verifyProof.set_flow_token(started->flow_token());
  auto verified = callManager(*call, &ManagerStub::AuthFlowVerify, verifyProof);
  // A refused proof ends the flow: its token is dropped, and the next attempt starts again with
  // init.
  if (!verified.has_value()) {
    loginFlow_.reset();
    return corelib::Fail(verified.error());
  }
  return handleFlowResult(*verified);
}

corelib::Result<mgr::Auth_FlowResult> Server::afterSignIn(corelib::Result<mgr::Auth_FlowResult> res) {
  // Done just for a completed sign-in. A result that asks for MFA or an error passes through
  // unchanged, as the user is not signed in yet. The callers have released mu_ by now.
  if (res.has_value() && res->state() == mgr::Auth::LOGIN_FLOW_AUTHENTICATED) releaseCodePages();
  return res;
}

corelib::Result<mgr::Auth_FlowResult> Server::handleFlowResult(const mgr::Auth_FlowResult& res) {
  KELM_ASSERT_HELD(mu_);
  // Decides by state: authenticated makes the session, the two MFA states keep the flow open, and
  // anything else ends it with an error.
  switch (res.state()) {
    case mgr::Auth::LOGIN_FLOW_AUTHENTICATED:
      if (!res.has_token()) {
        loginFlow_.reset();
        return corelib::Fail(corelib::Err("the received token is empty"));
      }
      for (auto [what, text] : {std::pair{"the access token from the manager", &res.token().access_token()},
                                std::pair{"the refresh token from the manager", &res.token().refresh_token()}}) {
        // Both tokens are checked before either is stored, so an unusable one leaves no half-made
        // session. The error names the token by its description.
        if (auto bad = BadMetadataValue(what, *text)) {
          loginFlow_.reset();
          return corelib::Fail(*bad);
        }
      }
      R.Info("Login successful");
      // No flow to reset on failure here: finalizeLogin drops it as its first step.
      if (auto r = finalizeLogin(res.token().access_token(), res.token().refresh_token()); !r.has_value()) {
        return corelib::Fail(r.error());
      }
      return res;
    // Returned as a success although there is no session yet: authInfo_ is still empty, so callers
    // have to look at the state and not just at has_value().
    case mgr::Auth::LOGIN_FLOW_MFA_VERIFY:
    case mgr::Auth::LOGIN_FLOW_MFA_SETUP:
      // Without a new token the flow goes on under the one it has.
      if (!res.flow_token().empty()) loginFlow_ = std::make_shared<loginFlow>(loginFlow{res.flow_token()});
      R.Infof("Login requires MFA, state={}", mgr::EnumString(res.state()));
      return res;
    // Catches, for one, a challenge demanded again in answer to verify.
    default:
      loginFlow_.reset();
      return corelib::Fail(corelib::Errorf("unexpected login flow state: {}", mgr::EnumString(res.state())));
  }
}

corelib::Result<void> Server::finalizeLogin(const std::string& accessToken, const std::string& refreshToken) {
  KELM_ASSERT_HELD(mu_);
  loginFlow_.reset();
  disconnectReason_.clear();
  // The session has to exist before getUserInfo runs, since that refuses without authInfo_.
  authInfo_ = std::make_shared<authInfo>();
  authInfo_->accessToken = accessToken;
  authInfo_->refreshToken = refreshToken;
  auto user = getUserInfo();
  // A sign-in without a user record does not count: the new session is taken back, and the caller
  // sees an error with nobody signed in.
  if (!user.has_value()) {
    authInfo_.reset();
    saveManagerHistory();
    return corelib::Fail(user.error());
  }
  applyUserInfo(*user);
  // Comes after authInfo_ is settled, here as in the failure case, so what is saved matches the
  // outcome.
  saveManagerHistory();
  return corelib::Ok();
}

// ---- User record ----

corelib::Result<mgr::User_Info> Server::getUserInfo() {
  KELM_ASSERT_HELD(mu_);
  // Answered locally, without a call to the manager.
  if (!authInfo_) return corelib::Fail(corelib::Err(kNotLoggedIn));
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  return callManager(*call, &ManagerStub::UserGet, mgr::Empty());
}

corelib::Result<mgr::User_Info> Server::GetUserInfo() {
  // For callers that do not hold mu_; finalizeLogin holds it already and uses getUserInfo.
  std::lock_guard lock(mu_);
  return getUserInfo();
}

void Server::applyUserInfo(const mgr::User_Info& info) {
  KELM_ASSERT_HELD(mu_);
  // Without a session there is nothing to apply to, so a record that arrives after a logout does
  // not bring one back.
  if (!authInfo_) return;
  authInfo_->username = info.username();
  // A new rule object replaces the old one instead of changing it, so whoever still holds the old
  // pointer keeps a consistent rule.
  authInfo_->accessControl = std::make_shared<structs::AccessRule>(structs::ToAccessRule(info));
  // A user record without a subscription part is passed on as null, which clears what the session
  // had.
  applySubscriptionFields(info.has_subscription() ? &info.subscription() : nullptr);
}

void Server::applySubscriptionFields(const mgr::Subscription_Info* sub) {
  KELM_ASSERT_HELD(mu_);
  if (!authInfo_) return;
  // Three cases: null clears the stored subscription, a record whose has_subscription flag is
  // false leaves it as it is, and one with the flag set replaces it whole.
  if (sub == nullptr) {
    authInfo_->subscription.reset();
    return;
  }
  // A record that says "no subscription" keeps what the session knows.
  if (!sub->has_subscription()) return;
  authInfo_->subscription = std::make_shared<subscriptionInfo>(subscriptionInfo{
      sub->subscription_method(), sub->subscription_type(), sub->subscription_start(), sub->subscription_end()});
}

corelib::Result<void> Server::RequireLoggedIn() {
  // The answer holds for the moment of the call; once the lock is released another thread may log
  // out.
  std::lock_guard lock(mu_);
  if (!authInfo_) return corelib::Fail(corelib::Err(kNotLoggedIn));
  return corelib::Ok();
}

// ---- Device record ----

mgr::Device_Info Server::deviceInfo() const {
  // One source for both the sign-in flow and syncDeviceInfo, so the manager is given the same
  // description of this device each time.
  mgr::Device_Info info;
  info.set_category(7);
  info.set_type(4);
  info.set_os("linux");
  info.set_language(1);
  info.set_name(deviceName_);
  info.set_model("Linux Client CLI");
  info.set_serial_number(deviceID_);
  info.set_version(version_);
  return info;
}

void Server::syncDeviceInfo() {
  KELM_ASSERT_HELD(mu_);
  // Nothing is returned: failures are logged as warnings and the caller goes on. The list and the
  // update share this one prepared call.
  auto call = prepareUnaryClient();
  if (!call.has_value()) {
    R.Warnf("Failed to sync device info to manager: {}", call.error());
    return;
  }
  // The local id is the fallback. It stays in use when the list cannot be read or marks no entry
  // as current.
  std::string id = deviceID_;
  if (auto list = callManager(*call, &ManagerStub::DeviceList, mgr::Empty()); !list.has_value()) {
    R.Warnf("Failed to resolve this device's id from the manager: {}", list.error());
  } else {
    for (const auto& d : list->device_infos()) {
      // The manager may know this device under an id of its own; the entry marked current supplies
      // it, and the search stops at the first.
      if (d.current()) {
        id = d.id();
        break;
      }
    }
  }
  const mgr::Device_Info info = deviceInfo();
  // The update has a message type of its own, so the fields are copied one by one; a field added
  // to deviceInfo has to be added here as well.
  mgr::Device_UpdateInfoReq req;
  req.set_device_id(id);
  req.set_category(info.category());
  req.set_type(info.type());
  req.set_os(info.os());
  req.set_language(info.language());
  req.set_name(info.name());
  req.set_model(info.model());
  req.set_serial_number(info.serial_number());
  req.set_version(info.version());
  if (auto r = callManager(*call, &ManagerStub::DeviceUpdateInfo, req); !r.has_value()) {
    R.Warnf("Failed to sync device info to manager: {}", r.error());
  }
}

// ---- Logout ----

void Server::clearSessionState() {
  KELM_ASSERT_HELD(mu_);
  // Clears the local state without telling the manager, which is why logout makes its call first.
  // A half-finished sign-in flow goes too.
  authInfo_.reset();
  loginFlow_.reset();
  selectedNetworkID_.clear();
  selectedNetworkName_.clear();
  selectedServiceNodeID_.clear();
  selectedServiceNodeName_.clear();
  // With no service node chosen any more, the selection is back to automatic.
  isAutoSelected_ = true;
  disconnectReason_.clear();
}

corelib::Result<void> Server::logout() {
  KELM_ASSERT_HELD(mu_);
  // Refused while a tunnel is up, because clearing the session would also drop the network and
  // node selection the tunnel belongs to.
  if (tunnelConnected_ != std::chrono::system_clock::time_point{}) return corelib::Fail(corelib::Err(kTunnelUp));
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  // Logging out without a session succeeds and sends nothing; just the last disconnect reason is
  // cleared. The call is prepared before this test, so a failure there is reported even then.
  if (!authInfo_) {
    disconnectReason_.clear();
    return corelib::Ok();
  }
  R.Info("Attempting to log out");
  // If the manager cannot be reached or refuses, the local session is kept and the logout can be
  // tried again.
  if (auto r = callManager(*call, &ManagerStub::AuthLogout, mgr::Empty()); !r.has_value()) {
    return corelib::Fail(r.error());
  }
  clearSessionState();
  R.Info("Logout successful");
  // Follows the clearing, so that the signed-out state is what gets saved.
  saveManagerHistory();
  return corelib::Ok();
}

corelib::Result<void> Server::Logout() {
  // The locking form for outside callers; runCredentialFlow already holds mu_ and calls logout
  // directly.
  std::lock_guard lock(mu_);
  return logout();
}

}  // namespace client::daemon::server
