/*
 * Checks how the sign-in chooses its mode and its OAuth client, and which errors come back before
 * a flow starts. Tests that depend on environment variables set them through ScopedEnv, so the
 * result follows from the listed values and not from the machine running them. Expected client
 * values are read from the predefined table through AnyEntry, which keeps the tests valid for
 * whatever values the build puts there. The provider tests at the end only drive calls that must
 * be refused.
 */
#include "client/cli/oauth/oauth_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "client/cli/oauth/apple.h"
#include "client/cli/oauth/google.h"
#include "client/cli/oauth/oauth.h"

namespace client::cli::oauth {
namespace {

using EnvMap = std::map<std::string, std::string>;

// Clears every variable the sign-in reads, sets the given ones, and puts
// the old values back afterwards.
class ScopedEnv {
 public:
  // Only the names in this list are saved and restored. A key of `set` outside it would stay in
  // the process after the test, so a variable the sign-in starts to read has to be added here too.
  explicit ScopedEnv(const std::map<std::string, std::string>& set) {
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "SSH_CONNECTION", "SSH_CLIENT", "KELM_OAUTH_MODE", "KELM_GOOGLE_CLIENT_ID",
          "KELM_GOOGLE_CLIENT_SECRET", "KELM_GOOGLE_DESKTOP_CLIENT_ID", "KELM_GOOGLE_DESKTOP_CLIENT_SECRET",
          "KELM_GOOGLE_DEVICE_CLIENT_ID", "KELM_GOOGLE_DEVICE_CLIENT_SECRET", "KELM_APPLE_CLIENT_ID"}) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer getenv
      // returned. A nullopt marks a variable that was absent, so it is removed again later and not
      // left behind as an empty one.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      else saved_[name] = std::nullopt;
      unsetenv(name);
    }
    // Runs after the whole list has been cleared, otherwise the loop above would wipe the values
    // just given.
    for (const auto& [k, v] : set) setenv(k.c_str(), v.c_str(), 1);
  }
  // Scopes may be nested: the inner one is destroyed first and brings back what the outer one had
  // set, then the outer one restores the state before both.
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The first table entry and its host, whatever the build settings are.
std::pair<std::string, PredefinedConfig> AnyEntry() {
  const auto& t = predefinedConfigs();
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(t.size(), 2u);
  return *t.begin();
}

// A display decides for the GUI even inside an SSH session; SSH alone means headless. With
// neither, as in the first case, the answer is also GUI.
TEST(DetectEnvironment, DisplayWinsOverSsh) {
  struct Case {
    std::map<std::string, std::string> env;
    AuthMode want;
  } cases[] = {
      {{}, AuthModeGUI},
      {{{"DISPLAY", ":0"}}, AuthModeGUI},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, AuthModeGUI},
      {{{"SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22"}}, AuthModeHeadless},
      {{{"SSH_CLIENT", "10.0.0.1 5000 22"}}, AuthModeHeadless},
      {{{"DISPLAY", ":0"}, {"SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22"}}, AuthModeGUI},
      {{{"DISPLAY", ""}, {"SSH_CLIENT", "10.0.0.1 5000 22"}}, AuthModeHeadless},  // empty counts as unset
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the variables of one case are gone before the next one is set
    // up.
    ScopedEnv env(c.env);
    EXPECT_EQ(DetectEnvironment(), c.want) << testing::PrintToString(c.env);
  }
}

// Case is ignored but the word must otherwise match exactly. An unrecognized word gives the
// automatic mode and not an error, so " gui" with its leading space counts the same as an empty
// word.
TEST(AuthModeFromWord, LowerCasedWordsOnlyExact) {
  EXPECT_EQ(AuthModeFromWord("gui"), AuthModeGUI);
  EXPECT_EQ(AuthModeFromWord("HEADLESS"), AuthModeHeadless);
  EXPECT_EQ(AuthModeFromWord("auto"), AuthModeAuto);
  EXPECT_EQ(AuthModeFromWord(""), AuthModeAuto);
  EXPECT_EQ(AuthModeFromWord(" gui"), AuthModeAuto);  // not trimmed
  ScopedEnv env(EnvMap{{"KELM_OAUTH_MODE", "Headless"}});
  EXPECT_EQ(AuthModeFromEnvironment(), AuthModeHeadless);
}

