// SSH keys of the tunnel: the daemon's own Ed25519 key (OpenSSH private key
// format) that signs the authentication, and the service node's host key
// as the manager reports it (one authorized-keys line).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/base/err.h"

namespace client::daemon::provider::vdev {

// A public key in the SSH wire form: the key type and the whole blob
// (which begins with the type again).
struct SSHPublicKey {
  std::string type;
  std::vector<uint8_t> blob;

  // "SHA256:<unpadded base64 of the blob's SHA-256>", for messages.
  std::string Fingerprint() const;
  friend bool operator==(const SSHPublicKey&, const SSHPublicKey&) = default;
};

// Checks a blob's structure and returns its key type.
corelib::Result<std::string> ParsePublicKeyBlob(const std::vector<uint8_t>& blob);

// The first key of authorized-keys text: options before the key and a
// comment after it are allowed, blank and '#' lines are skipped.
corelib::Result<SSHPublicKey> ParseAuthorizedKey(std::string_view text);

// The daemon's signing key.
class SSHSigner {
 public:
  // PEM text of an unencrypted OpenSSH-format Ed25519 private key.
  static corelib::Result<std::shared_ptr<SSHSigner>> Parse(std::string_view pem);
  ~SSHSigner();
  SSHSigner(const SSHSigner&) = delete;
  SSHSigner& operator=(const SSHSigner&) = delete;

  const SSHPublicKey& PublicKey() const { return pub_; }
  // The raw signature bytes of data.
  corelib::Result<std::vector<uint8_t>> Sign(const uint8_t* data, size_t len) const;

 private:
  SSHSigner() = default;
  SSHPublicKey pub_;
  EVP_PKEY* key_ = nullptr;
};

// What a connection checks the server's host key against.
class HostKeyCheck {
 public:
  explicit HostKeyCheck(SSHPublicKey want) : want_(std::move(want)) {}
  const SSHPublicKey& Want() const { return want_; }
  // Accepts only a key equal to the wanted one (same type, same bytes).
  corelib::Result<void> Check(const SSHPublicKey& got) const;

 private:
  SSHPublicKey want_;
};

// The host key check for one connection. An empty key (also blanks only)
// fails: the tunnel must not connect to a node it cannot authenticate.
corelib::Result<HostKeyCheck> sshHostKeyCallback(std::string_view authorizedKey);

inline const corelib::Err ErrNoHostKey(
    "the manager reported no SSH host key for the service node");
inline const corelib::Err ErrHostKeyMismatch("ssh: host key mismatch");

}  // namespace client::daemon::provider::vdev
