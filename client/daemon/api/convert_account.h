// Conversions between the daemon core's sign-in and account records and the
// control interface's messages. Pure functions: no core, no call.
#pragma once

#include <optional>

#include "client/daemon/server/server.h"
#include "client/proto/cli.pb.h"
#include "corelib/base/err.h"

namespace client::daemon::api {

namespace mgr = ::manager::v25::client;

// A flow result without its tokens: states 1 to 3 and methods 1 to 3 pass,
// anything else (the manager's challenge and verify states included) reads
// as unspecified. The access, refresh and flow tokens stay in the daemon.
cli::Login_Res toProtoLoginRes(const mgr::Auth_FlowResult& res);

// The second-factor method of a request; 0 and unknown numbers fail with
// "unknown MFA method".
corelib::Result<mgr::Auth_MfaMethod> fromProtoMfaMethod(cli::Login_MfaMethod method);

// The offered sign-in methods as flags; all false without a record.
cli::Login_Methods toProtoLoginMethods(const std::optional<mgr::GlobalConfig_LoginMethods>& methods);

// The user record. wechat, apple, google and subscription are always
// present (empty when the manager sent none); access only when the manager
// sent one.
cli::User_Info toProtoUserInfo(const mgr::User_Info& info);

cli::VerificationCode_Res toProtoCodeResult(const server::Server::CodeResult& res);
cli::Login_MfaSetupInit toProtoMfaSetupInit(const mgr::Auth_FlowMfaSetupInitResult& res);
cli::Login_TotpQrCode toProtoTotpQrCode(const server::Server::TotpQrCode& qr);

}  // namespace client::daemon::api
