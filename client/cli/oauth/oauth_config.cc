/*
 * Builds the client settings for a Google or Apple sign-in, taking each credential from the first
 * source that has it: environment variables, then the built-in table looked up by manager address,
 * then, for Google, a fixed fallback. The loaders only assemble a Config; Validate is a separate
 * step for the caller, and it tells the provider by the authorization URL.
 */
#include "client/cli/oauth/oauth_config.h"

#include <cstdlib>

#include "client/cli/oauth/oauth.h"
#include "client/cli/oauth/oauth_settings.h"

namespace client::cli::oauth {
namespace {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

constexpr const char* kGoogleAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr const char* kGoogleTokenURL = "https://oauth2.googleapis.com/token";
constexpr const char* kGoogleDeviceAuthURL = "https://oauth2.googleapis.com/device/code";
constexpr const char* kAppleAuthURL = "https://appleid.apple.com/auth/authorize";
constexpr const char* kAppleTokenURL = "https://appleid.apple.com/auth/token";

// "example.com:443" gives "example.com"; without a colon, find returns npos and the whole string
// is kept.
std::string HostOf(const std::string& addr) { return addr.substr(0, addr.find(':')); }

// The whole address first, then its host.
const PredefinedConfig* Lookup(const std::string& managerAddr) {
  const auto& table = predefinedConfigs();
  auto it = table.find(managerAddr);
  if (it == table.end()) it = table.find(HostOf(managerAddr));
  // The table is a static that is never changed, so the pointer stays valid for the rest of the
  // program.
  return it == table.end() ? nullptr : &it->second;
}

// The order of the calls is the priority: a value once filled is not replaced by a later source.
void FillIfEmpty(std::string& value, const std::string& source) {
  if (value.empty()) value = source;
}

}  // namespace

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Result<void> Config::Validate() const {
  if (ClientID.empty()) return Fail(Err("client ID is required"));
  // LoadAppleOAuthConfig leaves the secret empty, so it is demanded of other configs only.
  if (!IsAppleConfig(*this) && ClientSecret.empty()) return Fail(Err("client secret is required"));
  if (Scopes.empty()) return Fail(Err("at least one scope is required"));
  if (AuthURL.empty()) return Fail(Err("authorization URL is required"));
  if (TokenURL.empty()) return Fail(Err("token URL is required"));
  return {};
}

bool IsAppleConfig(const Config& c) { return c.AuthURL.find(kAppleSignInHost) != std::string::npos; }

const std::map<std::string, PredefinedConfig>& predefinedConfigs() {
  // Filled on the first call; C++ runs this once even if several threads arrive together.
  static const std::map<std::string, PredefinedConfig> table = [] {
    std::map<std::string, PredefinedConfig> t;
    // The values fill PredefinedConfig by position, so they must follow its field order: desktop
    // ID and secret, device ID and secret, Apple ID.
    t[KELM_OAUTH_MANAGER1_HOST] = {KELM_OAUTH_DESKTOP_CLIENT_ID, KELM_OAUTH_DESKTOP_CLIENT_SECRET,
                                   KELM_OAUTH_MANAGER1_DEVICE_CLIENT_ID,
                                   KELM_OAUTH_MANAGER1_DEVICE_CLIENT_SECRET, KELM_OAUTH_APPLE_CLIENT_ID};
    t[KELM_OAUTH_MANAGER2_HOST] = {KELM_OAUTH_DESKTOP_CLIENT_ID, KELM_OAUTH_DESKTOP_CLIENT_SECRET,
                                   KELM_OAUTH_MANAGER2_DEVICE_CLIENT_ID,
                                   KELM_OAUTH_MANAGER2_DEVICE_CLIENT_SECRET, KELM_OAUTH_APPLE_CLIENT_ID};
    return t;
  }();
  return table;
}

Result<Config> LoadGoogleOAuthConfig(const std::string& managerAddr) {
  bool headless = DetectEnvironment() == AuthModeHeadless;
  std::string id = Env(headless ? "KELM_GOOGLE_DEVICE_CLIENT_ID" : "KELM_GOOGLE_DESKTOP_CLIENT_ID");
  std::string secret = Env(headless ? "KELM_GOOGLE_DEVICE_CLIENT_SECRET" : "KELM_GOOGLE_DESKTOP_CLIENT_SECRET");
  // ID and secret fall through the sources separately. With only the ID set in the environment,
  // the secret still comes from the table or the fallback.
  FillIfEmpty(id, Env("KELM_GOOGLE_CLIENT_ID"));
  FillIfEmpty(secret, Env("KELM_GOOGLE_CLIENT_SECRET"));
  if (const PredefinedConfig* entry = Lookup(managerAddr)) {
    FillIfEmpty(id, headless ? entry->DeviceClientID : entry->DesktopClientID);
    FillIfEmpty(secret, headless ? entry->DeviceClientSecret : entry->DesktopClientSecret);
  }
  FillIfEmpty(id, headless ? KELM_OAUTH_FALLBACK_DEVICE_CLIENT_ID : KELM_OAUTH_DESKTOP_CLIENT_ID);
  FillIfEmpty(secret, headless ? KELM_OAUTH_FALLBACK_DEVICE_CLIENT_SECRET : KELM_OAUTH_DESKTOP_CLIENT_SECRET);

  Config c;
  c.ClientID = id;
  c.ClientSecret = secret;
  c.Scopes = {"openid", "email", "profile"};
  c.AuthURL = kGoogleAuthURL;
  c.TokenURL = kGoogleTokenURL;
  c.DeviceAuthURL = kGoogleDeviceAuthURL;
  return c;
}

Result<Config> LoadAppleOAuthConfig(const std::string& managerAddr) {
  std::string id = Env("KELM_APPLE_CLIENT_ID");
  if (id.empty()) {
    if (const PredefinedConfig* entry = Lookup(managerAddr)) id = entry->AppleClientID;
  }
  if (id.empty()) {
    return Fail(corelib::Errorf(
        "'Sign In with Apple' not configured for Manager: {}, please set KELM_APPLE_CLIENT_ID environment "
        "variable or configure in predefinedConfigs",
        managerAddr));
  }
  Config c;
  c.ClientID = id;
  c.RedirectURI = "https://" + HostOf(managerAddr) + "/apple/redirect";
  c.Scopes = {"name", "email"};
  c.AuthURL = kAppleAuthURL;
  c.TokenURL = kAppleTokenURL;
  return c;
}

// {"openid", "email"} gives "openid email", and an empty list gives an empty string.
std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace client::cli::oauth
