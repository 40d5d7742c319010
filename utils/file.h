// Small file helpers of the daemon's configuration module.
#pragma once

#include <string>

#include "corelib/base/err.h"

namespace utils {

// True when the file's status can be read.
bool FileExists(const std::string& file);

// Writes content to filePath: an existing file is truncated and keeps its
// mode; a new one gets 0666 before the umask. A write or flush failure also
// prints a line on standard output.
corelib::Result<void> CreateFile(const std::string& filePath, const std::string& content);

}  // namespace utils
