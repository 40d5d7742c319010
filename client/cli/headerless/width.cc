#include "client/cli/headerless/width.h"

#include <utf8proc.h>

#include "corelib/base/quote.h"

namespace client::cli::headerless {

int runeWidth(int rune) {
  if (rune < 0 || rune > 0x10FFFF) rune = 0xFFFD;
  switch (utf8proc_category(rune)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
      return 0;
    default:
      break;
  }
  // utf8proc gives width 2 exactly to the Wide and Fullwidth classes (its
  // zero widths are categories handled above or counted as one here).
  return utf8proc_charwidth(rune) == 2 ? 2 : 1;
}

size_t displayWidth(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    w += static_cast<size_t>(runeWidth(corelib::DecodeRune(s, i, len)));
    i += len;
  }
  return w;
}

std::string padString(std::string_view s, size_t width) {
  std::string out(s);
  const size_t w = displayWidth(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

}  // namespace client::cli::headerless
