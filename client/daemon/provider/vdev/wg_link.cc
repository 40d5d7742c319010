/*
 * Makes and ends the machine side of a WireGuard device by two routes. The kernel route builds one
 * rtnetlink request by hand and waits for its acknowledgement; the userspace route runs
 * wireguard-go and judges its state from the configuration socket. ProbeSocket sorts that socket
 * into missing, live or stale, and the start, the pid lookup and the wait for the end decide by
 * its answer. The pid has to be read while the socket still answers, before the link is deleted,
 * because the wait needs it to see the process go.
 */
#include "client/daemon/provider/vdev/wg_link.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corelib/base/fd.h"
#include "utils/exec.h"
#include "utils/netlink/netlink.h"
#include "utils/wgctrl/uapi.h"

namespace client::daemon::provider::vdev {
namespace {

using corelib::Err;
using corelib::Fail;
using corelib::Fd;
using corelib::Result;

// Appends one netlink attribute: header, payload, then zero padding to 4 bytes. nla_len leaves the
// padding out: "wireguard" with its NUL is 10 bytes, so nla_len is 14 while the buffer grows by
// 16. With len 0 just the header is added, which opens a nested attribute.
void PutAttr(std::vector<uint8_t>& buf, uint16_t type, const void* data, size_t len) {
  nlattr a{};
  a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
  a.nla_type = type;
  const auto* ab = reinterpret_cast<const uint8_t*>(&a);
  buf.insert(buf.end(), ab, ab + sizeof(a));
  const auto* db = static_cast<const uint8_t*>(data);
  buf.insert(buf.end(), db, db + len);
  buf.resize(NLMSG_ALIGN(buf.size()), 0);
}

// kStale means that something is at the path but no connection to it could be made. A path too
// long for sun_path and a failed socket() count as stale too.
enum class SocketState { kMissing, kLive, kStale };

SocketState ProbeSocket(const std::string& path, int* pid) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return SocketState::kMissing;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, which the zeroed sa supplies after the copy.
  if (path.size() >= sizeof(sa.sun_path)) return SocketState::kStale;
  std::memcpy(sa.sun_path, path.data(), path.size());
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return SocketState::kStale;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // The file can vanish between lstat and connect; ENOENT then means missing, and there is
    // nothing left to unlink.
    return errno == ENOENT ? SocketState::kMissing : SocketState::kStale;
  }
  if (pid != nullptr) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    *pid = ::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
  }
  return SocketState::kLive;
}

// Alive and not a zombie waiting to be reaped.
bool ProcessRunning(int pid) {
  // Signal 0 delivers nothing and just tests whether the pid can be signalled. Zero and negative
  // values are turned away first because kill takes them as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may hold spaces or a ')' itself, so the last one is
  // searched. In "123 (wireguard-go) S 1" the state letter is two characters after it. A line that
  // is empty or cut short counts as running.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

}  // namespace

Result<void> CreateWireGuardLink(const std::string& name, uint32_t mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail(corelib::ErrnoError(EINVAL));
  // Room for the message header comes first and is filled last, when the total length is known and
  // the vector no longer moves.
  std::vector<uint8_t> buf(NLMSG_HDRLEN);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  const auto* ib = reinterpret_cast<const uint8_t*>(&ifi);
  buf.insert(buf.end(), ib, ib + sizeof(ifi));
  buf.resize(NLMSG_ALIGN(buf.size()), 0);
  PutAttr(buf, IFLA_IFNAME, name.c_str(), name.size() + 1);
  PutAttr(buf, IFLA_MTU, &mtu, sizeof(mtu));
  // An offset, not a pointer, marks the nested attribute, since the next PutAttr may reallocate
  // buf. Its length is patched afterwards to cover the kind inside: 4 + 16 = 20 bytes.
  size_t info_at = buf.size();
  PutAttr(buf, IFLA_LINKINFO, nullptr, 0);
  PutAttr(buf, IFLA_INFO_KIND, "wireguard", sizeof("wireguard"));
  reinterpret_cast<nlattr*>(buf.data() + info_at)->nla_len = static_cast<uint16_t>(buf.size() - info_at);
  auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
  h->nlmsg_len = static_cast<uint32_t>(buf.size());
  h->nlmsg_type = RTM_NEWLINK;
  // NLM_F_ACK makes the kernel answer a success as well; without it the loop below would run into
  // the receive timeout after a link was made.
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  h->nlmsg_seq = 1;

  Fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!s) return Fail(corelib::ErrnoError(errno));
  // Without an answer in five seconds recv fails, and the caller gets that errno instead of
  // hanging.
  timeval tv{5, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return Fail(corelib::ErrnoError(errno));
  }
  std::vector<uint8_t> in(8192);
  for (;;) {
    ssize_t n = ::recv(s.get(), in.data(), in.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(corelib::ErrnoError(errno));
    int len = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(in.data()); NLMSG_OK(m, len); m = NLMSG_NEXT(m, len)) {
      if (m->nlmsg_seq != 1 || m->nlmsg_type != NLMSG_ERROR) continue;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
      // An NLMSG_ERROR message with error 0 is the acknowledgement. A failure carries a negative
      // errno: -17 is turned into 17, EEXIST.
      if (e->error == 0) return corelib::Ok();
      return Fail(corelib::ErrnoError(-e->error));
    }
  }
}

