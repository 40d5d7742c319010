// The OAuth client settings of the Google and Apple sign-ins, resolved for
// the manager the daemon is connected to.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/base/err.h"

namespace client::cli::oauth {

// One OAuth client setting; built by a loader and not changed afterwards.
struct Config {
  std::string ClientID;
  std::string ClientSecret;  // empty for Apple
  std::string RedirectURI;   // sent by the Apple browser flow only
  std::vector<std::string> Scopes;
  std::string AuthURL;
  std::string TokenURL;
  std::string DeviceAuthURL;  // empty for Apple

  corelib::Result<void> Validate() const;
};

// The host of Apple's authorization and token endpoints; a Config whose
// AuthURL contains it is Apple's, every other one Google's.
inline constexpr std::string_view kAppleSignInHost = "appleid.apple.com";
bool IsAppleConfig(const Config& c);

// The scopes as one "scope" parameter: space-separated, in order.
// The value of environment variable `name`, empty when it is unset.
std::string Env(const char* name);

std::string JoinScopes(const std::vector<std::string>& scopes);

// The clients built in for one manager host.
struct PredefinedConfig {
  std::string DesktopClientID;
  std::string DesktopClientSecret;
  std::string DeviceClientID;
  std::string DeviceClientSecret;
  std::string AppleClientID;
};

// Keyed by manager host; filled from the build settings, only read.
const std::map<std::string, PredefinedConfig>& predefinedConfigs();

// The client from the environment, the table entry of the manager or the
// built-in fallback, for the flow DetectEnvironment picks. Never fails.
corelib::Result<Config> LoadGoogleOAuthConfig(const std::string& managerAddr);
// Fails when neither KELM_APPLE_CLIENT_ID nor the table names a client.
corelib::Result<Config> LoadAppleOAuthConfig(const std::string& managerAddr);

}  // namespace client::cli::oauth
