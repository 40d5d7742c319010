/*
 * Builds the otpauth address of an authenticator key and draws a text as a QR code with half-block
 * characters. The address escapes its parts in two ways, the label as a path segment and the query
 * values as form text, and both escapers go byte by byte through the same helpers.
 */
#include "client/cli/headerless/totp.h"

#include <exception>
#include <string>

#include <qrcodegen.hpp>

namespace client::cli::headerless {

namespace {

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void percent(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  out += '%';
  // The high four bits pick the first digit, the low four the second: '/' is 0x2F and becomes %2F.
  // The unsigned parameter keeps bytes from 0x80 up from giving a negative index.
  out += hex[c >> 4];
  out += hex[c & 15];
}

constexpr int kQuietZone = 4;

}  // namespace

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (alnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string totpKeyURI(std::string_view label, std::string_view issuer, std::string_view secret) {
  return "otpauth://totp/" + pathEscape(label) + "?issuer=" + queryEscape(issuer) + "&secret=" + queryEscape(secret);
}

std::optional<std::string> qrHalfBlocks(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::optional<QrCode> qr;
  try {
    // Level M exactly: no raising of the level when the symbol has room.
    qr.emplace(QrCode::encodeSegments(QrSegment::makeSegments(std::string(text).c_str()), QrCode::Ecc::MEDIUM,
                                      QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const int size = qr->getSize();
  const int lo = -kQuietZone, hi = size + kQuietZone;  // module rows and columns drawn: [lo, hi)
  // Light: the quiet zone and the light modules; below the last row nothing.
  auto light = [&](int x, int y) { return y < hi && !qr->getModule(x, y); };
  std::string out;
  // The height is odd, so the last pass has only an upper row: size 21 gives rows -4 to 24, and at
  // y = 24 the lower half is row 25, which light rejects.
  for (int y = lo; y < hi; y += 2) {
    for (int x = lo; x < hi; ++x) {
      // Coordinates outside the symbol read as not dark from getModule, which is what draws the
      // quiet zone.
      const bool up = light(x, y), down = light(x, y + 1);
      if (up && down) {
        out += "\u2588";
      } else if (up) {
        out += "\u2580";
      } else if (down) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace client::cli::headerless
