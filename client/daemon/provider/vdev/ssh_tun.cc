#include "client/daemon/provider/vdev/ssh_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "utils/netlink/netlink.h"

namespace client::daemon::provider::vdev {

using corelib::Errorf;
using corelib::Fail;
using corelib::Result;

Result<std::unique_ptr<TunFile>> createAndOpenClientTUN(const std::string& devName,
                                                        const corelib::IPAddr& virIP, int mtu) {
  corelib::Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tun) {
    return Fail(Errorf("syscall.Open /dev/net/tun failed: {}", corelib::ErrnoText(errno)));
  }
  struct ifreq req;
  std::memset(&req, 0, sizeof req);
  if (devName.size() >= IFNAMSIZ) {
    return Fail(Errorf("ioctl TUNSETIFF failed: {}", corelib::ErrnoText(EINVAL)));
  }
  std::memcpy(req.ifr_name, devName.data(), devName.size());
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(tun.get(), TUNSETIFF, &req) < 0) {
    return Fail(Errorf("ioctl TUNSETIFF failed: {}", corelib::ErrnoText(errno)));
  }
  auto file = std::make_unique<TunFile>(std::move(tun), devName);

  namespace nl = utils::netlink;
  auto link = nl::LinkByName(devName);
  if (!link.has_value()) return Fail(Errorf("find link by name failed: {}", link.error()));
  if (auto r = nl::LinkSetMTU(link->index, static_cast<uint32_t>(mtu)); !r.has_value()) {
    return Fail(Errorf("set MTU failed: {}", r.error()));
  }
  nl::Addr addr;
  addr.link_index = link->index;
  addr.ip = virIP;
  addr.prefix_len = virIP.Is4() ? 32 : 128;
  if (auto r = nl::AddrAdd(addr); !r.has_value()) {
    return Fail(Errorf("add addr failed: {}", r.error()));
  }
  if (auto r = nl::LinkSetUp(link->index); !r.has_value()) {
    return Fail(Errorf("set link up failed: {}", r.error()));
  }
  return file;
}

}  // namespace client::daemon::provider::vdev
