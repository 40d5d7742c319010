// The file-name test of kelmarc's uploads and feedback attachments: only
// names that every common desktop file system accepts and that stay one
// harmless path element.
#pragma once

#include <string_view>

namespace utils {

// True when name (one path element) is safe to hand to the manager.
bool IsSafeFilename(std::string_view name);

// A device name that some systems reserve whatever the extension
// ("CON", "aux.tar.gz", " lpt1").
bool isWindowsReservedName(std::string_view name);

// May a file name hold this character: printable, no control character, none
// of the characters reserved on common file systems.
bool isAllowedFilenameRune(int rune);

}  // namespace utils
