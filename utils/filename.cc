/*
 * Decides whether a text can serve as a single file name. IsSafeFilename runs cheap checks on the
 * whole name first, then decodes it rune by rune through isAllowedFilenameRune, and last asks
 * isWindowsReservedName.
 */
#include "utils/filename.h"

#include <cctype>
#include <string>

#include "corelib/base/quote.h"

namespace utils {

bool isWindowsReservedName(std::string_view name) {
  // Only the part before the first dot counts, and blanks are trimmed after the cut, so "nul .txt"
  // becomes "nul" and is caught.
  name = name.substr(0, name.find('.'));
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  std::string up(name);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  // Exactly one digit from 1 to 9 may follow: COM1 is reserved, COM0 and LPT10 are not.
  return up.size() == 4 && (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0) && up[3] >= '1' &&
         up[3] <= '9';
}

bool isAllowedFilenameRune(int r) {
  if (r <= 31 || (r >= 127 && r <= 159)) return false;
  switch (r) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return false;
    default:
      return corelib::IsPrint(r);
  }
}

bool IsSafeFilename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  // The limit is in bytes: 100 characters of three bytes each make 300 and are refused.
  if (name.size() > 255) return false;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const int r = corelib::DecodeRune(name, i, len);
    if (r < 0 || !isAllowedFilenameRune(r)) return false;  // invalid UTF-8 as well
    i += len;
  }
  return !isWindowsReservedName(name);
}

}  // namespace utils
