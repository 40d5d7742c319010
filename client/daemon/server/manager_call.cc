// The one wrapper every manager call goes through, and the preparation of
// calls: deadline, "authorization" metadata, the mapping of the manager's
// failures to the shared error values, one token refresh with one retry.
#include <string_view>

#include "client/daemon/server/server.h"
#include "client/daemon/config/config.h"
#include "client/utils/errors.h"
#include "common/grpc_error.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"

namespace client::daemon::server {

using corelib::log::R;

namespace {

constexpr std::string_view kCodeMfaNeeded = "shared.auth.mfa.needed";
constexpr std::string_view kCodeTokenExpired = "shared.auth.access_token_expired";
constexpr std::string_view kCodeTokenInvalid = "shared.auth.access_token_invalid";

bool IsTokenCode(const std::string& code) { return code == kCodeTokenExpired || code == kCodeTokenInvalid; }

}  // namespace

std::optional<corelib::Err> StatusToErr(const corelib::rpc::Status& status) {
  if (status.ok()) return std::nullopt;
  std::vector<corelib::Err> causes;
  switch (status.tls_failure()) {
    case corelib::rpc::TlsFailure::kNone: break;
    case corelib::rpc::TlsFailure::kNotTls: causes.push_back(ErrManagerNotTls); break;
    case corelib::rpc::TlsFailure::kHandshake: causes.push_back(ErrManagerTlsRefused); break;
  }
  return corelib::Err(status.error_message(), std::move(causes)).WithCode(static_cast<int>(status.error_code()));
}

std::optional<corelib::Err> BadMetadataValue(std::string_view what, std::string_view value) {
  if (value.size() > kMaxMetadataTokenBytes) {
    return corelib::Errorf("{} is not a valid header value: {} bytes, at most {}", what, value.size(),
                           kMaxMetadataTokenBytes);
  }
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x21 || c > 0x7e) {
      return corelib::Errorf("{} is not a valid header value: byte {} is 0x{:02x}, not visible ASCII", what, i, c);
    }
  }
  return std::nullopt;
}

std::unique_ptr<corelib::rpc::ClientContext> Server::newCallContext(const ManagerCall& call) {
  auto ctx = std::make_unique<corelib::rpc::ClientContext>();
  if (call.deadline.has_value()) ctx->set_deadline(*call.deadline);
  if (call.accessToken.has_value()) ctx->AddMetadata("authorization", *call.accessToken);
  return ctx;
}

Server::CompiledError Server::compileError(const corelib::Err& err) {
  std::optional<int> code = corelib::StatusCode(err);
  if (!code.has_value()) return {};
  if (*code == kUnavailable) return {true, ""};
  auto rec = common::DecodeGRPCError(err);
  return {false, rec ? rec->Code : ""};
}

corelib::Result<ManagerCall> Server::prepareUnaryClientWithGivenAccessToken(const std::string& accessToken) {
  if (managerAddr_.empty() || !managerConn_ || !managerClient_) {
    return corelib::Fail(corelib::Err("manager is not connected"));
  }
  ManagerCall call;
  call.client = managerClient_;
  call.accessToken = accessToken;
  call.deadline = std::chrono::system_clock::now() + client::daemon::config::GetGrpcTimeout();
  call.callerHoldsMu = true;
  // Under a control call the manager call ends with it: a caller that went,
  // or the daemon's stop, does not wait out the deadline with mu_ held.
  call.stop = CallScope::Stop();
  return call;
}

corelib::Result<ManagerCall> Server::prepareUnaryClient() {
  return prepareUnaryClientWithGivenAccessToken(authInfo_ ? authInfo_->accessToken : "");
}

corelib::Result<ManagerCall> Server::prepareUnaryClientCtx(std::stop_token parent) {
  // Taken here: a caller holding it would wait for itself.
  KELM_ASSERT_NOT_HELD(mu_);
  corelib::Result<ManagerCall> call;
  {
    std::lock_guard lock(mu_);
    call = prepareUnaryClient();
  }
  if (call.has_value()) {
    call->callerHoldsMu = false;
    // A control call that is cancelled ends its manager call with it.
    call->stop = StopOrCallStop(std::move(parent));
  }
  return call;
}

