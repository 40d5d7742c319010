// Sign-in, second-factor and account handlers: each calls one operation of
// the daemon core and converts its result (convert_account.h). Secrets of
// the requests go to the core only.

#include "client/daemon/api/convert_account.h"
#include "client/daemon/api/reply.h"
#include "client/daemon/api/service.h"
#include "client/daemon/server/server.h"

namespace client::daemon::api {

// An empty request has no text to bound, so the core's result goes straight to ReplyWith, which
// gets the reply to fill and the converter for it.
Status CoreService::GetUserInfo(const Call& /*call*/, const cli::Empty* /*request*/, cli::User_Info* reply) {
  return ReplyWith(core_->GetUserInfo(), reply, toProtoUserInfo);
}

Status CoreService::GetSupportedLoginMethods(const Call& /*call*/, const cli::Empty* /*request*/,
                                               cli::Login_Methods* reply) {
  return ReplyWith(core_->GetSupportedLoginMethods(), reply, toProtoLoginMethods);
}

// The limits come before the core call, so a request with an overlong field returns here and no
// code is asked for. Phone and e-mail are passed on together; choosing between them is left to the
// core.
Status CoreService::SendVerificationCode(const Call& /*call*/, const cli::VerificationCode_Req* request,
                                           cli::VerificationCode_Res* reply) {
  if (auto bad = TooLong({{"phone country code", request->phone_country_code(), kMaxContactBytes},
                          {"phone number", request->phone_number(), kMaxContactBytes},
                          {"e-mail address", request->email(), kMaxContactBytes}})) {
    return *bad;
  }
  return ReplyWith(core_->SendVerificationCode(request->phone_country_code(), request->phone_number(), request->email()),
                reply, toProtoCodeResult);
}

Status CoreService::LoginWithPassword(const Call& /*call*/, const cli::Login_PasswordReq* request,
                                        cli::Login_Res* reply) {
  // Each text that the core call below takes has an entry here with its own limit. A field added
  // to that call needs an entry too, or it would reach the core unbounded.
  if (auto bad = TooLong({{"user name", request->username(), kMaxNameBytes},
                          {"phone country code", request->phone_country_code(), kMaxContactBytes},
                          {"phone number", request->phone_number(), kMaxContactBytes},
                          {"e-mail address", request->email(), kMaxContactBytes},
                          {"password", request->password(), kMaxPasswordBytes}})) {
    return *bad;
  }
  // All five arguments are texts, so two swapped ones would still compile; keep the order user
  // name, country code, number, e-mail, password. A sign-in by user name leaves the middle three
  // empty, as in LoginWithPassword("alice", "", "", "", "alice-pw").
  return ReplyWith(core_->LoginWithPassword(request->username(), request->phone_country_code(), request->phone_number(),
                                         request->email(), request->password()),
                reply, toProtoLoginRes);
}

// Works like LoginWithPassword but takes no user name: the account is given by phone or e-mail
// alone. The code has the limit kMaxCodeBytes, the same as the second-factor codes below.
Status CoreService::LoginWithVerificationCode(const Call& /*call*/, const cli::Login_VerificationCodeReq* request,
                                                cli::Login_Res* reply) {
  if (auto bad = TooLong({{"phone country code", request->phone_country_code(), kMaxContactBytes},
                          {"phone number", request->phone_number(), kMaxContactBytes},
                          {"e-mail address", request->email(), kMaxContactBytes},
                          {"verification code", request->verification_code(), kMaxCodeBytes}})) {
    return *bad;
  }
  return ReplyWith(core_->LoginWithVerificationCode(request->phone_country_code(), request->phone_number(),
                                                 request->email(), request->verification_code()),
                reply, toProtoLoginRes);
}

// Apple and Google sign-in share one request message, which holds the token but not its issuer.
// Only the choice of handler tells the core which provider the token is from.
Status CoreService::LoginWithApple(const Call& /*call*/, const cli::Login_IdToken* request, cli::Login_Res* reply) {
  if (auto bad = TooLong({{"identity token", request->id_token(), kMaxTokenBytes}})) return *bad;
  return ReplyWith(core_->LoginWithApple(request->id_token()), reply, toProtoLoginRes);
}

// Must go on calling the Google operation of the core: the request looks the same as the one for
// Apple, so nothing here would notice a mix-up.
Status CoreService::LoginWithGoogle(const Call& /*call*/, const cli::Login_IdToken* request, cli::Login_Res* reply) {
  if (auto bad = TooLong({{"identity token", request->id_token(), kMaxTokenBytes}})) return *bad;
  return ReplyWith(core_->LoginWithGoogle(request->id_token()), reply, toProtoLoginRes);
}

// There is nothing to convert, so ReplyDone turns the core's outcome into the status alone and the
// empty reply stays untouched. The other handlers with an empty reply do the same.
Status CoreService::Logout(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->Logout());
}

