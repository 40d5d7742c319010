// Sign-in, second-factor and account handlers: each calls one operation of
// the daemon core and converts its result (convert_account.h). Secrets of
// the requests go to the core only.

#include "client/daemon/api/convert_account.h"
#include "client/daemon/api/reply.h"
#include "client/daemon/api/service.h"
#include "client/daemon/server/server.h"

namespace client::daemon::api {

grpc::Status Service::GetUserInfo(const Call& /*call*/, const cli::Empty* /*request*/, cli::User_Info* reply) {
  if (core_ == nullptr) return NotImplemented("GetUserInfo");
  return ReplyWith(core_->GetUserInfo(), reply, toProtoUserInfo);
}

grpc::Status Service::GetSupportedLoginMethods(const Call& /*call*/, const cli::Empty* /*request*/,
                                               cli::Login_Methods* reply) {
  if (core_ == nullptr) return NotImplemented("GetSupportedLoginMethods");
  return ReplyWith(core_->GetSupportedLoginMethods(), reply, toProtoLoginMethods);
}

grpc::Status Service::SendVerificationCode(const Call& /*call*/, const cli::VerificationCode_Req* request,
                                           cli::VerificationCode_Res* reply) {
  if (core_ == nullptr) return NotImplemented("SendVerificationCode");
  if (auto bad = TooLong({{"phone country code", request->phone_country_code(), kMaxContactBytes},
                          {"phone number", request->phone_number(), kMaxContactBytes},
                          {"e-mail address", request->email(), kMaxContactBytes}})) {
    return *bad;
  }
  return ReplyWith(core_->SendVerificationCode(request->phone_country_code(), request->phone_number(), request->email()),
                reply, toProtoCodeResult);
}

grpc::Status Service::LoginWithPassword(const Call& /*call*/, const cli::Login_PasswordReq* request,
                                        cli::Login_Res* reply) {
  if (core_ == nullptr) return NotImplemented("LoginWithPassword");
  if (auto bad = TooLong({{"user name", request->username(), kMaxNameBytes},
                          {"phone country code", request->phone_country_code(), kMaxContactBytes},
                          {"phone number", request->phone_number(), kMaxContactBytes},
                          {"e-mail address", request->email(), kMaxContactBytes},
                          {"password", request->password(), kMaxPasswordBytes}})) {
    return *bad;
  }
  return ReplyWith(core_->LoginWithPassword(request->username(), request->phone_country_code(), request->phone_number(),
                                         request->email(), request->password()),
                reply, toProtoLoginRes);
}

grpc::Status Service::LoginWithVerificationCode(const Call& /*call*/, const cli::Login_VerificationCodeReq* request,
                                                cli::Login_Res* reply) {
  if (core_ == nullptr) return NotImplemented("LoginWithVerificationCode");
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

grpc::Status Service::LoginWithApple(const Call& /*call*/, const cli::Login_IdToken* request, cli::Login_Res* reply) {
  if (core_ == nullptr) return NotImplemented("LoginWithApple");
  if (auto bad = TooLong({{"identity token", request->id_token(), kMaxTokenBytes}})) return *bad;
  return ReplyWith(core_->LoginWithApple(request->id_token()), reply, toProtoLoginRes);
}

grpc::Status Service::LoginWithGoogle(const Call& /*call*/, const cli::Login_IdToken* request, cli::Login_Res* reply) {
  if (core_ == nullptr) return NotImplemented("LoginWithGoogle");
  if (auto bad = TooLong({{"identity token", request->id_token(), kMaxTokenBytes}})) return *bad;
  return ReplyWith(core_->LoginWithGoogle(request->id_token()), reply, toProtoLoginRes);
}

grpc::Status Service::Logout(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("Logout");
  return ReplyDone(core_->Logout());
}

grpc::Status Service::LoginMfaSendChallenge(const Call& /*call*/, const cli::Login_MfaSendChallengeReq* request,
                                            cli::VerificationCode_Res* reply) {
  if (core_ == nullptr) return NotImplemented("LoginMfaSendChallenge");
  auto method = fromProtoMfaMethod(request->method());
  if (!method.has_value()) return StatusFromErr(method.error());
  return ReplyWith(core_->LoginMfaSendChallenge(*method), reply, toProtoCodeResult);
}

grpc::Status Service::LoginMfaVerify(const Call& /*call*/, const cli::Login_MfaReq* request, cli::Login_Res* reply) {
  if (core_ == nullptr) return NotImplemented("LoginMfaVerify");
  if (auto bad = TooLong({{"code", request->code(), kMaxCodeBytes}})) return *bad;
  auto method = fromProtoMfaMethod(request->method());
  if (!method.has_value()) return StatusFromErr(method.error());
  return ReplyWith(core_->LoginMfaVerify(*method, request->code()), reply, toProtoLoginRes);
}

grpc::Status Service::LoginMfaSetupInitiate(const Call& /*call*/, const cli::Login_MfaSetupInitReq* request,
                                            cli::Login_MfaSetupInit* reply) {
  if (core_ == nullptr) return NotImplemented("LoginMfaSetupInitiate");
  auto method = fromProtoMfaMethod(request->method());
  if (!method.has_value()) return StatusFromErr(method.error());
  return ReplyWith(core_->LoginMfaSetupInitiate(*method), reply, toProtoMfaSetupInit);
}

grpc::Status Service::LoginMfaSetupConfirm(const Call& /*call*/, const cli::Login_MfaReq* request,
                                           cli::Login_Res* reply) {
  if (core_ == nullptr) return NotImplemented("LoginMfaSetupConfirm");
  if (auto bad = TooLong({{"code", request->code(), kMaxCodeBytes}})) return *bad;
  return ReplyWith(core_->LoginMfaSetupConfirm(request->code()), reply, toProtoLoginRes);
}

grpc::Status Service::AuthEnableUserMfa(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthEnableUserMfa");
  return ReplyDone(core_->AuthEnableMfa());
}

grpc::Status Service::AuthDisableUserMfa(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthDisableUserMfa");
  return ReplyDone(core_->AuthDisableMfa());
}

grpc::Status Service::AuthGenerateTotpQrCode(const Call& /*call*/, const cli::Login_TOTPGenerate* request,
                                             cli::Login_TotpQrCode* reply) {
  if (core_ == nullptr) return NotImplemented("AuthGenerateTotpQrCode");
  if (auto bad = TooLong({{"access token", request->access_token(), kMaxTokenBytes}})) return *bad;
  return ReplyWith(core_->AuthGenerateTotpQrCode(request->access_token()), reply, toProtoTotpQrCode);
}

grpc::Status Service::AuthBindTotp(const Call& /*call*/, const cli::Login_Code* request, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthBindTotp");
  if (auto bad = TooLong({{"code", request->code(), kMaxCodeBytes},
                          {"access token", request->access_token(), kMaxTokenBytes}})) {
    return *bad;
  }
  return ReplyDone(core_->AuthBindTotp(request->code(), request->access_token()));
}

grpc::Status Service::AuthUnbindTotp(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthUnbindTotp");
  return ReplyDone(core_->AuthUnbindTotp());
}

grpc::Status Service::AuthBindEmail(const Call& /*call*/, const cli::Login_BindEmail* request, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthBindEmail");
  if (auto bad = TooLong({{"e-mail address", request->email(), kMaxContactBytes},
                          {"code", request->code(), kMaxCodeBytes},
                          {"access token", request->access_token(), kMaxTokenBytes}})) {
    return *bad;
  }
  return ReplyDone(core_->AuthBindEmail(request->email(), request->code(), request->access_token()));
}

grpc::Status Service::AuthUnbindEmail(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthUnbindEmail");
  return ReplyDone(core_->AuthUnbindEmail());
}

grpc::Status Service::AuthBindPhone(const Call& /*call*/, const cli::Login_BindPhone* request, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthBindPhone");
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

grpc::Status Service::AuthUnbindPhone(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthUnbindPhone");
  return ReplyDone(core_->AuthUnbindPhone());
}

grpc::Status Service::AuthUnbindAppleId(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthUnbindAppleId");
  return ReplyDone(core_->AuthUnbindAppleId());
}

grpc::Status Service::AuthUnbindWeChat(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthUnbindWeChat");
  return ReplyDone(core_->AuthUnbindWeChat());
}

grpc::Status Service::AuthUnbindGoogleId(const Call& /*call*/, const cli::Empty* /*request*/, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("AuthUnbindGoogleId");
  return ReplyDone(core_->AuthUnbindGoogleId());
}

grpc::Status Service::UserUpdatePassword(const Call& /*call*/, const cli::User_UpdatePassword* request,
                                         cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("UserUpdatePassword");
  if (auto bad = TooLong({{"old password", request->old_password(), kMaxPasswordBytes},
                          {"new password", request->new_password(), kMaxPasswordBytes}})) {
    return *bad;
  }
  return ReplyDone(core_->UserUpdatePassword(request->old_password(), request->new_password()));
}

grpc::Status Service::UserRename(const Call& /*call*/, const cli::User_RenameRequest* request, cli::Empty* /*reply*/) {
  if (core_ == nullptr) return NotImplemented("UserRename");
  if (auto bad = TooLong({{"user name", request->new_username(), kMaxNameBytes}})) return *bad;
  return ReplyDone(core_->UserRename(request->new_username()));
}

}  // namespace client::daemon::api
