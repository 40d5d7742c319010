// The sign-in's outside input: the provider's redirect to the loopback
// callback (query or form body), the Apple state it carries back and the
// JSON answers of the token and device endpoints.
#include <cstdint>
#include <string>

#include "client/cli/oauth/browser_flow.h"
#include "client/cli/oauth/callback_server.h"
#include "client/cli/oauth/http.h"
#include "tests/fuzz/fuzz.h"

using namespace client::cli::oauth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelm::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  std::string text(in.Rest());
  if (mode & 8) {
    // A nonce found in a returned state is one a state of ours carries back.
    if (auto n = appleStateNonce(text); n.has_value()) {
      if (auto again = appleState(*n, 40123); again.has_value()) KELM_FUZZ_CHECK(appleStateNonce(*again) == n);
    }
    return 0;
  }
  switch (mode % 4) {
    case 0: {
      Values v;
      (void)ParseQuery(text, v);
      for (const auto& [k, list] : v) KELM_FUZZ_CHECK(!list.empty() && Get(v, k) == list[0]);
      // What the form encoder writes, the parser reads back the same.
      Values back;
      KELM_FUZZ_CHECK(ParseQuery(EncodeForm(v), back).has_value());
      KELM_FUZZ_CHECK(back == v);
      break;
    }
    case 1: {
      CallbackSlots slots;
      CallbackAnswer a = mode & 4 ? HandleCallback("POST", "/callback", "application/x-www-form-urlencoded", text, slots)
                                  : HandleCallback("GET", "/callback?" + text, "", "", slots);
      KELM_FUZZ_CHECK(a.status >= 100 && a.status < 600);
      // The page never carries the input's markup back unescaped.
      KELM_FUZZ_CHECK(a.page.find("<script") == std::string::npos);
      break;
    }
    case 2: {
      std::string access, id, refresh, type, error;
      int64_t expires = 0, interval = 0;
      (void)ReadJsonObject(text, {{"access_token", &access},
                                  {"id_token", &id},
                                  {"refresh_token", &refresh},
                                  {"token_type", &type},
                                  {"error", &error},
                                  {"expires_in", &expires},
                                  {"interval", &interval}});
      break;
    }
    default: {
      if (auto u = ParseUrl(text); u.has_value()) {
        KELM_FUZZ_CHECK(u->scheme == "http" || u->scheme == "https");
        KELM_FUZZ_CHECK(!u->target.empty() && u->target[0] == '/');
      }
      break;
    }
  }
  return 0;
}
