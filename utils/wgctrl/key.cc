/*
 * Turns 32-byte keys into Base64 and hex and back, and leaves random bytes and X25519 to OpenSSL.
 * Parsing is strict about length and alphabet, so a parsed key always has all its bytes. Failures
 * come back as a Result, and only GeneratePrivateKey changes the bits it is given.
 */
#include "utils/wgctrl/key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include <fmt/format.h>

namespace utils::wgctrl {
namespace {

using corelib::Errorf;
using corelib::Fail;
using corelib::Result;

// The index of a character is its 6-bit value. B64Value is the inverse and has to change with it.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for anything outside the alphabet, including '=', which ParseKey therefore refuses
// anywhere but at the end.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Key::IsZero() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

// The key may be unclamped, since X25519 clamps the scalar as part of the computation. The
// unique_ptr frees the OpenSSL key on every return path.
Result<Key> Key::PublicKey() const {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_.data(), bytes_.size()), EVP_PKEY_free);
  if (pkey == nullptr) return Fail(corelib::Err("cannot load X25519 private key"));
  std::array<uint8_t, kKeyLen> pub{};
  // Goes in as the room in pub and comes back as the bytes written, hence the second check below.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(corelib::Err("cannot derive X25519 public key"));
  }
  return Key(pub);
}

std::string Key::String() const {
  std::string out;
  out.reserve(44);
  // 32 bytes make ten groups of three and one of two. That last group has n = 2, giving three
  // characters and one '=', so 11 × 4 = 44.
  for (size_t i = 0; i < bytes_.size(); i += 3) {
    uint32_t v = uint32_t{bytes_[i]} << 16;
    size_t n = bytes_.size() - i;
    if (n > 1) v |= uint32_t{bytes_[i + 1]} << 8;
    if (n > 2) v |= bytes_[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += n > 1 ? kB64[(v >> 6) & 63] : '=';
    out += n > 2 ? kB64[v & 63] : '=';
  }
  return out;
}

std::string Key::Hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes_) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Key> GenerateKey() {
  std::array<uint8_t, kKeyLen> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(corelib::Err("failed to read random bytes"));
  }
  return Key(b);
}

Result<Key> GeneratePrivateKey() {
  auto k = GenerateKey();
  if (!k.has_value()) return k;
  std::array<uint8_t, kKeyLen> b = k->Bytes();
  // Clears the low three bits, making the scalar a multiple of 8.
  b[0] &= 248;
  // Clears the top bit and sets the one below: 0xff becomes 0x7f and 0x00 becomes 0x40.
  b[31] = static_cast<uint8_t>((b[31] & 127) | 64);
  return Key(b);
}

Result<Key> ParseKey(std::string_view text) {
  // 32 bytes are 43 significant characters and one '='.
  if (text.size() != 44 || text[43] != '=') {
    return Fail(Errorf("invalid key: want 44 characters ending in '=', got {}",
                       text.size()));
  }
  std::array<uint8_t, kKeyLen> b{};
  size_t out = 0;
  uint32_t acc = 0;
  int bits = 0;
  // 43 characters carry 258 bits, so out reaches 32 exactly, with two bits left over.
  for (size_t i = 0; i < 43; ++i) {
    int v = B64Value(text[i]);
    if (v < 0) {
      return Fail(Errorf("invalid key: illegal base64 data at input byte {}", i));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      b[out++] = static_cast<uint8_t>(acc >> bits);
      // Keeps just the bits not yet written out: 4, 2 or 0 of them.
      acc &= (1u << bits) - 1;
    }
  }
  return Key(b);
}

Result<Key> ParseHexKey(std::string_view text) {
  if (text.size() != 2 * kKeyLen) {
    return Fail(Errorf("invalid hex key: length {}", text.size()));
  }
  std::array<uint8_t, kKeyLen> b{};
  for (size_t i = 0; i < kKeyLen; ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    // The position given is that of the pair's first digit, so a bad character at 5 is reported as
    // 4.
    if (hi < 0 || lo < 0) return Fail(Errorf("invalid hex key: at byte {}", 2 * i));
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Key(b);
}

}  // namespace utils::wgctrl
