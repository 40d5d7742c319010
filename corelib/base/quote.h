// Text helpers shared by the log, config and helper packages.
#pragma once

#include <string>
#include <string_view>

namespace corelib {

// The %q form: double quotes, Go-style escapes (\n, \t, \\, \", \xNN for
// control and invalid bytes, \uXXXX / \UXXXXXXXX for unprintable runes),
// printable Unicode kept as it is.
std::string Quote(std::string_view s);

// Decodes one UTF-8 rune starting at s[i]. Returns the rune and sets len to
// its length; on an invalid sequence returns -1 with len 1.
int DecodeRune(std::string_view s, size_t i, size_t& len);

// Printable in Go's sense: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(int rune);

}  // namespace corelib
