/*
 * Turns a sign-in request into an identity token in three steps: load the client settings for the
 * manager, build the provider from them, and let it authenticate. A failure ends the sign-in at
 * that step, with the step named before the underlying message. Google and Apple follow the same
 * path and differ only in loader and provider.
 */
#include "client/cli/oauth/sign_in.h"

#include "client/cli/oauth/apple.h"
#include "client/cli/oauth/google.h"
#include "client/cli/oauth/oauth_config.h"

namespace client::cli::oauth {
namespace {

using corelib::Fail;
using corelib::Result;

// Keeps the earlier of the two deadlines: one 60 seconds away stays, one 900 seconds away is
// brought forward to 600.
void LimitDeadline(Context& ctx) {
  auto limit = ctx.clock->Now() + kSignInTimeout;
  if (limit < ctx.deadline) ctx.deadline = limit;
}

}  // namespace

Result<std::string> GoogleSignIn(AuthMode mode, const std::string& managerAddr, Context ctx) {
  auto config = LoadGoogleOAuthConfig(managerAddr);
  if (!config.has_value()) {
    return Fail(corelib::Errorf("failed to load Google OAuth configuration: {}", config.error().Message()));
  }
  auto provider = NewGoogleOAuth(*config, CallbackModeLoopback);
  if (!provider.has_value()) {
    return Fail(corelib::Errorf("failed to create Google OAuth manager: {}", provider.error().Message()));
  }
  // `ctx` was taken by value, so the caller's own deadline does not change.
  LimitDeadline(ctx);
  auto token = provider->Authenticate(ctx, mode);
  if (!token.has_value()) return Fail(corelib::Errorf("failed to authenticate with Google: {}", token.error().Message()));
  return token;
}

Result<std::string> AppleSignIn(AuthMode mode, const std::string& managerAddr, Context ctx) {
  auto config = LoadAppleOAuthConfig(managerAddr);
  if (!config.has_value()) {
    return Fail(corelib::Errorf("failed to load Apple OAuth configuration: {}", config.error().Message()));
  }
  auto provider = NewAppleOAuth(*config, CallbackModeLoopback);
  if (!provider.has_value()) {
    return Fail(corelib::Errorf("failed to create Apple OAuth manager: {}", provider.error().Message()));
  }
  LimitDeadline(ctx);
  auto token = provider->Authenticate(ctx, mode);
  if (!token.has_value()) return Fail(corelib::Errorf("failed to authenticate with Apple: {}", token.error().Message()));
  return token;
}

}  // namespace client::cli::oauth
