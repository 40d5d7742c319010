/*
 * Runs a Google sign-in and returns the ID token. The factory checks the settings once;
 * Authenticate then settles the mode and hands the stored config to a browser or device code flow
 * built for that one call. The object itself does not change between calls, and a flow's error
 * comes back as text behind a prefix naming the flow.
 */
#include "client/cli/oauth/google.h"

#include "client/cli/oauth/browser_flow.h"
#include "client/cli/oauth/device_flow.h"

namespace client::cli::oauth {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

Result<GoogleOAuth> NewGoogleOAuth(Config config, CallbackMode mode) {
  if (auto v = config.Validate(); !v.has_value()) return Fail(corelib::Wrap(v.error(), "invalid Google OAuth config"));
  return GoogleOAuth(std::move(config), mode);
}

Result<std::string> GoogleOAuth::Authenticate(const Context& ctx, AuthMode mode) const {
  if (mode == AuthModeAuto) mode = DetectEnvironment();
  switch (mode) {
    case AuthModeGUI: return authenticateWithBrowser(ctx);
    case AuthModeHeadless: return authenticateWithDeviceCode(ctx);
    default: return Fail(corelib::Errorf("unsupported auth mode: {}", static_cast<int>(mode)));
  }
}

Result<std::string> GoogleOAuth::authenticateWithBrowser(const Context& ctx) const {
  auto token = NewBrowserFlow(config_, mode_).StartFlow(ctx);
  if (!token.has_value()) return Fail(corelib::Errorf("browser OAuth flow failed: {}", token.error().Message()));
  return token;
}

Result<std::string> GoogleOAuth::authenticateWithDeviceCode(const Context& ctx) const {
  // Validate does not check this URL, so a config without it can still serve the browser flow.
  if (config_.DeviceAuthURL.empty()) return Fail(Err("device authorization URL not configured for Google OAuth"));
  auto token = NewDeviceCodeFlow(config_).StartFlow(ctx);
  if (!token.has_value()) return Fail(corelib::Errorf("device code flow failed: {}", token.error().Message()));
  return token;
}

}  // namespace client::cli::oauth
