/*
 * Validates the settings, then signs in by running the browser flow and returning the token it
 * yields. A headless session is refused before a flow is built, and failures come back as results
 * with added context.
 */
#include "client/cli/oauth/apple.h"

#include "client/cli/oauth/browser_flow.h"

namespace client::cli::oauth {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

Result<AppleOAuth> NewAppleOAuth(Config config, CallbackMode mode) {
  if (auto v = config.Validate(); !v.has_value()) return Fail(corelib::Wrap(v.error(), "invalid Apple OAuth config"));
  return AppleOAuth(std::move(config), mode);
}

Result<std::string> AppleOAuth::Authenticate(const Context& ctx, AuthMode mode) const {
  // Settled first, so that a detected headless environment meets the same refusal as a requested
  // one.
  if (mode == AuthModeAuto) mode = DetectEnvironment();
  if (mode == AuthModeHeadless) {
    return Fail(Err(
        "'Sign In with Apple' requires a browser, please use GUI mode or try alternative login methods (email, "
        "phone, password)"));
  }
  return authenticateWithBrowser(ctx);
}

Result<std::string> AppleOAuth::authenticateWithBrowser(const Context& ctx) const {
  auto token = NewBrowserFlow(config_, mode_).StartFlow(ctx);
  if (!token.has_value()) return Fail(corelib::Errorf("browser OAuth flow failed: {}", token.error().Message()));
  return token;
}

}  // namespace client::cli::oauth
