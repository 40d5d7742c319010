// Display widths of text on a terminal: combining marks and format
// characters take no column, East Asian wide and fullwidth characters two.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace client::cli::headerless {

// Columns one character takes; an invalid byte shows as the replacement
// character (one column).
int runeWidth(int rune);
// The sum of runeWidth over the characters of s.
size_t displayWidth(std::string_view s);
// s with blanks appended up to width columns (unchanged when as wide).
std::string padString(std::string_view s, size_t width);

}  // namespace client::cli::headerless
