/*
 * Checks the flow's building blocks one by one: the PKCE pair, the Apple state and its way back,
 * the authorization address and the errors of the token exchange. StartFlow is not run here, so no
 * browser or callback server takes part. The Base64 helpers call OpenSSL directly, so that
 * expected values do not come from the functions under test.
 */
#include "client/cli/oauth/browser_flow.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <set>

namespace client::cli::oauth {
namespace {

// The padding sign is not in the list, so a text that kept its '=' fails. An empty text passes,
// which is why the callers check the length too.
bool UrlSafe(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

// Takes either alphabet, padded or not. A 43-character challenge gets one '=', decodes to 33 bytes
// and loses one again, which leaves the 32 bytes of the digest.
std::string StdBase64Decode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  while (!s.empty() && s.back() == '=') {  // EVP_DecodeBlock keeps the padding's zero bytes
    s.pop_back();
    out.pop_back();
  }
  return out;
}

std::string Base64Std(const std::string& text) {
  // Four characters for each started group of three bytes: the 5 bytes of "[1,2]" give 4 * (7 / 3)
  // = 8. EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own
  // terminator.
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(BrowserFlow, PkcePairAndRandomTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto p = generatePKCE();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->verifier.size(), 64u);
    EXPECT_TRUE(UrlSafe(p->verifier));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(p->verifier.data()), p->verifier.size(), digest);
    EXPECT_EQ(StdBase64Decode(p->challenge), std::string(reinterpret_cast<char*>(digest), sizeof digest));
    // 32 bytes are 256 bits, which take 43 characters of 6 bits; with padding it would be 44.
    EXPECT_EQ(p->challenge.size(), 43u);
    EXPECT_TRUE(UrlSafe(p->challenge));
    seen.insert(p->verifier);
  }
  EXPECT_EQ(seen.size(), 3u);
  auto s = generateRandomString(32);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->size(), 32u);
  EXPECT_TRUE(UrlSafe(*s));
}

TEST(BrowserFlow, AppleStateCarriesThePort) {
  auto s = appleState("nonce-123", 40123);
  ASSERT_TRUE(s.has_value());
  // The exact comparison pins the key order and the lack of blanks. These 53 bytes leave two over
  // after groups of three, so the state ends in one '='.
  EXPECT_EQ(StdBase64Decode(*s), R"({"n":"nonce-123","p":"linux","port":40123,"s":"kelm"})");
  EXPECT_EQ(s->size() % 4, 0u);  // padded
}

// What a relay may make of the state on its way back: only a state that
// decodes to the nonce sent is taken.
TEST(BrowserFlow, AppleStateNonceAfterTheRelay) {
  const std::string nonce = "Nn0-_ce" + std::string(25, 'x');  // 32 characters, as made
  const std::string sent = *appleState(nonce, 40123);
  // With a nonce of 32 characters the JSON has 76 bytes, one more than 25 groups of three, so the
  // state ends in "==". Without padding, the next two variants would equal the state as sent and
  // test nothing.
  ASSERT_EQ(sent.back(), '=');
  std::string unpadded = sent.substr(0, sent.find('='));
  std::string escaped;
  for (char c : sent) escaped += c == '=' ? std::string("%3D") : std::string(1, c);
  // Written anew: blanks, another key order, the standard alphabet.
  std::string rewritten = R"({ "port": 40123, "s": "kelm", "p": "linux", "n": ")" + nonce + R"(" })";
  rewritten = Base64Std(rewritten);
  // The last three states decode to valid JSON but hold no text under "n": an array, a number, a
  // missing key.
  struct Case {
    std::string state;
    std::optional<std::string> nonce;
  } cases[] = {
      {sent, nonce},
      {unpadded, nonce},
      {escaped, nonce},
      {rewritten, nonce},
      {*appleState("another", 40123), "another"},
      {"", std::nullopt},
      {"not base64!", std::nullopt},
      {"%zz", std::nullopt},
      {Base64Std("[1,2]"), std::nullopt},
      {Base64Std(R"({"n": 7})"), std::nullopt},
      {Base64Std(R"({"port": 40123})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(appleStateNonce(c.state), c.nonce) << c.state;
}

TEST(BrowserFlow, AuthorizationAddresses) {
  Config google{"gid", "gsecret", "", {"openid", "email", "profile"}, "https://accounts.example/auth",
                "https://accounts.example/token", ""};
  // The parameters are expected sorted by name, with a blank as '+' and reserved characters
  // percent-escaped, so the whole address can be compared as one text.
  EXPECT_EQ(BrowserFlow(google, CallbackModeLoopback)
                .buildAuthorizationURL("http://127.0.0.1:5000/callback", "st/ate", "chal"),
            "https://accounts.example/auth?access_type=offline&client_id=gid&code_challenge=chal&"
            "code_challenge_method=S256&prompt=consent&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&"
            "response_type=code&scope=openid+email+profile&state=st%2Fate");

  Config apple{"org.example.id", "", "https://m.example/apple/redirect", {"name", "email"},
               "https://appleid.apple.com/auth/authorize", "https://appleid.apple.com/auth/token", ""};
  // The same text is expected as state and as nonce. The result is asked for as a form post with
  // an ID token, which HandleCallback reads from a POST body.
  EXPECT_EQ(BrowserFlow(apple, CallbackModeLoopback).buildAuthorizationURL(apple.RedirectURI, "eyJu==", "chal"),
            "https://appleid.apple.com/auth/authorize?access_type=offline&client_id=org.example.id&"
            "code_challenge=chal&code_challenge_method=S256&nonce=eyJu%3D%3D&prompt=consent&"
            "redirect_uri=https%3A%2F%2Fm.example%2Fapple%2Fredirect&response_mode=form_post&"
            "response_type=code+id_token&scope=name+email&state=eyJu%3D%3D");
}

TEST(BrowserFlow, TokenRequestsThatGetNoAnswer) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"ftp://tokens.example/token", "failed to create token request: unsupported protocol scheme \"ftp\""},
      {"https://[::1/token", "failed to create token request: missing ']' in host"},
      {"http://127.0.0.1:1/token", "failed to exchange code for token: network error"},  // nothing listens
  };
  for (const auto& c : cases) {
    Config cfg{"id", "secret", "", {"openid"}, "https://accounts.example/auth", c.url, ""};
    auto r = BrowserFlow(cfg, CallbackModeLoopback).exchangeCodeForToken("code", "verifier", "http://127.0.0.1:9/cb");
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().Message(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace client::cli::oauth
