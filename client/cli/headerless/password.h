// Hidden input from the terminal (passwords): echo is off while the line is
// typed and comes back on every way out, a termination signal included.
#pragma once

#include <string>

#include "corelib/base/err.h"

namespace client::cli::headerless {

// Reads one line from the terminal on fd with echo off. A carriage return is
// dropped, a backspace removes the byte before it; the line is not trimmed.
// Fails when fd is no terminal; end of input before any byte fails with "EOF".
corelib::Result<std::string> ReadPassword(int fd);

}  // namespace client::cli::headerless
