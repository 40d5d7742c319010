// Sign-in, second-factor and account handlers.

#include "client/daemon/api/service.h"

namespace client::daemon::api {

grpc::Status Service::GetUserInfo(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                  cli::User_Info* /*reply*/) {
  return NotImplemented("GetUserInfo");
}

grpc::Status Service::GetSupportedLoginMethods(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                               cli::Login_Methods* /*reply*/) {
  return NotImplemented("GetSupportedLoginMethods");
}

grpc::Status Service::SendVerificationCode(grpc::ServerContext* /*context*/, const cli::VerificationCode_Req* /*request*/,
                                           cli::VerificationCode_Res* /*reply*/) {
  return NotImplemented("SendVerificationCode");
}

grpc::Status Service::LoginWithPassword(grpc::ServerContext* /*context*/, const cli::Login_PasswordReq* /*request*/,
                                        cli::Login_Res* /*reply*/) {
  return NotImplemented("LoginWithPassword");
}

grpc::Status Service::LoginWithVerificationCode(grpc::ServerContext* /*context*/, const cli::Login_VerificationCodeReq* /*request*/,
                                                cli::Login_Res* /*reply*/) {
  return NotImplemented("LoginWithVerificationCode");
}

grpc::Status Service::LoginWithApple(grpc::ServerContext* /*context*/, const cli::Login_IdToken* /*request*/,
                                     cli::Login_Res* /*reply*/) {
  return NotImplemented("LoginWithApple");
}

grpc::Status Service::LoginWithGoogle(grpc::ServerContext* /*context*/, const cli::Login_IdToken* /*request*/,
                                      cli::Login_Res* /*reply*/) {
  return NotImplemented("LoginWithGoogle");
}

grpc::Status Service::Logout(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                             cli::Empty* /*reply*/) {
  return NotImplemented("Logout");
}

grpc::Status Service::LoginMfaSendChallenge(grpc::ServerContext* /*context*/, const cli::Login_MfaSendChallengeReq* /*request*/,
                                            cli::VerificationCode_Res* /*reply*/) {
  return NotImplemented("LoginMfaSendChallenge");
}

grpc::Status Service::LoginMfaVerify(grpc::ServerContext* /*context*/, const cli::Login_MfaReq* /*request*/,
                                     cli::Login_Res* /*reply*/) {
  return NotImplemented("LoginMfaVerify");
}

grpc::Status Service::LoginMfaSetupInitiate(grpc::ServerContext* /*context*/, const cli::Login_MfaSetupInitReq* /*request*/,
                                            cli::Login_MfaSetupInit* /*reply*/) {
  return NotImplemented("LoginMfaSetupInitiate");
}

grpc::Status Service::LoginMfaSetupConfirm(grpc::ServerContext* /*context*/, const cli::Login_MfaReq* /*request*/,
                                           cli::Login_Res* /*reply*/) {
  return NotImplemented("LoginMfaSetupConfirm");
}

grpc::Status Service::AuthEnableUserMfa(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                        cli::Empty* /*reply*/) {
  return NotImplemented("AuthEnableUserMfa");
}

grpc::Status Service::AuthDisableUserMfa(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                         cli::Empty* /*reply*/) {
  return NotImplemented("AuthDisableUserMfa");
}

grpc::Status Service::AuthGenerateTotpQrCode(grpc::ServerContext* /*context*/, const cli::Login_TOTPGenerate* /*request*/,
                                             cli::Login_TotpQrCode* /*reply*/) {
  return NotImplemented("AuthGenerateTotpQrCode");
}

grpc::Status Service::AuthBindTotp(grpc::ServerContext* /*context*/, const cli::Login_Code* /*request*/,
                                   cli::Empty* /*reply*/) {
  return NotImplemented("AuthBindTotp");
}

grpc::Status Service::AuthUnbindTotp(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                     cli::Empty* /*reply*/) {
  return NotImplemented("AuthUnbindTotp");
}

grpc::Status Service::AuthBindEmail(grpc::ServerContext* /*context*/, const cli::Login_BindEmail* /*request*/,
                                    cli::Empty* /*reply*/) {
  return NotImplemented("AuthBindEmail");
}

grpc::Status Service::AuthUnbindEmail(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                      cli::Empty* /*reply*/) {
  return NotImplemented("AuthUnbindEmail");
}

grpc::Status Service::AuthBindPhone(grpc::ServerContext* /*context*/, const cli::Login_BindPhone* /*request*/,
                                    cli::Empty* /*reply*/) {
  return NotImplemented("AuthBindPhone");
}

grpc::Status Service::AuthUnbindPhone(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                      cli::Empty* /*reply*/) {
  return NotImplemented("AuthUnbindPhone");
}

grpc::Status Service::AuthUnbindAppleId(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                        cli::Empty* /*reply*/) {
  return NotImplemented("AuthUnbindAppleId");
}

grpc::Status Service::AuthUnbindWeChat(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                       cli::Empty* /*reply*/) {
  return NotImplemented("AuthUnbindWeChat");
}

grpc::Status Service::AuthUnbindGoogleId(grpc::ServerContext* /*context*/, const cli::Empty* /*request*/,
                                         cli::Empty* /*reply*/) {
  return NotImplemented("AuthUnbindGoogleId");
}

grpc::Status Service::UserUpdatePassword(grpc::ServerContext* /*context*/, const cli::User_UpdatePassword* /*request*/,
                                         cli::Empty* /*reply*/) {
  return NotImplemented("UserUpdatePassword");
}

grpc::Status Service::UserRename(grpc::ServerContext* /*context*/, const cli::User_RenameRequest* /*request*/,
                                 cli::Empty* /*reply*/) {
  return NotImplemented("UserRename");
}

}  // namespace client::daemon::api
