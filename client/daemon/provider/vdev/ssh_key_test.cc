#include "client/daemon/provider/vdev/ssh_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/lib/testlib.h"

namespace client::daemon::provider::vdev {
namespace {

// A throw-away key made for these tests with ssh-keygen.
constexpr char kKey[] = R"(-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW
QyNTUxOQAAACCDzEZqnTIvxsAIahD6QHxlsChYjhBBDs0ZqXAi56g/AwAAAJDGt7NPxrez
TwAAAAtzc2gtZWQyNTUxOQAAACCDzEZqnTIvxsAIahD6QHxlsChYjhBBDs0ZqXAi56g/Aw
AAAEAVMyZ8XBnv4W495SEQnA6sb5Fng6MVsggFTtlyKKneKYPMRmqdMi/GwAhqEPpAfGWw
KFiOEEEOzRmpcCLnqD8DAAAACXRlc3RAa2VsbQECAwQ=
-----END OPENSSH PRIVATE KEY-----
)";
constexpr char kPub[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIPMRmqdMi/GwAhqEPpAfGWwKFiOEEEOzRmpcCLnqD8D test@kelm";
constexpr char kOtherPub[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE16YZfwHm3//jWgJf4xdEcz/ztJ9oim0jchrd/IFJAg";
// The same key type field with a 31-byte key.
constexpr char kShortPub[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAH4PMRmqdMi/GwAhqEPpAfGWwKFiOEEEOzRmpcCLnqA==";

// Key files of other kinds, made by ssh-keygen into a temporary folder.
std::string Keygen(const std::vector<std::string>& args) {
  testlib::TempDir dir;
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-f", dir / "k"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (testlib::Exec(argv).status != 0) return "";
  return testlib::ReadFile(dir / "k");
}

TEST(SSHKey, ParseAuthorizedKey) {
  auto want = ParseAuthorizedKey(kPub);
  ASSERT_TRUE(want.has_value()) << want.error().Message();
  EXPECT_EQ(want->type, "ssh-ed25519");
  EXPECT_EQ(want->blob.size(), 51u);

  const std::string b64 = "AAAAC3NzaC1lZDI1NTE5AAAAIIPMRmqdMi/GwAhqEPpAfGWwKFiOEEEOzRmpcCLnqD8D";
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ssh-ed25519 " + b64, true},
      {"  ssh-ed25519\t" + b64 + "  a comment with spaces \r\n", true},
      {"no-pty,command=\"echo a b\" ssh-ed25519 " + b64 + " c", true},
      {"# a comment\n\nssh-ed25519 " + b64 + "\nssh-ed25519 garbage", true},
      {"ssh-ed25519 " + b64 + "\n" + kOtherPub, true},  // the first key counts
      {"ssh-ed25519", false},
      {"ssh-ed25519 not-base64!", false},
      {kShortPub, false},
      {"ssh-ed25519 " + b64.substr(0, b64.size() - 4), false},
      {"# only a comment", false},
  };
  for (const auto& c : cases) {
    auto k = ParseAuthorizedKey(c.text);
    EXPECT_EQ(k.has_value(), c.ok) << c.text;
    if (c.ok && k.has_value()) {
      EXPECT_EQ(*k, *want) << c.text;
    }
    if (!c.ok && !k.has_value()) {
      EXPECT_EQ(k.error().Message(), "ssh: no key found") << c.text;
    }
  }
}

TEST(SSHKey, HostKeyCallback) {
  for (const char* blank : {"", "   ", "\n\t "}) {
    auto c = sshHostKeyCallback(blank);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(corelib::Is(c.error(), ErrNoHostKey));
  }
  auto bad = sshHostKeyCallback("ssh-ed25519 AAAA");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "parse service node SSH host key failed: ssh: no key found");

  auto check = sshHostKeyCallback(std::string("\n ") + kPub + " \n");
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(check->Check(*ParseAuthorizedKey(kPub)).has_value());
  auto other = check->Check(*ParseAuthorizedKey(kOtherPub));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(corelib::Is(other.error(), ErrHostKeyMismatch));
  // Same key bytes under another type name is another key.
  SSHPublicKey renamed = *ParseAuthorizedKey(kPub);
  renamed.type = "sk-ssh-ed25519@openssh.com";
  EXPECT_FALSE(check->Check(renamed).has_value());
}

TEST(SSHKey, SignerFromOpenSSHKey) {
  auto s = SSHSigner::Parse(kKey);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->PublicKey(), *ParseAuthorizedKey(kPub));

  const std::string msg = "session id and userauth request";
  auto sig = (*s)->Sign(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  ASSERT_TRUE(sig.has_value());
  ASSERT_EQ(sig->size(), 64u);
  // Verify with the public key alone.
  const auto& blob = (*s)->PublicKey().blob;
  EVP_PKEY* pub =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, blob.data() + blob.size() - 32, 32);
  ASSERT_NE(pub, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig->data(), sig->size(),
                             reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);
}

TEST(SSHKey, SignerRejects) {
  std::string tampered = kKey;
  tampered[200] = tampered[200] == 'A' ? 'B' : 'A';  // inside the private section
  const std::string encrypted = Keygen({"-t", "ed25519", "-N", "secret"});
  const std::string rsa = Keygen({"-t", "rsa", "-b", "1024", "-N", ""});
  ASSERT_FALSE(encrypted.empty());
  ASSERT_FALSE(rsa.empty());
  struct Case {
    std::string pem;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "ssh: no key found"},
      {kPub, "ssh: no key found"},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "ssh: unsupported key type \"RSA PRIVATE KEY\""},
      {encrypted, "ssh: this private key is passphrase protected"},
      {rsa, "ssh: unhandled key type ssh-rsa"},
  };
  for (const auto& c : cases) {
    auto s = SSHSigner::Parse(c.pem);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
  EXPECT_FALSE(SSHSigner::Parse(tampered).has_value());
}

}  // namespace
}  // namespace client::daemon::provider::vdev
