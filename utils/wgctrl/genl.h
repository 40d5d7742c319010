// The kernel implementation's configuration interface: generic-netlink
// family "wireguard", one get-device dump and one set-device request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "utils/wgctrl/types.h"

struct nl_sock;

namespace utils::wgctrl::genl {

// The largest request message: a nested attribute's length field has 16
// bits, and no nest can outgrow a message of this size.
inline constexpr size_t kMaxMessageLen = 0xffff;

// Message bytes as sent, with sequence number and port id left 0 (the
// socket fills them in).
corelib::Result<std::vector<uint8_t>> BuildGetDevice(uint16_t family, const std::string& name);
// A set-device request as the messages it takes, in sending order. What does
// not fit into one message of max_len bytes goes on in the next: a peer cut
// off is repeated under its key alone with the rest of its allowed networks,
// which are then added to the ones before.
corelib::Result<std::vector<std::vector<uint8_t>>> BuildSetDevice(uint16_t family, const std::string& name,
                                                                  const Config& cfg,
                                                                  size_t max_len = kMaxMessageLen);
// Adds one message of a get-device dump to `dev`. A dump may split a peer's
// allowed networks over messages; a peer that repeats the last one's key
// continues it.
corelib::Result<void> ParseDeviceMessage(const uint8_t* data, size_t len, Device& dev);

class Kernel {
 public:
  // nullptr (and no error) when the kernel has no WireGuard family.
  static corelib::Result<std::unique_ptr<Kernel>> Open();
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // ENODEV (the cause) when there is no such kernel device.
  corelib::Result<Device> Get(const std::string& name);
  corelib::Result<void> Set(const std::string& name, const Config& cfg);
  // Names of the links of kind "wireguard".
  corelib::Result<std::vector<std::string>> Names();

 private:
  Kernel(nl_sock* sk, uint16_t family) : sk_(sk), family_(family) {}
  nl_sock* sk_;
  uint16_t family_;
};

}  // namespace utils::wgctrl::genl