Status CoreService::LoginMfaSendChallenge(const Call& /*call*/, const cli::Login_MfaSendChallengeReq* request,
                                            cli::VerificationCode_Res* reply) {
  // The conversion can fail, so its result holds either a method or an error. The check has to
  // stay ahead of *method, which may be read only when there is a value; on an error the core is
  // not called.
  auto method = fromProtoMfaMethod(request->method());
  if (!method.has_value()) return StatusFromErr(method.error());
  return ReplyWith(core_->LoginMfaSendChallenge(*method), reply, toProtoCodeResult);
}

// The length is checked before the method, so a request that is wrong in both is answered with the
// length error. The reply is a full sign-in result, converted as for the password and token
// sign-ins.
Status CoreService::LoginMfaVerify(const Call& /*call*/, const cli::Login_MfaReq* request, cli::Login_Res* reply) {
  if (auto bad = TooLong({{"code", request->code(), kMaxCodeBytes}})) return *bad;
  auto method = fromProtoMfaMethod(request->method());
  if (!method.has_value()) return StatusFromErr(method.error());
  return ReplyWith(core_->LoginMfaVerify(*method, request->code()), reply, toProtoLoginRes);
}

// Starts a second-factor setup with the chosen method and returns the setup data. The method is
// the only input, so there is no text to bound; LoginMfaSetupConfirm then takes the code.
Status CoreService::LoginMfaSetupInitiate(const Call& /*call*/, const cli::Login_MfaSetupInitReq* request,
                                            cli::Login_MfaSetupInit* reply) {
  auto method = fromProtoMfaMethod(request->method());
  if (!method.has_value()) return StatusFromErr(method.error());
  return ReplyWith(core_->LoginMfaSetupInitiate(*method), reply, toProtoMfaSetupInit);
}

Status CoreService::LoginMfaSetupConfirm(const Call& /*call*/, const cli::Login_MfaReq* request,
                                           cli::Login_Res* reply) {
  if (auto bad = TooLong({{"code", request->code(), kMaxCodeBytes}})) return *bad;
  // The request type is the one LoginMfaVerify uses, but only its code is passed on. The method in
  // it is not read, so a value that LoginMfaVerify would refuse makes no difference here.
  return ReplyWith(core_->LoginMfaSetupConfirm(request->code()), reply, toProtoLoginRes);
}

// No account is named in the request, so the core has to know whom the change is for. The same
// holds for AuthDisableUserMfa and the unbind handlers below.
Status CoreService::AuthEnableUserMfa(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->AuthEnableMfa());
}

Status CoreService::AuthDisableUserMfa(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->AuthDisableMfa());
}

// Unlike the switches above, this request brings its own access token, which goes to the core as
// an argument. It has the same limit as the identity tokens of the sign-in handlers.
Status CoreService::AuthGenerateTotpQrCode(const Call& /*call*/, const cli::Login_TOTPGenerate* request,
                                             cli::Login_TotpQrCode* reply) {
  if (auto bad = TooLong({{"access token", request->access_token(), kMaxTokenBytes}})) return *bad;
  return ReplyWith(core_->AuthGenerateTotpQrCode(request->access_token()), reply, toProtoTotpQrCode);
}

