// The Google sign-in provider: browser flow with a display, device code
// flow without one.
#pragma once

#include <string>

#include "client/cli/oauth/oauth.h"
#include "client/cli/oauth/oauth_config.h"

namespace client::cli::oauth {

class GoogleOAuth {
 public:
  GoogleOAuth(Config config, CallbackMode mode) : config_(std::move(config)), mode_(mode) {}
  // The identity token the provider issued.
  corelib::Result<std::string> Authenticate(const Context& ctx, AuthMode mode) const;

 private:
  corelib::Result<std::string> authenticateWithBrowser(const Context& ctx) const;
  corelib::Result<std::string> authenticateWithDeviceCode(const Context& ctx) const;

  Config config_;
  CallbackMode mode_;
};

// Validates the setting first: "invalid Google OAuth config: ...".
corelib::Result<GoogleOAuth> NewGoogleOAuth(Config config, CallbackMode mode);

}  // namespace client::cli::oauth
