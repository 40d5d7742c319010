// Text helpers shared by the log, config and helper packages.
#pragma once

#include <string>
#include <string_view>

namespace corelib {

// The %q form: double quotes, Go-style escapes (\n, \t, \\, \", \xNN for
// control and invalid bytes, \uXXXX / \UXXXXXXXX for unprintable runes),
// printable Unicode kept as it is.
std::string Quote(std::string_view s);

// A text from outside (a caller, the manager) made safe to show: control
// characters (C0, DEL, C1) and invalid UTF-8 in a visible escaped form
// (\n, \t, \r, \xNN for bytes and C0, \u00NN for C1), everything else,
// printable text of any script included, as it is. keep_layout leaves tab
// and line end raw, for a terminal field that may hold several lines.
std::string EscapeControls(std::string_view s, bool keep_layout = false);

// The longest text a log line takes from outside before it is cut.
inline constexpr size_t kLogTextMax = 1024;

// EscapeControls for a log line, never with a raw line end, cut once the
// escaped text would pass max bytes (never inside a rune or an escape) with
// the marker "...(N more bytes)", N the bytes of s left out, so a caller can
// neither forge a line nor write a longer one.
std::string LogText(std::string_view s, size_t max = kLogTextMax);

// A text for an HTML page: & < > " ' as character references.
std::string HtmlEscape(std::string_view s);

// Decodes one UTF-8 rune starting at s[i]. Returns the rune and sets len to
// its length; on an invalid sequence returns -1 with len 1.
int DecodeRune(std::string_view s, size_t i, size_t& len);

// Printable in Go's sense: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(int rune);

}  // namespace corelib
