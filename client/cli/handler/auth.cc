/*
 * Turns the arguments of login, account and binding operations into request messages and sends
 * each as one blocking call to the CLI service. A method fills a fresh request and hands it, with
 * a pointer to the stub method, to call, which gives back the reply or an error, or to callEmpty
 * where the caller learns only success or failure. Nothing is remembered here between methods, so
 * what a later step needs, such as a code or an access token, comes in as an argument. Arguments
 * go out as given, empty ones included.
 */
#include "client/cli/handler/call.h"

namespace client::cli::handler {

// The temporary Empty lives until the end of this expression, which is long enough because call
// blocks until it has the reply or an error.
Result<User::Info> Handler::GetUserInfo() { return call(&stub::CLI::Stub::GetUserInfo, Empty()); }

Result<Login::Methods> Handler::SupportedLoginMethods() {
  return call(&stub::CLI::Stub::GetSupportedLoginMethods, Empty());
}

Result<VerificationCode::Res> Handler::SendPhoneVerificationCode(const std::string& countryCode,
                                                                 const std::string& phoneNumber) {
  // The phone and email senders share this request type and RPC. The email field stays at its
  // default here, so the filled fields are the only sign of which method was used.
  VerificationCode::Req req;
  req.set_phone_country_code(countryCode);
  req.set_phone_number(phoneNumber);
  // If the service is unavailable and a reconnect succeeds, call sends the same request again, so
  // one invocation can go out twice.
  return call(&stub::CLI::Stub::SendVerificationCode, req);
}

Result<VerificationCode::Res> Handler::SendEmailVerificationCode(const std::string& email) {
  VerificationCode::Req req;
  req.set_email(email);
  return call(&stub::CLI::Stub::SendVerificationCode, req);
}

// The three password logins end in the same RPC and differ only in the identity they fill in:
// username, phone or email, one kind per request.
Result<Login::Res> Handler::LoginUsernamePassword(const std::string& username, const std::string& password) {
  Login::PasswordReq req;
  req.set_username(username);
  req.set_password(password);
  return call(&stub::CLI::Stub::LoginWithPassword, req);
}

Result<Login::Res> Handler::LoginPhonePassword(const std::string& countryCode, const std::string& phoneNumber,
                                               const std::string& password) {
  Login::PasswordReq req;
  req.set_phone_country_code(countryCode);
  req.set_phone_number(phoneNumber);
  req.set_password(password);
  return call(&stub::CLI::Stub::LoginWithPassword, req);
}

Result<Login::Res> Handler::LoginEmailPassword(const std::string& email, const std::string& password) {
  Login::PasswordReq req;
  req.set_email(email);
  req.set_password(password);
  return call(&stub::CLI::Stub::LoginWithPassword, req);
}

Result<Login::Res> Handler::LoginPhoneVerificationCode(const std::string& countryCode, const std::string& phoneNumber,
                                                       const std::string& code) {
  // The code takes the place of the password, with a request type and RPC of its own.
  Login::VerificationCodeReq req;
  req.set_phone_country_code(countryCode);
  req.set_phone_number(phoneNumber);
  req.set_verification_code(code);
  return call(&stub::CLI::Stub::LoginWithVerificationCode, req);
}

Result<Login::Res> Handler::LoginEmailVerificationCode(const std::string& email, const std::string& code) {
  Login::VerificationCodeReq req;
  req.set_email(email);
  req.set_verification_code(code);
  return call(&stub::CLI::Stub::LoginWithVerificationCode, req);
}

// Apple and Google logins send the same message type, so only the method pointer tells the
// providers apart; the compiler would accept either one.
Result<Login::Res> Handler::LoginWithApple(const std::string& idToken) {
  Login::IdToken req;
  req.set_id_token(idToken);
  return call(&stub::CLI::Stub::LoginWithApple, req);
}

Result<Login::Res> Handler::LoginWithGoogle(const std::string& idToken) {
  Login::IdToken req;
  req.set_id_token(idToken);
  return call(&stub::CLI::Stub::LoginWithGoogle, req);
}

Result<void> Handler::Logout() { return callEmpty(&stub::CLI::Stub::Logout, Empty()); }

// The chosen method is not kept for the next step: LoginMfaVerify takes it again together with the
// code.
Result<VerificationCode::Res> Handler::LoginMfaSendChallenge(Login::MfaMethod method) {
  Login::MfaSendChallengeReq req;
  req.set_method(method);
  return call(&stub::CLI::Stub::LoginMfaSendChallenge, req);
}

Result<Login::Res> Handler::LoginMfaVerify(Login::MfaMethod method, const std::string& code) {
  Login::MfaReq req;
  req.set_method(method);
  req.set_code(code);
  return call(&stub::CLI::Stub::LoginMfaVerify, req);
}

Result<Login::MfaSetupInit> Handler::LoginMfaSetupInitiate(Login::MfaMethod method) {
  Login::MfaSetupInitReq req;
  req.set_method(method);
  return call(&stub::CLI::Stub::LoginMfaSetupInitiate, req);
}

// Request and reply types are the same as for LoginMfaVerify, so the stub method alone separates
// confirming a setup from verifying a login.
Result<Login::Res> Handler::LoginMfaSetupConfirm(Login::MfaMethod method, const std::string& code) {
  Login::MfaReq req;
  req.set_method(method);
  req.set_code(code);
  return call(&stub::CLI::Stub::LoginMfaSetupConfirm, req);
}

Result<void> Handler::AuthEnableUserMfa() { return callEmpty(&stub::CLI::Stub::AuthEnableUserMfa, Empty()); }
Result<void> Handler::AuthDisableUserMfa() { return callEmpty(&stub::CLI::Stub::AuthDisableUserMfa, Empty()); }

Result<Login::TotpQrCode> Handler::AuthGenerateTotpQrCode(const std::string& accessToken) {
  Login::TOTPGenerate req;
  req.set_access_token(accessToken);
  return call(&stub::CLI::Stub::AuthGenerateTotpQrCode, req);
}

// The bind calls carry the access token in the request body, next to the code, while the unbind
// calls below send an empty message.
Result<void> Handler::AuthBindTotp(const std::string& code, const std::string& accessToken) {
  Login::Code req;
  req.set_code(code);
  req.set_access_token(accessToken);
  return callEmpty(&stub::CLI::Stub::AuthBindTotp, req);
}

Result<void> Handler::AuthBindEmail(const std::string& email, const std::string& code, const std::string& accessToken) {
  Login::BindEmail req;
  req.set_email(email);
  req.set_code(code);
  req.set_access_token(accessToken);
  return callEmpty(&stub::CLI::Stub::AuthBindEmail, req);
}

// All four parameters are strings, so a swapped pair at a call site still compiles; the order is
// country code, number, code, token.
Result<void> Handler::AuthBindPhone(const std::string& countryCode, const std::string& phoneNumber,
                                    const std::string& code, const std::string& accessToken) {
  Login::BindPhone req;
  // mutable_phone creates the nested message on first use and returns the same one on the next
  // line, so both fields land in one phone.
  req.mutable_phone()->set_country_code(countryCode);
  req.mutable_phone()->set_number(phoneNumber);
  req.set_code(code);
  req.set_access_token(accessToken);
  return callEmpty(&stub::CLI::Stub::AuthBindPhone, req);
}

Result<void> Handler::AuthUnbindTotp() { return callEmpty(&stub::CLI::Stub::AuthUnbindTotp, Empty()); }
Result<void> Handler::AuthUnbindEmail() { return callEmpty(&stub::CLI::Stub::AuthUnbindEmail, Empty()); }
Result<void> Handler::AuthUnbindPhone() { return callEmpty(&stub::CLI::Stub::AuthUnbindPhone, Empty()); }
Result<void> Handler::AuthUnbindAppleId() { return callEmpty(&stub::CLI::Stub::AuthUnbindAppleId, Empty()); }
Result<void> Handler::AuthUnbindWeChat() { return callEmpty(&stub::CLI::Stub::AuthUnbindWeChat, Empty()); }
Result<void> Handler::AuthUnbindGoogleId() { return callEmpty(&stub::CLI::Stub::AuthUnbindGoogleId, Empty()); }

Result<void> Handler::UserUpdatePassword(const std::string& oldPassword, const std::string& newPassword) {
  User::UpdatePassword req;
  req.set_old_password(oldPassword);
  req.set_new_password(newPassword);
  return callEmpty(&stub::CLI::Stub::UserUpdatePassword, req);
}

Result<void> Handler::UserRename(const std::string& newUsername) {
  User::RenameRequest req;
  req.set_new_username(newUsername);
  return callEmpty(&stub::CLI::Stub::UserRename, req);
}

}  // namespace client::cli::handler
