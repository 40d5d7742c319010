// The one way a text that kelmarc did not write itself (names, feedback
// content, file names, failure texts: what the manager sends, through the
// daemon) reaches the terminal.
#pragma once

#include <string>
#include <string_view>

#include "corelib/base/quote.h"

namespace client::cli::headerless {

// Control characters (ESC among them) in a visible escaped form, so that a
// name cannot clear the screen, set the window title or colour what follows;
// printable text of any script as it is. multiline keeps tab and line end,
// for a field that may hold several lines.
inline std::string shown(std::string_view text, bool multiline = false) {
  return corelib::EscapeControls(text, multiline);
}

}  // namespace client::cli::headerless
