// The second factor of a sign-in in progress, and the account settings of
// the signed-in user: multi-factor sign-in on and off, binding and
// unbinding of second factors and identities, password and user name.
//
// The order of the checks decides which failure a caller sees: the flow or
// session (or token) test comes before the manager link test.
#include "client/daemon/server/server.h"

namespace client::daemon::server {

namespace {

// The four flow-bound calls below return this text when loginFlow_ is empty, before they prepare a
// call, so the message is the same whichever of them was tried.
constexpr const char* kNoFlow = "no login flow in progress";

}  // namespace

// ---- Second factor of a flow in progress ----

corelib::Result<Server::CodeResult> Server::LoginMfaSendChallenge(mgr::Auth_MfaMethod mfaMethod) {
  // The lock is held across the manager call, so the flow tested on the next line is still the one
  // whose token is sent.
  std::lock_guard lock(mu_);
  if (!loginFlow_) return corelib::Fail(corelib::Err(kNoFlow));
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  mgr::Auth_FlowChallengeReq req;
  req.set_flow_token(loginFlow_->flowToken);
  req.set_mfa_method(mfaMethod);
  auto res = callManager(*call, &ManagerStub::AuthFlowGetChallenge, req);
  if (!res.has_value()) return corelib::Fail(res.error());
  // CodeResult is filled by position: result, code, next. A swapped pair could still compile, so
  // keep this in step with the struct.
  return CodeResult{res->result(), res->code(), res->next()};
}

corelib::Result<mgr::Auth_FlowResult> Server::LoginMfaVerify(mgr::Auth_MfaMethod mfaMethod, const std::string& code) {
  // The lambda sets the extent of the lock: mu_ is released when it returns, before afterSignIn
  // runs on the outcome.
  auto outcome = [&]() -> corelib::Result<mgr::Auth_FlowResult> {
    std::lock_guard lock(mu_);
    if (!loginFlow_) return corelib::Fail(corelib::Err(kNoFlow));
    auto call = prepareUnaryClient();
    if (!call.has_value()) return corelib::Fail(call.error());
    // The challenge and the verify request must name the same flow, so both take this one copy of
    // the token.
    const std::string flowToken = loginFlow_->flowToken;
    // The manager wants to know a TOTP code is coming before it checks one.
    if (mfaMethod == mgr::Auth::MFA_METHOD_TOTP) {
      mgr::Auth_FlowChallengeReq challenge;
      challenge.set_flow_token(flowToken);
      challenge.set_mfa_method(mgr::Auth::MFA_METHOD_TOTP);
      // A refused challenge ends the attempt before the code is sent. loginFlow_ is untouched, so
      // the caller can try again.
      if (auto r = callManager(*call, &ManagerStub::AuthFlowGetChallenge, challenge); !r.has_value()) {
        return corelib::Fail(r.error());
      }
    }
    mgr::Auth_FlowMfaReq req;
    req.set_flow_token(flowToken);
    req.set_code(code);
    auto res = callManager(*call, &ManagerStub::AuthFlowMfaVerify, req);
    // Returning before handleFlowResult keeps the flow: after a mistyped code the user can send
    // another one without starting the sign-in again.
    if (!res.has_value()) return corelib::Fail(res.error());
    // Needs mu_, because the result decides whether loginFlow_ is kept, given a new token or
    // dropped, and whether a session starts.
    return handleFlowResult(*res);
  }();
  return afterSignIn(std::move(outcome));
}

// Starts the binding of a second factor inside the sign-in and hands back the manager's set-up
// data, such as a TOTP secret. loginFlow_ is not changed here, so LoginMfaSetupConfirm continues
// with the same token.
corelib::Result<mgr::Auth_FlowMfaSetupInitResult> Server::LoginMfaSetupInitiate(mgr::Auth_MfaMethod mfaMethod) {
  std::lock_guard lock(mu_);
  if (!loginFlow_) return corelib::Fail(corelib::Err(kNoFlow));
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  mgr::Auth_FlowMfaSetupInitReq req;
  req.set_flow_token(loginFlow_->flowToken);
  req.set_method(mfaMethod);
  return callManager(*call, &ManagerStub::AuthFlowMfaSetupInitiate, req);
}

// Second half of the set-up: the code proves that the new factor works, and the answer goes
// through handleFlowResult and afterSignIn just as in LoginMfaVerify. A refused code leaves the
// flow in place.
corelib::Result<mgr::Auth_FlowResult> Server::LoginMfaSetupConfirm(const std::string& code) {
  auto outcome = [&]() -> corelib::Result<mgr::Auth_FlowResult> {
    std::lock_guard lock(mu_);
    if (!loginFlow_) return corelib::Fail(corelib::Err(kNoFlow));
    auto call = prepareUnaryClient();
    if (!call.has_value()) return corelib::Fail(call.error());
    mgr::Auth_FlowMfaReq req;
    req.set_flow_token(loginFlow_->flowToken);
    req.set_code(code);
    auto res = callManager(*call, &ManagerStub::AuthFlowMfaSetupConfirm, req);
    if (!res.has_value()) return corelib::Fail(res.error());
    return handleFlowResult(*res);
  }();
  return afterSignIn(std::move(outcome));
}

// ---- Account calls bound to the session ----

template <typename Req>
corelib::Result<void> Server::sessionCall(UnaryMethod<Req, mgr::Empty> method, const Req& req) {
  std::lock_guard lock(mu_);
  // Tested before the call is prepared, so a signed-out caller reads "not logged in yet" even when
  // the manager link is down as well.
  if (!authInfo_) return corelib::Fail(corelib::Err(kNotLoggedIn));
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  auto r = callManager(*call, method, req);
  if (!r.has_value()) return corelib::Fail(r.error());
  return corelib::Ok();
}

// Switching off needs no look at the user record, so the plain session call will do; AuthEnableMfa
// has conditions to test first.
corelib::Result<void> Server::AuthDisableMfa() {
  mgr::User_UpdateMfaReq req;
  req.set_enabled(false);
  return sessionCall(&ManagerStub::UserUpdateMfa, req);
}

// The unbind calls send an empty message: the account is the one the session belongs to, and the
// manager method alone says what to unbind.
corelib::Result<void> Server::AuthUnbindTotp() { return sessionCall(&ManagerStub::AuthUnbindTotp, mgr::Empty()); }
corelib::Result<void> Server::AuthUnbindEmail() { return sessionCall(&ManagerStub::AuthUnbindEmail, mgr::Empty()); }
corelib::Result<void> Server::AuthUnbindPhone() { return sessionCall(&ManagerStub::AuthUnbindPhone, mgr::Empty()); }
corelib::Result<void> Server::AuthUnbindAppleId() {
  return sessionCall(&ManagerStub::AuthUnbindAppleId, mgr::Empty());
}
corelib::Result<void> Server::AuthUnbindWeChat() { return sessionCall(&ManagerStub::AuthUnbindWeChat, mgr::Empty()); }
corelib::Result<void> Server::AuthUnbindGoogleId() {
  return sessionCall(&ManagerStub::AuthUnbindGoogleId, mgr::Empty());
}

// Changes the name at the manager only. authInfo_->username keeps the old name until a user record
// is applied again.
corelib::Result<void> Server::UserRename(const std::string& newUsername) {
  mgr::User_RenameReq req;
  req.set_new_username(newUsername);
  return sessionCall(&ManagerStub::UserRename, req);
}

// Reads the user record and sends the update under one hold of mu_. sessionCall takes the lock
// itself, so the update is sent directly here.
corelib::Result<void> Server::AuthEnableMfa() {
  std::lock_guard lock(mu_);
  auto user = getUserInfo();
  if (!user.has_value()) return corelib::Fail(user.error());
  // Already on counts as success, and no update is sent.
  if (user->mfa_enabled()) return corelib::Ok();
  // A phone counts only with both halves: a record with number 5550100 and no country code gives
  // false.
  const bool phone = user->has_phone() && !user->phone().number().empty() && !user->phone().country_code().empty();
  // One usable factor is enough. With none, switching on is refused here, before the manager is
  // asked.
  if (!user->totp() && user->email().empty() && !phone) {
    return corelib::Fail(corelib::Err("no MFA methods available"));
  }
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  mgr::User_UpdateMfaReq req;
  req.set_enabled(true);
  auto r = callManager(*call, &ManagerStub::UserUpdateMfa, req);
  if (!r.has_value()) return corelib::Fail(r.error());
  return corelib::Ok();
}

// Runs the manager's password flow under one lock: init yields a flow token, verify proves the old
// password, complete sets the new one. The first failure ends the change.
corelib::Result<void> Server::UserUpdatePassword(const std::string& oldPassword, const std::string& newPassword) {
  std::lock_guard lock(mu_);
  if (!authInfo_) return corelib::Fail(corelib::Err(kNotLoggedIn));
  // One call deadline covers the whole change.
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  mgr::Auth_PasswordFlowInitReq init;
  init.set_username(authInfo_->username);
  auto flow = callManager(*call, &ManagerStub::AuthPasswordFlowInit, init);
  if (!flow.has_value()) return corelib::Fail(flow.error());
  // An empty old password means the account has none yet, as after a sign-in with Google, so the
  // flow goes from init straight to complete.
  if (!oldPassword.empty()) {
    mgr::Auth_PasswordFlowVerifyReq verify;
    verify.set_flow_token(flow->flow_token());
    verify.set_old_password(oldPassword);
    // A wrong old password stops here, so the new one is not sent.
    if (auto r = callManager(*call, &ManagerStub::AuthPasswordFlowVerify, verify); !r.has_value()) {
      return corelib::Fail(r.error());
    }
  }
  mgr::Auth_PasswordFlowCompleteReq complete;
  complete.set_flow_token(flow->flow_token());
  complete.set_new_password(newPassword);
  auto r = callManager(*call, &ManagerStub::AuthPasswordFlowComplete, complete);
  if (!r.has_value()) return corelib::Fail(r.error());
  return corelib::Ok();
}

// ---- Account calls bound to a token ----

corelib::Result<std::string> Server::bindAccessToken(const std::string& given) const {
  KELM_ASSERT_HELD(mu_);
  // A token given by the caller wins over the session's, which lets the binding calls work while
  // signed out. It comes from outside, so it is first tested as a metadata value.
  if (!given.empty()) {
    if (auto bad = BadMetadataValue("the access token", given)) return corelib::Fail(*bad);
    return given;
  }
  // A session whose token is empty is treated like no session.
  if (authInfo_ && !authInfo_->accessToken.empty()) return authInfo_->accessToken;
  return corelib::Fail(corelib::Err(kNotLoggedIn));
}

// Fetches the secret and QR picture for an authenticator app. Nothing is bound yet; AuthBindTotp
// does that with a code computed from the secret.
corelib::Result<Server::TotpQrCode> Server::AuthGenerateTotpQrCode(const std::string& accessToken) {
  std::lock_guard lock(mu_);
  auto token = bindAccessToken(accessToken);
  if (!token.has_value()) return corelib::Fail(token.error());
  auto call = prepareUnaryClientWithGivenAccessToken(*token);
  if (!call.has_value()) return corelib::Fail(call.error());
  auto res = callManager(*call, &ManagerStub::AuthGenerateTotpQrCode, mgr::Empty());
  if (!res.has_value()) return corelib::Fail(res.error());
  // Filled by position, with the issuer before the secret. Both are strings, so the compiler would
  // not notice a swap.
  return TotpQrCode{res->qr_png(), res->auth_uri(), res->issuer(), res->secret(), res->display_name()};
}

corelib::Result<void> Server::AuthBindTotp(const std::string& code, const std::string& accessToken) {
  std::lock_guard lock(mu_);
  auto token = bindAccessToken(accessToken);
  if (!token.has_value()) return corelib::Fail(token.error());
  // The token is passed on explicitly, so the call does not depend on authInfo_.
  auto call = prepareUnaryClientWithGivenAccessToken(*token);
  if (!call.has_value()) return corelib::Fail(call.error());
  mgr::Auth_BindTotp req;
  req.set_code(code);
  auto r = callManager(*call, &ManagerStub::AuthBindTotp, req);
  if (!r.has_value()) return corelib::Fail(r.error());
  return corelib::Ok();
}

// The code is the one sent to this address beforehand by SendVerificationCode. An empty
// accessToken selects the session's token.
corelib::Result<void> Server::AuthBindEmail(const std::string& email, const std::string& code,
                                            const std::string& accessToken) {
  std::lock_guard lock(mu_);
  auto token = bindAccessToken(accessToken);
  if (!token.has_value()) return corelib::Fail(token.error());
  auto call = prepareUnaryClientWithGivenAccessToken(*token);
  if (!call.has_value()) return corelib::Fail(call.error());
  mgr::Auth_BindEmail req;
  req.set_email(email);
  req.set_code(code);
  auto r = callManager(*call, &ManagerStub::AuthBindEmail, req);
  if (!r.has_value()) return corelib::Fail(r.error());
  return corelib::Ok();
}

// As AuthBindEmail, with the phone split in country code and number; the code must have been
// requested for the same pair.
corelib::Result<void> Server::AuthBindPhone(const std::string& countryCode, const std::string& phoneNumber,
                                            const std::string& code, const std::string& accessToken) {
  std::lock_guard lock(mu_);
  auto token = bindAccessToken(accessToken);
  if (!token.has_value()) return corelib::Fail(token.error());
  auto call = prepareUnaryClientWithGivenAccessToken(*token);
  if (!call.has_value()) return corelib::Fail(call.error());
  mgr::Auth_BindPhone req;
  req.mutable_phone()->set_country_code(countryCode);
  req.mutable_phone()->set_number(phoneNumber);
  req.mutable_phone()->set_send_only_when_exists(false);
  req.set_code(code);
  auto r = callManager(*call, &ManagerStub::AuthBindPhone, req);
  if (!r.has_value()) return corelib::Fail(r.error());
  return corelib::Ok();
}

}  // namespace client::daemon::server
