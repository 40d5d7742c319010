// The authenticator key address of a TOTP set-up and its QR code drawn in
// the terminal, so a phone can scan what the user is asked to enter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace client::cli::headerless {

// One URL path segment: letters, digits and - _ . ~ $ & + : = @ stay, every
// other byte becomes %XX (upper-case hex).
std::string pathEscape(std::string_view s);
// Form encoding: letters, digits and - _ . ~ stay, a blank becomes '+',
// every other byte %XX.
std::string queryEscape(std::string_view s);

// "otpauth://totp/<label>?issuer=<issuer>&secret=<secret>", the label as one
// path segment.
std::string totpKeyURI(std::string_view label, std::string_view issuer, std::string_view secret);

// The QR code of text (error correction M, quiet zone of four modules) as
// lines of half blocks: two module rows per line, light modules drawn, dark
// ones blank, each line ending in '\n'. Nothing when text does not fit.
std::optional<std::string> qrHalfBlocks(std::string_view text);

}  // namespace client::cli::headerless