Status CoreService::AuthBindTotp(const Call& /*call*/, const cli::Login_Code* request, cli::Empty* /*reply*/) {
  if (auto bad = TooLong({{"code", request->code(), kMaxCodeBytes},
                          {"access token", request->access_token(), kMaxTokenBytes}})) {
    return *bad;
  }
  // Code and token are both texts, so the compiler would not catch a swap: the code comes first.
  // The e-mail and phone bindings also end with code, then token.
  return ReplyDone(core_->AuthBindTotp(request->code(), request->access_token()));
}

Status CoreService::AuthUnbindTotp(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->AuthUnbindTotp());
}

// Binding needs the address, a code and an access token, while AuthUnbindEmail below sends
// nothing.
Status CoreService::AuthBindEmail(const Call& /*call*/, const cli::Login_BindEmail* request, cli::Empty* /*reply*/) {
  if (auto bad = TooLong({{"e-mail address", request->email(), kMaxContactBytes},
                          {"code", request->code(), kMaxCodeBytes},
                          {"access token", request->access_token(), kMaxTokenBytes}})) {
    return *bad;
  }
  return ReplyDone(core_->AuthBindEmail(request->email(), request->code(), request->access_token()));
}

Status CoreService::AuthUnbindEmail(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->AuthUnbindEmail());
}

Status CoreService::AuthBindPhone(const Call& /*call*/, const cli::Login_BindPhone* request, cli::Empty* /*reply*/) {
  // The phone is a nested message. Its protobuf accessor gives a default instance when the field
  // is unset, not a null pointer, so both parts can be read and bounded without a presence check.
  if (auto bad = TooLong({{"phone country code", request->phone().country_code(), kMaxContactBytes},
                          {"phone number", request->phone().number(), kMaxContactBytes},
                          {"code", request->code(), kMaxCodeBytes},
                          {"access token", request->access_token(), kMaxTokenBytes}})) {
    return *bad;
  }
  // An absent phone reads as empty country code and number.
  return ReplyDone(core_->AuthBindPhone(request->phone().country_code(), request->phone().number(), request->code(),
                                   request->access_token()));
}

Status CoreService::AuthUnbindPhone(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->AuthUnbindPhone());
}

// Apple, WeChat and Google identities can only be unbound through the handlers here; there is no
// bind counterpart beside them as there is for TOTP, e-mail and phone.
Status CoreService::AuthUnbindAppleId(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->AuthUnbindAppleId());
}

Status CoreService::AuthUnbindWeChat(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->AuthUnbindWeChat());
}

Status CoreService::AuthUnbindGoogleId(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  return ReplyDone(core_->AuthUnbindGoogleId());
}

Status CoreService::UserUpdatePassword(const Call& /*call*/, const cli::User_UpdatePassword* request,
                                         cli::Empty* /*reply*/) {
  // The limit is the one LoginWithPassword applies, so a new password accepted here also fits
  // through the sign-in. If one limit changes, the other must follow.
  if (auto bad = TooLong({{"old password", request->old_password(), kMaxPasswordBytes},
                          {"new password", request->new_password(), kMaxPasswordBytes}})) {
    return *bad;
  }
  // The old password goes first. Nothing here compares the two or checks the old one; that is left
  // to the core.
  return ReplyDone(core_->UserUpdatePassword(request->old_password(), request->new_password()));
}

Status CoreService::UserRename(const Call& /*call*/, const cli::User_RenameRequest* request, cli::Empty* /*reply*/) {
  // Same limit as the user name in LoginWithPassword: a longer name let through here could not be
  // used to sign in afterwards.
  if (auto bad = TooLong({{"user name", request->new_username(), kMaxNameBytes}})) return *bad;
  return ReplyDone(core_->UserRename(request->new_username()));
}

}  // namespace client::daemon::api
