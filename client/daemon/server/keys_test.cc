// The device's key pairs checked by the standard tools that read them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "client/daemon/server/testing.h"
#include "tests/lib/testlib.h"
#include "utils/wgctrl/key.h"

namespace client::daemon::server {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Checks the generated pair against the wg tool instead of the daemon's own code: the private key
// goes through wg pubkey, and the result must equal the stored public key in Base64.
TEST(DeviceKeys, WireGuardPublicKeyIsWhatWgDerives) {
  auto s = ServerTestAccess::Bare();
  ASSERT_TRUE(ServerTestAccess::generateWireGuardKeyPair(*s).has_value());
  std::string priv = ::utils::wgctrl::Key(ServerTestAccess::wgPrivateKey(*s)).String();
  std::string pub = ::utils::wgctrl::Key(ServerTestAccess::wgPublicKey(*s)).String();
  // The key is passed as $0, so the shell never parses its characters as script.
  auto out = testlib::Exec({"sh", "-c", "printf '%s\\n' \"$0\" | wg pubkey", priv});
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(Trim(out.output), pub);
  // Clamped as X25519 private keys are.
  const auto& k = ServerTestAccess::wgPrivateKey(*s);
  EXPECT_EQ(k[0] & 7, 0);
  EXPECT_EQ(k[31] & 0x80, 0);
  EXPECT_EQ(k[31] & 0x40, 0x40);
}

TEST(DeviceKeys, SshPrivateKeyReproducesThePublicLineAndCarriesTheComment) {
  auto s = ServerTestAccess::Bare();
  ASSERT_TRUE(ServerTestAccess::generateSSHKeyPair(*s).has_value());
  const std::string& pub = ServerTestAccess::sshPublicKey(*s);
  EXPECT_EQ(pub.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(pub.find('\n'), std::string::npos);
  // Equal to its trimmed self means no trailing blank, which the comparison with " kelm-client"
  // appended below relies on.
  EXPECT_EQ(pub, Trim(pub));

  testlib::TempDir dir;
  std::string path = dir / "id";
  {
    // The inner scope closes the stream, so the key is flushed to disk before ssh-keygen opens the
    // file.
    std::ofstream f(path);
    f << ServerTestAccess::sshPrivateKey(*s);
  }
  // ssh-keygen refuses a private key file that group or others can read.
  chmod(path.c_str(), 0600);
  auto out = testlib::Exec({"ssh-keygen", "-y", "-f", path});
  ASSERT_EQ(out.status, 0) << out.output;
  // The comment can only come from the private key file, since that is all ssh-keygen is given.
  EXPECT_EQ(Trim(out.output), pub + " kelm-client");

  // A second pair is a different key.
  auto other = ServerTestAccess::Bare();
  ASSERT_TRUE(ServerTestAccess::generateSSHKeyPair(*other).has_value());
  EXPECT_NE(ServerTestAccess::sshPublicKey(*other), pub);
}

}  // namespace
}  // namespace client::daemon::server