corelib::Result<ManagerCall> Server::prepareStreamClient() {
  auto call = prepareUnaryClient();
  if (call.has_value()) call->deadline.reset();
  return call;
}

bool Server::refreshCtxToken() {
  auto call = prepareUnaryClient();
  if (!call.has_value()) return false;
  mgr::Auth_Tokens req;
  if (authInfo_) {
    req.set_access_token(authInfo_->accessToken);
    req.set_refresh_token(authInfo_->refreshToken);
  }
  auto res = callManager(*call, &ManagerStub::AuthRefreshToken, req);
  if (!res.has_value()) {
    // A refresh that its control call's stop cut off says nothing about the
    // tokens: the session stays for the next call.
    if (call->stop.stop_requested()) return false;
    authInfo_.reset();
    return false;
  }
  if (!authInfo_) return false;
  // Tokens that could never be sent are a failed refresh, never stored.
  for (auto [what, text] : {std::pair{"the access token from the manager", &res->access_token()},
                            std::pair{"the refresh token from the manager", &res->refresh_token()}}) {
    if (auto bad = BadMetadataValue(what, *text)) {
      R.Warnf("token refresh refused: {}", *bad);
      authInfo_.reset();
      return false;
    }
  }
  authInfo_->accessToken = res->access_token();
  authInfo_->refreshToken = res->refresh_token();
  saveManagerHistory();
  return true;
}

bool Server::refreshForRetry(const ManagerCall& call, std::optional<std::string>& token) {
  std::unique_lock<Mutex> lock;
  if (!call.callerHoldsMu) {
    lock = LockOrStop(mu_, call.stop);
    if (!lock.owns_lock()) return false;
  }
  KELM_ASSERT_HELD(mu_);
  token.reset();
  const bool refreshed = refreshCtxToken() && authInfo_;
  if (refreshed) token = authInfo_->accessToken;
  // A refused refresh has dropped the session (the refresh's own call holds
  // mu_ and must not end the tunnel itself: this thread may be a monitor's).
  if (!authInfo_) sessionLostLocked(call);
  // Cut off by the stop: the call is over, and the session stays as it was.
  if (!refreshed && (call.stop.stop_requested() || CallScope::Stop().stop_requested())) return false;
  return true;
}

void Server::sessionLostLocked(const ManagerCall& call) {
  KELM_ASSERT_HELD(mu_);
  if (authInfo_ || !tunnelUpLocked()) return;
  if (call.callerHoldsMu) {
    endTunnelForLostSessionLocked(client::utils::ErrTokenExpired.Message());
    return;
  }
  tasks_.Spawn([this](std::stop_token st) {
    auto lock = LockOrStop(mu_, st);
    if (!lock.owns_lock()) return;
    // A sign-in may have come first.
    if (!authInfo_) endTunnelForLostSessionLocked(client::utils::ErrTokenExpired.Message());
  });
}

bool Server::dropSessionForExpiredToken(const ManagerCall& call, bool endTunnel) {
  std::unique_lock<Mutex> lock;
  if (!call.callerHoldsMu) {
    lock = LockOrStop(mu_, call.stop);
    if (!lock.owns_lock()) return false;
  }
  KELM_ASSERT_HELD(mu_);
  authInfo_.reset();
  saveManagerHistory();
  if (endTunnel) sessionLostLocked(call);
  return true;
}

corelib::Result<void> Server::afterReachedError(
    const ManagerCall& call, corelib::Err err, CompiledError ce, bool mayRefresh,
    const std::function<std::optional<corelib::Err>(const std::optional<std::string>&)>& retry) {
  auto mfaNeeded = [this] {
    startDisconnectAndLogout();
    R.Info("mfa is needed, logged out");
    return corelib::Fail(client::utils::ErrMfaNeeded);
  };
  if (ce.code == kCodeMfaNeeded) return mfaNeeded();
  if (mayRefresh && IsTokenCode(ce.code)) {
    std::optional<std::string> token;
    // Stopped before it got mu_: the call is over, the session untouched.
    if (!refreshForRetry(call, token)) return corelib::Fail(err);
    if (token.has_value()) {
      std::optional<corelib::Err> again = retry(*token);
      if (!again.has_value()) return corelib::Ok();
      err = std::move(*again);
      ce = compileError(err);
      if (ce.unavailable) return corelib::Fail(client::utils::ErrNetworkUnreachable);
      if (ce.code == kCodeMfaNeeded) return mfaNeeded();
    }
  }
  if (IsTokenCode(ce.code)) {
    // The refresh itself (no mayRefresh) leaves the tunnel to the call that
    // asked for it, which knows whether its thread may stop the monitors.
    if (!dropSessionForExpiredToken(call, mayRefresh)) return corelib::Fail(err);
    return corelib::Fail(client::utils::ErrTokenExpired);
  }
  return corelib::Fail(err);
}

