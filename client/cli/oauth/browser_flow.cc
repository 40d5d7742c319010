/*
 * Runs an OAuth authorization-code sign-in with PKCE through the browser and returns the ID token.
 * StartFlow starts the loopback callback server first, since its port goes into the redirect
 * address or Apple's state, then opens the page and waits on slots shared with the server and the
 * key watcher. The returned state is checked before the token or code that came with it is used.
 * If the callback brought an ID token, that is the result; otherwise the code is exchanged with
 * the same verifier and redirect address that began the flow.
 */
#include "client/cli/oauth/browser_flow.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "client/cli/oauth/browser.h"
#include "corelib/base/base64.h"
#include "client/cli/oauth/callback_server.h"

namespace client::cli::oauth {
namespace {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

constexpr auto kBrowserClientTimeout = std::chrono::seconds(600);

// %XX escapes undone; a '+' stays, as it may be a Base64 character.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow: in "a%2B" the escape starts at 1 and 1 + 2 is below the size 4, so
    // it decodes to '+', while "a%2" is refused. The digit test also keeps std::stoi from
    // throwing.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace

// Undoes appleState: unescape, Base64, JSON, then the string under "n". A step that fails gives
// nothing, which never equals a nonce in StartFlow's comparison.
std::optional<std::string> appleStateNonce(const std::string& state) {
  auto unescaped = PercentDecode(state);
  if (!unescaped) return std::nullopt;
  auto text = corelib::Base64Decode(*unescaped);
  if (!text) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto n = j.find("n");
  if (n == j.end() || !n->is_string()) return std::nullopt;
  return n->get<std::string>();
}

Result<std::string> generateRandomString(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Fail(Err("the secure random source failed"));
  }
  std::string text = corelib::Base64Encode(bytes, true, false);
  // Base64 text is never shorter than its input, so the cut has enough to take: 64 bytes give at
  // least 86 characters, of which 64 are kept, each carrying 6 random bits.
  return text.substr(0, n);
}

Result<PKCE> generatePKCE() {
  auto verifier = generateRandomString(64);
  if (!verifier.has_value()) return Fail(verifier.error());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's text, not the bytes behind it, because the text is what the
  // token request sends and the provider hashes again.
  SHA256(reinterpret_cast<const unsigned char*>(verifier->data()), verifier->size(), digest);
  const std::string_view hashed(reinterpret_cast<const char*>(digest), sizeof digest);
  return PKCE{*verifier, corelib::Base64Encode(hashed, true, false)};
}

Result<std::string> appleState(const std::string& nonce, int port) {
  // Keys in this order, written compactly: the manager's page reads it.
  nlohmann::ordered_json j;
  j["n"] = nonce;
  j["p"] = "linux";
  j["port"] = port;
  j["s"] = "kelm";
  std::string text;
  // dump throws on text that is not valid UTF-8.
  try {
    text = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Err(e.what()));
  }
  return corelib::Base64Encode(text, true, true);
}

BrowserFlow::BrowserFlow(Config config, CallbackMode /*mode*/)
    : config_(std::move(config)), client_(kBrowserClientTimeout) {}

std::string BrowserFlow::buildAuthorizationURL(const std::string& redirectURI, const std::string& state,
                                               const std::string& challenge) const {
  bool apple = IsAppleConfig(config_);
  Values v{
      {"access_type", {"offline"}},
      {"client_id", {config_.ClientID}},
      {"code_challenge", {challenge}},
      {"code_challenge_method", {"S256"}},
      {"prompt", {"consent"}},
      {"redirect_uri", {redirectURI}},
      {"response_type", {apple ? "code id_token" : "code"}},
      {"scope", {JoinScopes(config_.Scopes)}},
      {"state", {state}},
  };
  // Apple's answer arrives as a form post instead of in the query, and the whole state text
  // doubles as the nonce parameter, not only the random part inside it.
  if (apple) {
    v["nonce"] = {state};
    v["response_mode"] = {"form_post"};
  }
  return config_.AuthURL + "?" + EncodeForm(v);
}

