// Sign-in, second-factor and account handlers: each calls one operation of
// the daemon core and converts its result (convert_account.h). Secrets of
// the requests go to the core only.

#include "client/daemon/api/convert_account.h"
#include "client/daemon/api/reply.h"
#include "client/daemon/api/service.h"
#include "client/daemon/server/server.h"

namespace client::daemon::api {

grpc::ServerUnaryReactor* Service::GetUserInfo(grpc::CallbackServerContext* context, const cli::Empty* request,
                                               cli::User_Info* reply) {
  return Unary("GetUserInfo", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::User_Info* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("GetUserInfo");
    return ReplyWith(core_->GetUserInfo(), reply, toProtoUserInfo);
  });
}

grpc::ServerUnaryReactor* Service::GetSupportedLoginMethods(grpc::CallbackServerContext* context,
                                                            const cli::Empty* request, cli::Login_Methods* reply) {
  return Unary("GetSupportedLoginMethods", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Login_Methods* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("GetSupportedLoginMethods");
    return ReplyWith(core_->GetSupportedLoginMethods(), reply, toProtoLoginMethods);
  });
}

grpc::ServerUnaryReactor* Service::SendVerificationCode(grpc::CallbackServerContext* context,
                                                        const cli::VerificationCode_Req* request, cli::VerificationCode_Res* reply) {
  return Unary("SendVerificationCode", context, request, reply,
               [this](const Call&, const cli::VerificationCode_Req* request, cli::VerificationCode_Res* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("SendVerificationCode");
    if (auto bad = TooLong({{"phone country code", request->phone_country_code(), kMaxContactBytes},
                            {"phone number", request->phone_number(), kMaxContactBytes},
                            {"e-mail address", request->email(), kMaxContactBytes}})) {
      return *bad;
    }
    return ReplyWith(core_->SendVerificationCode(request->phone_country_code(), request->phone_number(), request->email()),
                  reply, toProtoCodeResult);
  });
}

grpc::ServerUnaryReactor* Service::LoginWithPassword(grpc::CallbackServerContext* context,
                                                     const cli::Login_PasswordReq* request, cli::Login_Res* reply) {
  return Unary("LoginWithPassword", context, request, reply,
               [this](const Call&, const cli::Login_PasswordReq* request, cli::Login_Res* reply) -> grpc::Status {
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
  });
}

grpc::ServerUnaryReactor* Service::LoginWithVerificationCode(grpc::CallbackServerContext* context,
                                                             const cli::Login_VerificationCodeReq* request, cli::Login_Res* reply) {
  return Unary("LoginWithVerificationCode", context, request, reply,
               [this](const Call&, const cli::Login_VerificationCodeReq* request, cli::Login_Res* reply) -> grpc::Status {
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
  });
}

grpc::ServerUnaryReactor* Service::LoginWithApple(grpc::CallbackServerContext* context,
                                                  const cli::Login_IdToken* request, cli::Login_Res* reply) {
  return Unary("LoginWithApple", context, request, reply,
               [this](const Call&, const cli::Login_IdToken* request, cli::Login_Res* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("LoginWithApple");
    if (auto bad = TooLong({{"identity token", request->id_token(), kMaxTokenBytes}})) return *bad;
    return ReplyWith(core_->LoginWithApple(request->id_token()), reply, toProtoLoginRes);
  });
}

grpc::ServerUnaryReactor* Service::LoginWithGoogle(grpc::CallbackServerContext* context,
                                                   const cli::Login_IdToken* request, cli::Login_Res* reply) {
  return Unary("LoginWithGoogle", context, request, reply,
               [this](const Call&, const cli::Login_IdToken* request, cli::Login_Res* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("LoginWithGoogle");
    if (auto bad = TooLong({{"identity token", request->id_token(), kMaxTokenBytes}})) return *bad;
    return ReplyWith(core_->LoginWithGoogle(request->id_token()), reply, toProtoLoginRes);
  });
}

grpc::ServerUnaryReactor* Service::Logout(grpc::CallbackServerContext* context, const cli::Empty* request,
                                          cli::Empty* reply) {
  return Unary("Logout", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("Logout");
    return ReplyDone(core_->Logout());
  });
}

