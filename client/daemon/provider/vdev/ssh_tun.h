// The layer-3 TUN device of the SSH tunnel.
#pragma once

#include <string>
#include <utility>

#include "corelib/base/err.h"
#include "corelib/base/fd.h"
#include "corelib/base/ip.h"

namespace client::daemon::provider::vdev {

// An open TUN device (IFF_TUN | IFF_NO_PI, not persistent: the link goes
// with the last descriptor).
class TunFile {
 public:
  TunFile(corelib::Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  TunFile(const TunFile&) = delete;
  TunFile& operator=(const TunFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  corelib::Fd fd_;
  std::string name_;
};

// Opens /dev/net/tun as devName, sets its MTU, gives it virIP/32 (/128 for
// IPv6) and sets it up.
corelib::Result<std::unique_ptr<TunFile>> createAndOpenClientTUN(const std::string& devName,
                                                                 const corelib::IPAddr& virIP,
                                                                 int mtu);

}  // namespace client::daemon::provider::vdev
