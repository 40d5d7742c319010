/*
 * Logs the user in through another device: it asks for a device code, prints the address and the
 * user code, then polls the token endpoint until there is a decision. StartFlow runs these steps
 * in order on the calling thread and passes the DeviceCodeResponse along. A failed poll travels as
 * error text: pollTokenEndpoint puts the provider's error word into the message, and pollForToken
 * searches for it to choose between going on and giving up. Sleeping and the time come from the
 * context.
 */
#include "client/cli/oauth/device_flow.h"

#include <ostream>

namespace client::cli::oauth {
namespace {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

constexpr auto kDeviceClientTimeout = std::chrono::seconds(60);
constexpr int64_t kDefaultInterval = 5;
constexpr auto kSlowDownStep = std::chrono::seconds(5);

bool Contains(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

}  // namespace

DeviceCodeFlow::DeviceCodeFlow(Config config) : config_(std::move(config)), client_(kDeviceClientTimeout) {}

Result<std::string> DeviceCodeFlow::StartFlow(const Context& ctx) {
  auto r = requestDeviceCode(ctx);
  // Every failure of the request, a bad status or an incomplete reply included, reaches the caller
  // as this one text.
  if (!r.has_value()) return Fail(Err("failed to request device code: network error"));
  displayInstructions(*ctx.out, *r);
  return pollForToken(ctx, *r);
}

Result<DeviceCodeResponse> DeviceCodeFlow::requestDeviceCode(const Context& ctx) const {
  Values form{{"client_id", {config_.ClientID}}, {"scope", {JoinScopes(config_.Scopes)}}};
  auto res = client_.PostForm(config_.DeviceAuthURL, form, &ctx);
  if (!res.has_value()) return Fail(res.error());
  if (res->status != 200) return Fail(corelib::Errorf("device authorization answered {}", res->status));
  DeviceCodeResponse r;
  auto read = ReadJsonObject(res->body, {{"device_code", &r.DeviceCode},
                                         {"user_code", &r.UserCode},
                                         {"verification_url", &r.VerificationURL},
                                         {"verification_uri_complete", &r.VerificationURIComplete},
                                         {"expires_in", &r.ExpiresIn},
                                         {"interval", &r.Interval}});
  if (!read.has_value()) return Fail(read.error());
  // Without these three there is nothing to show or to poll with; the direct address is optional
  // and is printed only when present.
  if (r.DeviceCode.empty() || r.UserCode.empty() || r.VerificationURL.empty()) {
    return Fail(Err("incomplete device code reply"));
  }
  // With zero or less, the poller would ask again without any pause.
  if (r.Interval <= 0) r.Interval = kDefaultInterval;
  return r;
}

void DeviceCodeFlow::displayInstructions(std::ostream& out, const DeviceCodeResponse& r) const {
  out << "\n"
      << "To authenticate, please follow these steps:\n"
      << "\n"
      << "1. On another device (phone, tablet, or computer), visit:\n"
      << "\n"
      << "   " << r.VerificationURL << "\n"
      << "\n"
      << "2. Enter this code when prompted:\n"
      << "\n"
      << "   ┌─────────────────┐\n"
      << "   │  " << r.UserCode << "   │\n"
      << "   └─────────────────┘\n"
      << "\n";
  if (!r.VerificationURIComplete.empty()) {
    out << "Or visit this URL directly (includes code):\n"
        << "   " << r.VerificationURIComplete << "\n"
        << "\n";
  }
  // Flushed because a wait follows, during which buffered text might stay unseen.
  out << "Waiting for authorization (expires in " << r.ExpiresIn << " seconds)...\n"
      << "\n"
      << std::flush;
}

Result<std::string> DeviceCodeFlow::pollForToken(const Context& ctx, const DeviceCodeResponse& r) const {
  Clock& clock = *ctx.clock;
  auto interval = std::chrono::seconds(r.Interval);
  auto start = clock.Now();
  auto deadline = start + std::chrono::seconds(r.ExpiresIn);
  // The first poll one interval in; each later one a whole interval after
  // the previous answer, so that a slow answer never brings two polls
  // closer together than the provider asked for.
  auto next = start + interval;
  for (;;) {
    if (!ctx.SleepUntil(next)) return Fail(Err("authorization cancelled"));
    // Checked after the sleep, so that an expired code is not sent. With an interval of 5, an
    // expiry of 12 and instant answers, polls go out at 5 and 10 seconds, and the wake-up at 15
    // ends the flow.
    if (clock.Now() > deadline) return Fail(Err("device code expired, please try again"));

    auto polled = pollTokenEndpoint(ctx, r.DeviceCode);
    next = clock.Now() + interval;
    if (polled.has_value()) {
      *ctx.out << "\n✓ Authorization successful!\n\n" << std::flush;
      return polled->IDToken;
    }
    // A provider's error arrives as "word: description", so the word is searched for, not
    // compared. Only authorization_pending and slow_down lead to another round.
    const std::string& text = polled.error().Message();
    if (Contains(text, "authorization_pending")) {
      *ctx.out << "." << std::flush;
    } else if (Contains(text, "slow_down")) {
      // The longer interval stays for all later polls: 5 seconds, then 10, then 15. The next time
      // is set again because the one above was reckoned with the shorter interval.
      interval += kSlowDownStep;
      next = clock.Now() + interval;
    } else if (Contains(text, "expired_token")) {
      return Fail(Err("device code expired, please try again"));
    } else if (Contains(text, "access_denied")) {
      return Fail(Err("authorization denied by user"));
    } else {
      return Fail(Err("polling failed: network error"));
    }
  }
}

// The HTTP status is not looked at: a pending authorization is itself an error reply, and its JSON
// body holds the word the poller needs.
Result<DeviceTokenResponse> DeviceCodeFlow::pollTokenEndpoint(const Context& ctx, const std::string& deviceCode) const {
  Values form{{"client_id", {config_.ClientID}},
              {"client_secret", {config_.ClientSecret}},
              {"device_code", {deviceCode}},
              {"grant_type", {"urn:ietf:params:oauth:grant-type:device_code"}}};
  // Any failure here must carry none of the words the poller looks for.
  auto res = client_.PostForm(config_.TokenURL, form, &ctx);
  if (!res.has_value()) return Fail(Err("token request failed"));
  DeviceTokenResponse t;
  auto read = ReadJsonObject(res->body, {{"access_token", &t.AccessToken},
                                         {"token_type", &t.TokenType},
                                         {"expires_in", &t.ExpiresIn},
                                         {"refresh_token", &t.RefreshToken},
                                         {"id_token", &t.IDToken},
                                         {"scope", &t.Scope},
                                         {"error", &t.Error},
                                         {"error_description", &t.ErrorDescription}});
  if (!read.has_value()) return Fail(Err("unreadable token reply"));
  // Comes before the ID token check, since an error reply without a token would otherwise end as
  // "no ID token in response" and stop the polling.
  if (!t.Error.empty()) return Fail(corelib::Errorf("{}: {}", t.Error, t.ErrorDescription));
  if (t.IDToken.empty()) return Fail(Err("no ID token in response"));
  return t;
}

}  // namespace client::cli::oauth
