/*
 * Turns configuration text into integers, floats and booleans, and doubles back into text. Both
 * integer parsers go through ParseMagnitude, which reads an unsigned magnitude against a limit
 * chosen by its caller and reports a status; the caller then deals with the sign and words the
 * error. Floats go to strtod_l under a fixed C locale, with checks around it for input it would
 * otherwise let through. Errors quote the whole text as given, sign included.
 */
#include "corelib/config/numbers.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "corelib/base/quote.h"

namespace corelib::config {
namespace {

Err SyntaxError(std::string_view s) {
  return Errorf("parsing {}: invalid syntax", Quote(s));
}
Err RangeError(std::string_view s) {
  return Errorf("parsing {}: value out of range", Quote(s));
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Digits and letters give 0 to 35. The 99 lies above the bases in use, so the caller's d >= base
// test also refuses signs, dots and spaces.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view digits, bool after_prefix) {
  // Starting from after_prefix lets 0x_1 pass while _1 is refused; clearing prev_digit at an
  // underscore refuses 1__2.
  bool prev_digit = after_prefix;
  bool prev_underscore = false;
  for (char c : digits) {
    if (c == '_') {
      if (!prev_digit) return false;
      prev_digit = false;
      prev_underscore = true;
    } else {
      prev_digit = true;
      prev_underscore = false;
    }
  }
  return !prev_underscore;
}

enum class ParseStatus { kOk, kSyntax, kRange };

// The magnitude of an unsigned text without sign. Values above `max` give
// kRange (after the whole text was checked for syntax).
ParseStatus ParseMagnitude(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return ParseStatus::kSyntax;
  int base = 10;
  bool prefix = false;
  std::string_view digits = s;
  if (s[0] == '0') {
    // The size test sends a bare 0x to the octal branch, where x is not a digit and gives a syntax
    // error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, digits = s.substr(2), prefix = true;
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, digits = s.substr(2), prefix = true;
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, digits = s.substr(2), prefix = true;
    } else {
      // A leading zero alone means octal; the zero counts as a digit.
      base = 8, digits = s.substr(1);
      if (!UnderscoresOK(digits, true)) return ParseStatus::kSyntax;
      prefix = true;
    }
  }
  if (!UnderscoresOK(digits, prefix)) return ParseStatus::kSyntax;
  bool overflow = false;
  bool any = s[0] == '0' && !prefix;
  uint64_t v = 0;
  for (char c : digits) {
    if (c == '_') continue;
    int d = DigitValue(c);
    if (d >= base) return ParseStatus::kSyntax;
    any = true;
    if (!overflow) {
      // Tests v * base + d > max without forming the product, which could wrap. With max 255 in
      // base 10, the text 256 arrives here with v = 25 and d = 6; (255 - 6) / 10 is 24, so it
      // overflows. For 255 the quotient is 25 and the digit is taken.
      if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        overflow = true;
      } else {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  // "0" alone leaves no digits after the octal zero; that is the number 0.
  if (!any && !(s[0] == '0' && digits.empty())) return ParseStatus::kSyntax;
  if (overflow) return ParseStatus::kRange;
  out = v;
  return ParseStatus::kOk;
}

// Shifting a 64-bit value by 64 is undefined, so full width is a separate case; 8 bits give 255.
uint64_t MaxUnsigned(int bits) { return bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1; }

// Created on first use and kept, so the decimal point is a dot whatever locale the process has
// set.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t v = 0;
  switch (ParseMagnitude(s, MaxUnsigned(bits), v)) {
    case ParseStatus::kOk:
      return v;
    case ParseStatus::kRange:
      return Fail(RangeError(s));
    case ParseStatus::kSyntax:
      break;
  }
  return Fail(SyntaxError(s));
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return Fail(SyntaxError(s));
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body = body.substr(1);
  }
  // Needs bits from 1 to 64. For 8 bits this is 128, so -128 is accepted and 128 is out of range.
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|
  uint64_t mag = 0;
  switch (ParseMagnitude(body, neg ? limit : limit - 1, mag)) {
    case ParseStatus::kOk:
      break;
    case ParseStatus::kRange:
      return Fail(RangeError(s));
    case ParseStatus::kSyntax:
      return Fail(SyntaxError(s));
  }
  // At 64 bits the magnitude 2^63 has no positive int64_t form, so the minimum is built as -(limit
  // - 1) - 1; for 8 bits that is -127 - 1.
  if (neg) return mag == limit ? static_cast<int64_t>(-static_cast<int64_t>(limit - 1) - 1)
                               : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

Result<double> ParseFloat(std::string_view s, int bits) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return Fail(SyntaxError(s));
  const char c0 = s[0];
  // strtod skips leading white space, so the whole-text check below would accept " 1" without this
  // test.
  if (!(c0 == '+' || c0 == '-' || c0 == '.' || (c0 >= '0' && c0 <= '9') || Lower(c0) == 'i' ||
        Lower(c0) == 'n')) {
    return Fail(SyntaxError(s));
  }
  std::string text(s);
  // strtod would also take "nan(...)" and "0x" forms without digits; both
  // are rare enough that the whole-text check below is what matters.
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, CLocale());
  if (end != text.c_str() + text.size() || end == text.c_str()) return Fail(SyntaxError(s));
  // ERANGE also reports underflow, which is let through: 1e999 fails here, while 1e-999 becomes
  // zero.
  if (errno == ERANGE && std::isinf(v)) return Fail(RangeError(s));
  if (bits == 32 && std::isfinite(v) && std::fabs(v) > FLT_MAX) return Fail(RangeError(s));
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(SyntaxError(s));
}

std::string FormatFloatDecimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation can need over 300 characters, for the largest doubles as well as for the
  // smallest fractions.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatFloatShort(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace corelib::config