// The id and the secret are resolved separately, each from the variable of the current mode, then
// the generic variable, then the table. With only KELM_GOOGLE_CLIENT_SECRET set to s-env, the
// secret is s-env while the id still comes from the table entry.
TEST(LoadGoogleOAuthConfig, EachValueFromItsFirstSource) {
  auto [host, entry] = AnyEntry();
  const std::string ssh = "10.0.0.1 5000 10.0.0.2 22";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string addr;
    std::string id, secret;
  } cases[] = {
      {"table browser client by host", {}, host + ":443", entry.DesktopClientID, entry.DesktopClientSecret},
      {"table device client when headless", {{"SSH_CLIENT", ssh}}, host + ":443", entry.DeviceClientID,
       entry.DeviceClientSecret},
      {"whole address as key", {}, host, entry.DesktopClientID, entry.DesktopClientSecret},
      {"generic secret, table id", {{"KELM_GOOGLE_CLIENT_SECRET", "s-env"}}, host + ":443", entry.DesktopClientID,
       "s-env"},
      {"mode-specific id wins over generic",
       {{"DISPLAY", ":0"}, {"KELM_GOOGLE_DESKTOP_CLIENT_ID", "desk"}, {"KELM_GOOGLE_CLIENT_ID", "gen"}},
       host,
       "desk",
       entry.DesktopClientSecret},
      {"device variables ignored with a display",
       {{"DISPLAY", ":0"}, {"KELM_GOOGLE_DEVICE_CLIENT_ID", "dev"}},
       host,
       entry.DesktopClientID,
       entry.DesktopClientSecret},
      {"device variables when headless",
       {{"SSH_CONNECTION", ssh}, {"KELM_GOOGLE_DEVICE_CLIENT_ID", "dev"}, {"KELM_GOOGLE_DEVICE_CLIENT_SECRET", "ds"}},
       "nowhere:443",
       "dev",
       "ds"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    // No mode is passed: the variables set above decide whether the desktop or the device client
    // is looked up.
    auto cfg = LoadGoogleOAuthConfig(c.addr);
    // ASSERT, since the next lines dereference cfg. A failure here ends the whole test, so the
    // cases after it do not run.
    ASSERT_TRUE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg->ClientID, c.id) << c.name;
    EXPECT_EQ(cfg->ClientSecret, c.secret) << c.name;
  }
}

// A manager that is not in the table still gets a usable client. Which one depends on the flow:
// the browser flow falls back to the table's desktop client, the device flow to a client of its
// own.
TEST(LoadGoogleOAuthConfig, UnknownManagerGetsFallbackOfTheFlowKind) {
  ScopedEnv gui(EnvMap{});
  auto browser = LoadGoogleOAuthConfig("");
  ASSERT_TRUE(browser.has_value());
  EXPECT_EQ(browser->ClientID, AnyEntry().second.DesktopClientID);  // the browser client is shared
  EXPECT_EQ(browser->Scopes, (std::vector<std::string>{"openid", "email", "profile"}));
  // The device address is present even though the browser flow was detected, so the same config
  // can serve either flow.
  EXPECT_FALSE(browser->DeviceAuthURL.empty());
  EXPECT_FALSE(IsAppleConfig(*browser));
  EXPECT_TRUE(browser->Validate().has_value());

  // Laid over the still living `gui` scope; SSH_CLIENT without a display switches detection to
  // headless.
  ScopedEnv headless(EnvMap{{"SSH_CLIENT", "10.0.0.1 5000 22"}});
  auto device = LoadGoogleOAuthConfig("unknown.example:443");
  ASSERT_TRUE(device.has_value());
  // The device fallback must differ from the device client of each table entry, not just from that
  // of the first.
  for (const auto& [host, e] : predefinedConfigs()) EXPECT_NE(device->ClientID, e.DeviceClientID) << host;
  EXPECT_NE(device->ClientID, browser->ClientID);
  EXPECT_FALSE(device->ClientSecret.empty());
}