corelib::Result<void> Server::invokeUnary(const ManagerCall& call, CallKind kind, const UnaryAttempt& attempt) {
  auto run = [&](const std::optional<std::string>& token) -> std::optional<corelib::Err> {
    // The last guard: every path that stores a token checks it first.
    if (token.has_value()) {
      if (auto bad = BadMetadataValue("the access token", *token)) return bad;
    }
    ManagerCall c = call;
    c.accessToken = token;
    auto ctx = newCallContext(c);
    std::optional<std::stop_callback<std::function<void()>>> cancel;
    if (call.stop.stop_possible()) cancel.emplace(call.stop, [&ctx] { ctx->TryCancel(); });
    return StatusToErr(attempt(*ctx, token));
  };

  std::optional<corelib::Err> err = run(call.accessToken);
  if (!err.has_value()) return corelib::Ok();
  // The connect logic chooses between TLS and plaintext by these; a refused
  // handshake reaches the user as itself, not as an unreachable manager.
  // Without the transport's UNAVAILABLE: past the daemon that code would
  // read as a daemon that is not there.
  if (kind == CallKind::Ping && (corelib::Is(*err, ErrManagerNotTls) || corelib::Is(*err, ErrManagerTlsRefused))) {
    const corelib::Err& why = corelib::Is(*err, ErrManagerNotTls) ? ErrManagerNotTls : ErrManagerTlsRefused;
    return corelib::Fail(corelib::Err(err->Message(), {why}));
  }
  CompiledError ce = compileError(*err);
  if (ce.unavailable) {
    R.Warnf("error connecting to manager: {}", corelib::LogText(err->Message()));
    return corelib::Fail(client::utils::ErrNetworkUnreachable);
  }
  if (kind == CallKind::Ping) return corelib::Fail(*err);
  // A sign-out the manager refuses still ends the local session.
  if (kind == CallKind::AuthLogout) return corelib::Ok();
  return afterReachedError(call, *err, ce, kind != CallKind::AuthRefreshToken, run);
}

corelib::Result<void> Server::invokeStream(const ManagerCall& call, const StreamAttempt& attempt) {
  auto run = [&](const std::optional<std::string>& token) -> std::optional<corelib::Err> {
    if (token.has_value()) {
      if (auto bad = BadMetadataValue("the access token", *token)) return bad;
    }
    ManagerCall c = call;
    c.accessToken = token;
    std::shared_ptr<corelib::rpc::ClientContext> ctx = newCallContext(c);
    // The stop only cancels the opening here; once handed out the stream is
    // ended through its own Cancel. The attempt may free the context before
    // the callback goes (a refused open drops its stream), so the callback
    // holds it only while it cancels.
    std::optional<std::stop_callback<std::function<void()>>> cancel;
    if (call.stop.stop_possible()) {
      cancel.emplace(call.stop, [weak = std::weak_ptr<corelib::rpc::ClientContext>(ctx)] {
        if (auto live = weak.lock()) live->TryCancel();
      });
    }
    return StatusToErr(attempt(std::move(ctx), token));
  };

  std::optional<corelib::Err> err = run(call.accessToken);
  if (!err.has_value()) return corelib::Ok();
  CompiledError ce = compileError(*err);
  if (ce.unavailable) return corelib::Fail(client::utils::ErrNetworkUnreachable);
  return afterReachedError(call, *err, ce, true, run);
}

}  // namespace client::daemon::server
