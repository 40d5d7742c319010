/*
 * Converts between bytes and base64 text through a 32-bit accumulator. Input is shifted in at the
 * bottom, `bits` counts what is still pending, and used bits drop off the top of the unsigned
 * value without harm.
 */
#include "corelib/base/base64.h"

#include <cstdint>

namespace corelib {
namespace {

// Knows both alphabets at once, so the decoder needs no flag; -1 marks any other character.
int Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '-' || c == '+')
    return 62;
  if (c == '_' || c == '/')
    return 63;
  return -1;
}

} // namespace

std::string Base64Encode(std::string_view data, bool url_safe, bool pad) {
  const char *alphabet =
      url_safe
          ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((data.size() + 2) / 3));
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3f];
    }
  }
  // One byte leaves 2 bits over, two bytes leave 4; zeros fill the last digit. 0xfb gives "+",
  // then binary 11 becomes 110000, "w".
  if (bits > 0)
    out += alphabet[(acc << (6 - bits)) & 0x3f];
  if (pad) {
    while (out.size() % 4 != 0)
      out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view s) {
  while (!s.empty() && s.back() == '=')
    s.remove_suffix(1);
  // A single left-over digit holds 6 bits, too few for a byte.
  if (s.size() % 4 == 1)
    return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = Value(c);
    if (v < 0)
      return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

} // namespace corelib