// The braces bound the life of each ScopedEnv, so the override in the second block cannot affect
// the first or the loop below.
TEST(LoadAppleOAuthConfig, IdentifierAndRedirect) {
  auto [host, entry] = AnyEntry();
  {
    ScopedEnv env(EnvMap{});
    auto cfg = LoadAppleOAuthConfig(host + ":8443");
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->ClientID, entry.AppleClientID);
    EXPECT_EQ(cfg->RedirectURI, "https://" + host + "/apple/redirect");
    EXPECT_EQ(cfg->Scopes, (std::vector<std::string>{"name", "email"}));
    EXPECT_TRUE(cfg->ClientSecret.empty());
    EXPECT_TRUE(cfg->DeviceAuthURL.empty());
    EXPECT_TRUE(IsAppleConfig(*cfg));
    EXPECT_TRUE(cfg->Validate().has_value());  // no secret needed for Apple
  }
  {
    ScopedEnv env(EnvMap{{"KELM_APPLE_CLIENT_ID", "org.example.other"}});
    // A host outside the table works once the variable supplies the id, because the redirect is
    // built from the address itself and needs no table entry.
    auto cfg = LoadAppleOAuthConfig("m.example");
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->ClientID, "org.example.other");
    EXPECT_EQ(cfg->RedirectURI, "https://m.example/apple/redirect");
  }
  // Unlike Google, Apple has no fallback client: without a table entry or the variable, loading
  // fails. The address is put into the message as given, so an empty one reads "Manager: , please
  // set".
  for (std::string addr : {"", "unknown.example:443"}) {
    ScopedEnv env(EnvMap{});
    auto cfg = LoadAppleOAuthConfig(addr);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(),
              "'Sign In with Apple' not configured for Manager: " + addr +
                  ", please set KELM_APPLE_CLIENT_ID environment variable or configure in predefinedConfigs");
  }
}

// Cases that clear two fields pin the order of the checks: with both the client ID and the scopes
// missing, only the client ID is reported.
TEST(Config, ValidateReportsTheFirstMissingField) {
  // The two empty strings are the redirect URI and the device authorization URL, which a valid
  // config may lack.
  Config good{"id", "secret", "", {"openid"}, "https://a.example/auth", "https://a.example/token", ""};
  struct Case {
    void (*change)(Config&);
    const char* want;  // nullptr: valid
  } cases[] = {
      {[](Config&) {}, nullptr},
      {[](Config& c) { c.ClientID.clear(); c.Scopes.clear(); }, "client ID is required"},
      {[](Config& c) { c.ClientSecret.clear(); }, "client secret is required"},
      {[](Config& c) { c.ClientSecret.clear(); c.AuthURL = "https://appleid.apple.com/auth/authorize"; }, nullptr},
      {[](Config& c) { c.Scopes.clear(); }, "at least one scope is required"},
      {[](Config& c) { c.AuthURL.clear(); c.TokenURL.clear(); }, "authorization URL is required"},
      {[](Config& c) { c.TokenURL.clear(); }, "token URL is required"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that cleared fields do not add up from one case to the next.
    Config cfg = good;
    c.change(cfg);
    auto r = cfg.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(Providers, RefuseBeforeStartingAnything) {
  Config google{"id", "", "", {"openid"}, "https://a.example/auth", "https://a.example/token", ""};
  // The constructor function validates the config itself and puts the provider's name before the
  // message, so an incomplete config never yields a provider.
  auto bad = NewGoogleOAuth(google, CallbackModeLoopback);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid Google OAuth config: client secret is required");

  google.ClientSecret = "secret";
  auto g = NewGoogleOAuth(google, CallbackModeLoopback);
  ASSERT_TRUE(g.has_value());
  Context ctx;
  // A value cast from outside the tested modes is refused with its number in the text, not treated
  // as automatic.
  auto r = g->Authenticate(ctx, static_cast<AuthMode>(3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unsupported auth mode: 3");
  // The config is valid for the browser flow, but its last field is empty, so the device flow is
  // refused only when it is asked for.
  r = g->Authenticate(ctx, AuthModeHeadless);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "device authorization URL not configured for Google OAuth");

  Config apple{"org.example.id", "", "https://m.example/apple/redirect", {"name", "email"},
               "https://appleid.apple.com/auth/authorize", "https://appleid.apple.com/auth/token", ""};
  auto a = NewAppleOAuth(apple, CallbackModeLoopback);
  ASSERT_TRUE(a.has_value());
  const char* refused =
      "'Sign In with Apple' requires a browser, please use GUI mode or try alternative login methods (email, "
      "phone, password)";
  r = a->Authenticate(ctx, AuthModeHeadless);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), refused);
  // Forces the automatic mode to resolve to headless, which must give the same refusal as asking
  // for headless directly. With a display set it would resolve to the GUI mode instead.
  ScopedEnv ssh_only(EnvMap{{"SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22"}});
  r = a->Authenticate(ctx, AuthModeAuto);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), refused);

  apple.ClientID.clear();
  auto no_id = NewAppleOAuth(apple, CallbackModeLoopback);
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error().Message(), "invalid Apple OAuth config: client ID is required");
}

}  // namespace
}  // namespace client::cli::oauth
