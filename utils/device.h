// Clearing the way for a new network device.
#pragma once

#include <string>

namespace utils {

// Removes a left-over link named devName: sets it down and, only when that
// worked, deletes it. Reports nothing (a missing link is the normal case).
void ResolveDeviceNameConflict(const std::string& devName);

}  // namespace utils
