// The machine side of a WireGuard device: the kernel link, or, where the
// kernel has no WireGuard, the userspace implementation's process that owns
// a TUN link of the same name and a configuration socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "corelib/base/err.h"

namespace client::daemon::provider::vdev {

// One new-link request (create, exclusive, acknowledge) of kind "wireguard"
// with this name and MTU. A link of that name that exists already fails
// (EEXIST). A kernel without WireGuard answers EOPNOTSUPP.
corelib::Result<void> CreateWireGuardLink(const std::string& name, uint32_t mtu);

// True when err is the kernel's answer that it has no such link kind.
bool IsUnknownLinkKind(const corelib::Err& err);

// Starts `wireguard-go <name>`, waits for its socket in socketDir and sets
// the MTU of the TUN link it made. A socket left by an ended process is
// removed first.
corelib::Result<void> StartUserspaceDevice(const std::string& name, uint32_t mtu,
                                           const std::string& socketDir);

// After the link was deleted: waits (bounded) for the userspace process
// `pid` (taken from UserspaceDevicePid before the deletion) to end and its
// socket socketDir/<name>.sock to go; a process that stays is terminated and
// a socket it leaves is removed.
void AwaitUserspaceDeviceEnd(const std::string& name, const std::string& socketDir, int pid,
                             std::chrono::milliseconds bound = std::chrono::seconds(3));

// The process id behind a live configuration socket, or 0.
int UserspaceDevicePid(const std::string& name, const std::string& socketDir);

}  // namespace client::daemon::provider::vdev
