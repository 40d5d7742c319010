/*
 * Turns byte strings that may hold broken UTF-8 or control characters into text for quoting, logs,
 * terminals and HTML. DecodeRune is the base: the quoting and escaping loops call it at the
 * current offset, write one rune or one bad byte, and step by the length used, so a bad byte never
 * stops a scan. EscapeControls and LogText share one escaping step, while HtmlEscape works on
 * single bytes and needs no decoding.
 */
#include "corelib/base/quote.h"

#include <utf8proc.h>

#include <algorithm>

#include <fmt/format.h>

namespace corelib {

int DecodeRune(std::string_view s, size_t i, size_t& len) {
  // Set before any check, so each failure below uses up one byte and the caller's loop still moves
  // on. s[i] is read without a bounds check: i must be below s.size().
  len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  int need;
  int rune;
  // The smallest rune that needs this many bytes; a lower result is an overlong form. Lead bytes
  // C0 and C1 can start only such forms, and F5 upward would pass 0x10FFFF, so the ranges below
  // leave them out.
  int min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 130, then 8364, which is
    // U+20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return -1;
  len = static_cast<size_t>(need) + 1;
  return rune;
}

bool IsPrint(int rune) {
  if (rune == ' ') return true;
  if (rune < 0 || rune > 0x10FFFF) return false;
  // Controls, format characters, surrogates, private-use and unassigned runes and the non-ASCII
  // spaces fall to default, so U+00A0 is not printable.
  switch (utf8proc_category(rune)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int r = DecodeRune(s, i, len);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// The escaped form of the rune at s[i]; sets len to the input bytes it takes.
void AppendEscaped(std::string& out, std::string_view s, size_t i, size_t& len, bool keep_layout) {
  const int r = DecodeRune(s, i, len);
  if (r < 0) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
  } else if (r >= 0x20 && r != 0x7f && !(r >= 0x80 && r <= 0x9f)) {
    out.append(s.substr(i, len));
  } else if (keep_layout && (r == '\t' || r == '\n')) {
    out += static_cast<char>(r);
  } else if (r == '\n') {
    out += "\\n";
  } else if (r == '\r') {
    out += "\\r";
  } else if (r == '\t') {
    out += "\\t";
  } else if (r < 0x80) {
    out += fmt::format("\\x{:02x}", r);
  } else {
    out += fmt::format("\\u{:04x}", r);
  }
}

}  // namespace

std::string EscapeControls(std::string_view s, bool keep_layout) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    AppendEscaped(out, s, i, len, keep_layout);
    i += len;
  }
  return out;
}

std::string LogText(std::string_view s, size_t max) {
  std::string out;
  out.reserve(std::min(s.size(), max));
  // The bound is on the text as written: an escape takes up to six bytes
  // for one of input, so cutting the input would let a line grow sixfold.
  std::string piece;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    piece.clear();
    AppendEscaped(piece, s, i, len, false);
    // Tested on the finished piece, so an escape goes in whole or not at all. max covers the kept
    // text alone; the marker comes on top of it.
    if (out.size() + piece.size() > max) {
      out += fmt::format("...({} more bytes)", s.size() - i);
      return out;
    }
    out += piece;
    i += len;
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // A single pass, so the & of a reference just written is not escaped again. The bytes of
  // multi-byte runes are 0x80 or above and pass through unchanged.
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace corelib
