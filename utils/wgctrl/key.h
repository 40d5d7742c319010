// WireGuard keys: 32-byte Curve25519 values, printed as Base64 (the form
// users and the manager exchange) and as hex (the userspace protocol's form).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/base/err.h"

namespace utils::wgctrl {

inline constexpr size_t kKeyLen = 32;

class Key {
 public:
  Key() = default;  // all zero
  explicit Key(const std::array<uint8_t, kKeyLen>& bytes) : bytes_(bytes) {}

  const std::array<uint8_t, kKeyLen>& Bytes() const { return bytes_; }
  bool IsZero() const;
  // The X25519 public key of this private key.
  corelib::Result<Key> PublicKey() const;
  std::string String() const;  // Base64, 44 characters
  std::string Hex() const;     // 64 lower-case hex digits

  friend bool operator==(const Key&, const Key&) = default;

 private:
  std::array<uint8_t, kKeyLen> bytes_{};
};

// A fresh private key: random bytes, clamped for X25519.
corelib::Result<Key> GeneratePrivateKey();
// Random bytes with no clamping, e.g. for a preshared key.
corelib::Result<Key> GenerateKey();
// The Base64 text of exactly 32 bytes.
corelib::Result<Key> ParseKey(std::string_view base64);
// 64 hex digits of either case.
corelib::Result<Key> ParseHexKey(std::string_view hex);

}  // namespace utils::wgctrl
