// The OAuth 2.0 authorization-code flow with PKCE in the user's browser, the
// result arriving on a loopback callback server.
#pragma once

#include <optional>
#include <string>

#include "client/cli/oauth/http.h"
#include "client/cli/oauth/oauth.h"
#include "client/cli/oauth/oauth_config.h"

namespace client::cli::oauth {

struct PKCE {
  std::string verifier;   // 64 random characters
  std::string challenge;  // URL-safe Base64 of its SHA-256, unpadded
};
corelib::Result<PKCE> generatePKCE();
// n random bytes in URL-safe Base64 without padding, cut to n characters.
corelib::Result<std::string> generateRandomString(size_t n);
// The state Apple's redirect carries to the manager's web page: it names the
// loopback port the page passes the result on to.
corelib::Result<std::string> appleState(const std::string& nonce, int port);
// The nonce "n" of an Apple state as it comes back, whatever the relay made
// of its encoding (padding dropped or kept, percent-escaped, either Base64
// alphabet, the JSON written anew); nullopt when it does not decode.
std::optional<std::string> appleStateNonce(const std::string& state);

// The "access_token" ... "scope" reply of a token endpoint.
struct TokenResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string IDToken;
  std::string Scope;
};

class BrowserFlow {
 public:
  // The loopback server is the only callback there is: the mode is taken
  // for callers and not kept.
  BrowserFlow(Config config, CallbackMode mode);

  // The ID token. Ends with the context (timeout), on Enter (cancel), on an
  // error redirect or a state that differs from the one sent.
  corelib::Result<std::string> StartFlow(const Context& ctx);

  std::string buildAuthorizationURL(const std::string& redirectURI, const std::string& state,
                                    const std::string& challenge) const;
  corelib::Result<std::string> exchangeCodeForToken(const std::string& code, const std::string& verifier,
                                                    const std::string& redirectURI) const;

 private:
  Config config_;
  HttpClient client_;
};

inline BrowserFlow NewBrowserFlow(Config config, CallbackMode mode) { return BrowserFlow(std::move(config), mode); }

}  // namespace client::cli::oauth
