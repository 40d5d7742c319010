// Hidden input from the terminal (passwords): echo is off while the line is
// typed and comes back on every way out, a termination signal included.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "corelib/base/err.h"

namespace client::cli::headerless {

// Prints prompt to out and reads one line from the terminal on fd with echo
// off. Echo goes off before the prompt shows, so nothing typed after it is
// echoed. A carriage return is dropped, a backspace removes the byte before
// it; the line is not trimmed. Fails when fd is no terminal (after the
// prompt); end of input before any byte fails with "EOF".
corelib::Result<std::string> ReadPassword(int fd, std::ostream& out, std::string_view prompt);

}  // namespace client::cli::headerless
