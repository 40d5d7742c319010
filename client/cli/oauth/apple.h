// The Apple sign-in provider; it has only the browser flow.
#pragma once

#include <string>

#include "client/cli/oauth/oauth.h"
#include "client/cli/oauth/oauth_config.h"

namespace client::cli::oauth {

class AppleOAuth {
 public:
  AppleOAuth(Config config, CallbackMode mode) : config_(std::move(config)), mode_(mode) {}
  // The identity token Apple issued; headless mode is refused.
  corelib::Result<std::string> Authenticate(const Context& ctx, AuthMode mode) const;

 private:
  corelib::Result<std::string> authenticateWithBrowser(const Context& ctx) const;

  Config config_;
  CallbackMode mode_;
};

// Validates the setting first: "invalid Apple OAuth config: ...".
corelib::Result<AppleOAuth> NewAppleOAuth(Config config, CallbackMode mode);

}  // namespace client::cli::oauth