grpc::ServerUnaryReactor* Service::LoginMfaSendChallenge(grpc::CallbackServerContext* context,
                                                         const cli::Login_MfaSendChallengeReq* request, cli::VerificationCode_Res* reply) {
  return Unary("LoginMfaSendChallenge", context, request, reply,
               [this](const Call&, const cli::Login_MfaSendChallengeReq* request, cli::VerificationCode_Res* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("LoginMfaSendChallenge");
    auto method = fromProtoMfaMethod(request->method());
    if (!method.has_value()) return StatusFromErr(method.error());
    return ReplyWith(core_->LoginMfaSendChallenge(*method), reply, toProtoCodeResult);
  });
}

grpc::ServerUnaryReactor* Service::LoginMfaVerify(grpc::CallbackServerContext* context,
                                                  const cli::Login_MfaReq* request, cli::Login_Res* reply) {
  return Unary("LoginMfaVerify", context, request, reply,
               [this](const Call&, const cli::Login_MfaReq* request, cli::Login_Res* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("LoginMfaVerify");
    if (auto bad = TooLong({{"code", request->code(), kMaxCodeBytes}})) return *bad;
    auto method = fromProtoMfaMethod(request->method());
    if (!method.has_value()) return StatusFromErr(method.error());
    return ReplyWith(core_->LoginMfaVerify(*method, request->code()), reply, toProtoLoginRes);
  });
}

grpc::ServerUnaryReactor* Service::LoginMfaSetupInitiate(grpc::CallbackServerContext* context,
                                                         const cli::Login_MfaSetupInitReq* request, cli::Login_MfaSetupInit* reply) {
  return Unary("LoginMfaSetupInitiate", context, request, reply,
               [this](const Call&, const cli::Login_MfaSetupInitReq* request, cli::Login_MfaSetupInit* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("LoginMfaSetupInitiate");
    auto method = fromProtoMfaMethod(request->method());
    if (!method.has_value()) return StatusFromErr(method.error());
    return ReplyWith(core_->LoginMfaSetupInitiate(*method), reply, toProtoMfaSetupInit);
  });
}

grpc::ServerUnaryReactor* Service::LoginMfaSetupConfirm(grpc::CallbackServerContext* context,
                                                        const cli::Login_MfaReq* request, cli::Login_Res* reply) {
  return Unary("LoginMfaSetupConfirm", context, request, reply,
               [this](const Call&, const cli::Login_MfaReq* request, cli::Login_Res* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("LoginMfaSetupConfirm");
    if (auto bad = TooLong({{"code", request->code(), kMaxCodeBytes}})) return *bad;
    return ReplyWith(core_->LoginMfaSetupConfirm(request->code()), reply, toProtoLoginRes);
  });
}

grpc::ServerUnaryReactor* Service::AuthEnableUserMfa(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                     cli::Empty* reply) {
  return Unary("AuthEnableUserMfa", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthEnableUserMfa");
    return ReplyDone(core_->AuthEnableMfa());
  });
}

grpc::ServerUnaryReactor* Service::AuthDisableUserMfa(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                      cli::Empty* reply) {
  return Unary("AuthDisableUserMfa", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthDisableUserMfa");
    return ReplyDone(core_->AuthDisableMfa());
  });
}

grpc::ServerUnaryReactor* Service::AuthGenerateTotpQrCode(grpc::CallbackServerContext* context,
                                                          const cli::Login_TOTPGenerate* request, cli::Login_TotpQrCode* reply) {
  return Unary("AuthGenerateTotpQrCode", context, request, reply,
               [this](const Call&, const cli::Login_TOTPGenerate* request, cli::Login_TotpQrCode* reply) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthGenerateTotpQrCode");
    if (auto bad = TooLong({{"access token", request->access_token(), kMaxTokenBytes}})) return *bad;
    return ReplyWith(core_->AuthGenerateTotpQrCode(request->access_token()), reply, toProtoTotpQrCode);
  });
}

grpc::ServerUnaryReactor* Service::AuthBindTotp(grpc::CallbackServerContext* context, const cli::Login_Code* request,
                                                cli::Empty* reply) {
  return Unary("AuthBindTotp", context, request, reply,
               [this](const Call&, const cli::Login_Code* request, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthBindTotp");
    if (auto bad = TooLong({{"code", request->code(), kMaxCodeBytes},
                            {"access token", request->access_token(), kMaxTokenBytes}})) {
      return *bad;
    }
    return ReplyDone(core_->AuthBindTotp(request->code(), request->access_token()));
  });
}

