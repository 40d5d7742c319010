// A configuration client for WireGuard devices of either implementation:
// the kernel's (generic netlink) and the userspace one (a socket per device
// under /var/run/wireguard). Open one per operation and close it after.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "utils/wgctrl/types.h"
#include "utils/wgctrl/uapi.h"

namespace utils::wgctrl {

// The cause of every failure that names a device which does not exist.
inline const corelib::Err ErrDeviceNotFound("device not found");

namespace genl {
class Kernel;
}

struct ClientOptions {
  std::string socket_dir{uapi::kSocketDir};
  bool kernel = true;  // false: the userspace implementation only
};

class Client {
 public:
  static corelib::Result<std::unique_ptr<Client>> New(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  corelib::Result<void> Close();

  // Every device of both implementations, sorted by name within each.
  corelib::Result<std::vector<Device>> Devices();
  corelib::Result<Device> GetDevice(const std::string& name);
  corelib::Result<void> ConfigureDevice(const std::string& name, const Config& cfg);

 private:
  explicit Client(ClientOptions opts);
  ClientOptions opts_;
  std::unique_ptr<genl::Kernel> kernel_;
};

}  // namespace utils::wgctrl