bool IsUnknownLinkKind(const Err& err) { return corelib::IsErrno(err, EOPNOTSUPP); }

// A live socket whose peer credentials cannot be read gives 0 as well, so 0 does not prove that no
// process is there.
int UserspaceDevicePid(const std::string& name, const std::string& socketDir) {
  int pid = 0;
  if (ProbeSocket(utils::wgctrl::uapi::SocketPath(socketDir, name), &pid) != SocketState::kLive) return 0;
  return pid;
}

Result<void> StartUserspaceDevice(const std::string& name, uint32_t mtu, const std::string& socketDir) {
  const std::string path = utils::wgctrl::uapi::SocketPath(socketDir, name);
  // A process of an earlier device may still be on its way out (its link was
  // just deleted); one that stays would answer for the new device.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    SocketState st = ProbeSocket(path, nullptr);
    if (st == SocketState::kMissing) break;
    // Nobody answers on a stale socket, so it is removed at once instead of waiting out the
    // deadline.
    if (st == SocketState::kStale) {
      ::unlink(path.c_str());
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(corelib::Errorf("a userspace WireGuard process still serves {}", path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The tool puts itself in the background once the device is ready.
  utils::Command cmd{.name = "wireguard-go", .args = {name}};
  cmd.timeout = std::chrono::seconds(10);
  if (auto r = utils::RunCommand(cmd); !r.has_value()) return Fail(corelib::Wrap(r.error(), "start wireguard-go"));
  // The socket is listening before the background process has taken over the
  // device (and set its own MTU); an answered request shows it has.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Any failure of the request counts as not ready yet and is tried again until the deadline.
  while (!utils::wgctrl::uapi::Get(path, name).has_value()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(corelib::Errorf("wireguard-go did not open {}", path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process made the link, so its index has to be looked up by name. The MTU is set last
  // because the process would overwrite an earlier value with its own.
  auto link = utils::netlink::LinkByName(name);
  if (!link.has_value()) return Fail(link.error());
  return utils::netlink::LinkSetMTU(link->index, mtu);
}

// Can take about twice the bound: with 3 seconds, the process gets 3 to end by itself and, after
// SIGTERM, 3 more. With pid 0 no signal is sent and the socket alone decides.
void AwaitUserspaceDeviceEnd(const std::string& name, const std::string& socketDir, int pid,
                             std::chrono::milliseconds bound) {
  const std::string path = utils::wgctrl::uapi::SocketPath(socketDir, name);
  auto deadline = std::chrono::steady_clock::now() + bound;
  bool terminated = false;
  for (;;) {
    // Both must hold, as the socket can stop answering while the process is still running down.
    bool gone = ProbeSocket(path, nullptr) != SocketState::kLive && !ProcessRunning(pid);
    if (gone) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (terminated || pid <= 0) break;
      ::kill(pid, SIGTERM);
      terminated = true;
      deadline = std::chrono::steady_clock::now() + bound;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A socket that still answers is left in place; just one without a listener is unlinked.
  if (ProbeSocket(path, nullptr) == SocketState::kStale) ::unlink(path.c_str());
}

}  // namespace client::daemon::provider::vdev
