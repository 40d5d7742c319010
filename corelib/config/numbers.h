// Text to number and flag parsing shared by the readers, the record decoder
// and the check of default texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/base/err.h"

namespace corelib::config {

// A signed integer of `bits` width. Base prefixes "0x", "0o", "0b" and a lone
// leading 0 (octal) are understood; underscores may separate digits.
// Failures: `parsing "x": invalid syntax`, `parsing "x": value out of range`.
Result<int64_t> ParseInt(std::string_view s, int bits);
// The unsigned form; a sign is a syntax error.
Result<uint64_t> ParseUint(std::string_view s, int bits);
// A decimal or hexadecimal floating-point number, "inf" or "nan", of 32 or
// 64 bits.
Result<double> ParseFloat(std::string_view s, int bits);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> ParseBool(std::string_view s);

// Shortest decimal text that reads back as d, without an exponent.
std::string FormatFloatDecimal(double d);
// Shortest text that reads back as d, with an exponent when shorter.
std::string FormatFloatShort(double d);

}  // namespace corelib::config
