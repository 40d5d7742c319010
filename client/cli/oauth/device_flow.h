// The OAuth 2.0 device authorization grant for Google on a machine without a
// display: a user code to enter elsewhere, then polling for the token.
#pragma once

#include <cstdint>
#include <string>

#include "client/cli/oauth/http.h"
#include "client/cli/oauth/oauth.h"
#include "client/cli/oauth/oauth_config.h"

namespace client::cli::oauth {

struct DeviceCodeResponse {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURL;
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds; 5 when the reply gives none
};

struct DeviceTokenResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string IDToken;
  std::string Scope;
  std::string Error;
  std::string ErrorDescription;
};

class DeviceCodeFlow {
 public:
  explicit DeviceCodeFlow(Config config);

  // The ID token, once the user has agreed on another device.
  corelib::Result<std::string> StartFlow(const Context& ctx);

  corelib::Result<DeviceCodeResponse> requestDeviceCode(const Context& ctx) const;
  void displayInstructions(std::ostream& out, const DeviceCodeResponse& r) const;
  corelib::Result<std::string> pollForToken(const Context& ctx, const DeviceCodeResponse& r) const;
  corelib::Result<DeviceTokenResponse> pollTokenEndpoint(const Context& ctx, const std::string& deviceCode) const;

 private:
  Config config_;
  HttpClient client_;
};

inline DeviceCodeFlow NewDeviceCodeFlow(Config config) { return DeviceCodeFlow(std::move(config)); }

}  // namespace client::cli::oauth