grpc::ServerUnaryReactor* Service::AuthUnbindTotp(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                  cli::Empty* reply) {
  return Unary("AuthUnbindTotp", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthUnbindTotp");
    return ReplyDone(core_->AuthUnbindTotp());
  });
}

grpc::ServerUnaryReactor* Service::AuthBindEmail(grpc::CallbackServerContext* context,
                                                 const cli::Login_BindEmail* request, cli::Empty* reply) {
  return Unary("AuthBindEmail", context, request, reply,
               [this](const Call&, const cli::Login_BindEmail* request, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthBindEmail");
    if (auto bad = TooLong({{"e-mail address", request->email(), kMaxContactBytes},
                            {"code", request->code(), kMaxCodeBytes},
                            {"access token", request->access_token(), kMaxTokenBytes}})) {
      return *bad;
    }
    return ReplyDone(core_->AuthBindEmail(request->email(), request->code(), request->access_token()));
  });
}

grpc::ServerUnaryReactor* Service::AuthUnbindEmail(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                   cli::Empty* reply) {
  return Unary("AuthUnbindEmail", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthUnbindEmail");
    return ReplyDone(core_->AuthUnbindEmail());
  });
}

grpc::ServerUnaryReactor* Service::AuthBindPhone(grpc::CallbackServerContext* context,
                                                 const cli::Login_BindPhone* request, cli::Empty* reply) {
  return Unary("AuthBindPhone", context, request, reply,
               [this](const Call&, const cli::Login_BindPhone* request, cli::Empty*) -> grpc::Status {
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
  });
}

grpc::ServerUnaryReactor* Service::AuthUnbindPhone(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                   cli::Empty* reply) {
  return Unary("AuthUnbindPhone", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthUnbindPhone");
    return ReplyDone(core_->AuthUnbindPhone());
  });
}

grpc::ServerUnaryReactor* Service::AuthUnbindAppleId(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                     cli::Empty* reply) {
  return Unary("AuthUnbindAppleId", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthUnbindAppleId");
    return ReplyDone(core_->AuthUnbindAppleId());
  });
}

grpc::ServerUnaryReactor* Service::AuthUnbindWeChat(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                    cli::Empty* reply) {
  return Unary("AuthUnbindWeChat", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthUnbindWeChat");
    return ReplyDone(core_->AuthUnbindWeChat());
  });
}

grpc::ServerUnaryReactor* Service::AuthUnbindGoogleId(grpc::CallbackServerContext* context, const cli::Empty* request,
                                                      cli::Empty* reply) {
  return Unary("AuthUnbindGoogleId", context, request, reply,
               [this](const Call&, const cli::Empty*, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("AuthUnbindGoogleId");
    return ReplyDone(core_->AuthUnbindGoogleId());
  });
}

grpc::ServerUnaryReactor* Service::UserUpdatePassword(grpc::CallbackServerContext* context,
                                                      const cli::User_UpdatePassword* request, cli::Empty* reply) {
  return Unary("UserUpdatePassword", context, request, reply,
               [this](const Call&, const cli::User_UpdatePassword* request, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("UserUpdatePassword");
    if (auto bad = TooLong({{"old password", request->old_password(), kMaxPasswordBytes},
                            {"new password", request->new_password(), kMaxPasswordBytes}})) {
      return *bad;
    }
    return ReplyDone(core_->UserUpdatePassword(request->old_password(), request->new_password()));
  });
}

grpc::ServerUnaryReactor* Service::UserRename(grpc::CallbackServerContext* context,
                                              const cli::User_RenameRequest* request, cli::Empty* reply) {
  return Unary("UserRename", context, request, reply,
               [this](const Call&, const cli::User_RenameRequest* request, cli::Empty*) -> grpc::Status {
    if (core_ == nullptr) return NotImplemented("UserRename");
    if (auto bad = TooLong({{"user name", request->new_username(), kMaxNameBytes}})) return *bad;
    return ReplyDone(core_->UserRename(request->new_username()));
  });
}

}  // namespace client::daemon::api
