// The userspace implementation's configuration protocol: one Unix stream
// socket per device (<dir>/<name>.sock), a "get=1" or "set=1" request of
// key=value lines closed by an empty line, and an answer closed by
// "errno=N" and an empty line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corelib/base/err.h"
#include "utils/wgctrl/types.h"

namespace utils::wgctrl::uapi {

inline constexpr std::string_view kSocketDir = "/var/run/wireguard";

std::string SocketPath(std::string_view dir, std::string_view name);

// The whole set request, "set=1\n" to the closing empty line.
std::string SetText(const Config& cfg);
// A get answer (everything up to and including the errno line) as a device
// named `name`. A non-zero errno is an error carrying that errno.
corelib::Result<Device> ParseGet(const std::string& name, std::string_view text);
// The errno line of a set answer.
corelib::Result<void> ParseSet(std::string_view text);

// Requests over the socket at `path` (bounded by a few seconds each).
corelib::Result<Device> Get(const std::string& path, const std::string& name);
corelib::Result<void> Set(const std::string& path, const Config& cfg);
// Names of the devices that have a socket in `dir`; none when it is missing.
corelib::Result<std::vector<std::string>> List(const std::string& dir);

}  // namespace utils::wgctrl::uapi