Result<std::string> BrowserFlow::exchangeCodeForToken(const std::string& code, const std::string& verifier,
                                                      const std::string& redirectURI) const {
  Values form{
      {"client_id", {config_.ClientID}},
      {"client_secret", {config_.ClientSecret}},
      {"code", {code}},
      {"code_verifier", {verifier}},
      {"grant_type", {"authorization_code"}},
      {"redirect_uri", {redirectURI}},
  };
  // Bound by the client's own time-out only, not by the caller's context.
  auto res = client_.PostForm(config_.TokenURL, form);
  if (!res.has_value()) {
    // The two marked errors keep their cause; every other failure is told as a network error
    // without detail.
    const Err& e = res.error();
    if (corelib::Is(e, ErrBuildRequest)) return Fail(corelib::Wrap(e, "failed to create token request"));
    if (corelib::Is(e, ErrReadBody)) return Fail(corelib::Wrap(e, "failed to read token response"));
    return Fail(Err("failed to exchange code for token: network error"));
  }
  if (res->status == 200) {
    TokenResponse t;
    auto read = ReadJsonObject(res->body, {{"access_token", &t.AccessToken},
                                           {"token_type", &t.TokenType},
                                           {"expires_in", &t.ExpiresIn},
                                           {"refresh_token", &t.RefreshToken},
                                           {"id_token", &t.IDToken},
                                           {"scope", &t.Scope}});
    if (!read.has_value()) return Fail(corelib::Wrap(read.error(), "failed to parse token response"));
    // A 200 answer without an ID token is a failure here, since the caller gets nothing but that
    // token.
    if (t.IDToken.empty()) return Fail(Err("no ID token in response"));
    return t.IDToken;
  }
  // The provider's own error text is not passed on.
  std::string error, description, uri;
  // Only whether the body can be read this way matters: it picks one of the two messages, and the
  // texts themselves are dropped.
  auto read = ReadJsonObject(res->body, {{"error", &error}, {"error_description", &description}, {"error_uri", &uri}});
  if (read.has_value()) return Fail(Err("token exchange failed: authentication error"));
  return Fail(Err("token exchange failed: server error"));
}

Result<std::string> BrowserFlow::StartFlow(const Context& ctx) {
  std::ostream& out = *ctx.out;
  auto pkce = generatePKCE();
  if (!pkce.has_value()) return Fail(corelib::Wrap(pkce.error(), "failed to generate PKCE"));

  // Declared before the server and the watcher, which use it until they end.
  CallbackSlots slots;
  auto server = CallbackServer::Start(slots);
  if (!server.has_value()) return Fail(corelib::Wrap(server.error(), "failed to start callback server"));
  int port = (*server)->Port();

  bool apple = IsAppleConfig(config_);
  std::string state, nonce;
  if (apple) {
    auto n = generateRandomString(32);
    if (!n.has_value()) return Fail(corelib::Wrap(n.error(), "failed to generate nonce"));
    nonce = *n;
    auto s = appleState(nonce, port);
    if (!s.has_value()) return Fail(corelib::Wrap(s.error(), "failed to marshal state"));
    state = *s;
  } else {
    auto s = generateRandomString(32);
    if (!s.has_value()) return Fail(corelib::Wrap(s.error(), "failed to generate state"));
    state = *s;
  }

  // Apple is sent to the configured address, so the port reaches the page through the state;
  // others are sent straight to the loopback server.
  std::string redirectURI = apple ? config_.RedirectURI : "http://127.0.0.1:" + std::to_string(port) + "/callback";
  std::string authURL = buildAuthorizationURL(redirectURI, state, pkce->challenge);

  out << "\nOpening browser for authentication...\n" << std::flush;
  // A failure is not fatal: the address is printed either way and the callback server has already
  // started, so the user can open the page by hand.
  bool opened = openBrowser(authURL).has_value();
  out << "If the browser doesn't open automatically, please visit:\n" << authURL << "\n\n";
  if (!opened) {
    out << "Browser failed to open automatically.\n"
        << "Please manually copy and paste the URL above into your browser.\n\n";
  }
  out << "Waiting for authorization...\n"
      << "Press any key to cancel and return to login menu\n\n"
      << std::flush;

  // Stopped and joined when this returns, so later input reaches the next prompt.
  std::jthread watcher;
  if (ctx.input) {
    watcher = std::jthread([&ctx, &slots](std::stop_token st) {
      ctx.input(st);
      // When the flow returns, the watcher is asked to stop and input may end without a key; the
      // test keeps that from counting as a cancel.
      if (!st.stop_requested()) slots.Cancel();
    });
  }

  CallbackOutcome outcome = slots.Wait(ctx);
  if (auto* e = std::get_if<Err>(&outcome)) return Fail(corelib::Wrap(*e, "authorization failed"));
  if (std::holds_alternative<CallbackCancelled>(outcome)) return Fail(Err("authorization cancelled by user"));
  if (std::holds_alternative<CallbackTimeout>(outcome)) return Fail(Err("authorization timeout"));
  // The error, cancel and time-out outcomes have returned by now; a new alternative in
  // CallbackOutcome needs its own branch above, or std::get throws.
  const CallbackCode& got = std::get<CallbackCode>(outcome);

  // Apple's state comes back through the manager's page, which may encode it
  // anew: its nonce is what must match, or any page could post a foreign
  // identity to the loopback port and finish a sign-in started here.
  bool matches = apple ? appleStateNonce(got.state) == nonce : got.state == state;
  if (!matches) return Fail(Err("state mismatch: possible CSRF attack"));
  if (!got.id_token.empty()) return got.id_token;
  return exchangeCodeForToken(got.code, pkce->verifier, redirectURI);
}

}  // namespace client::cli::oauth
