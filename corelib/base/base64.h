// Base64 of RFC 4648, in the standard or the URL-safe alphabet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corelib {

std::string Base64Encode(std::string_view data, bool url_safe, bool pad);

// Either alphabet, padded or not; nullopt for any other text.
std::optional<std::string> Base64Decode(std::string_view text);

} // namespace corelib
