/*
 * Reports the daemon's state to the service manager in a single datagram. The text is built by a
 * function without side effects; the sender opens a new socket for the call, connects it to the
 * address from the environment and sends. Nothing is kept between calls, and the first step that
 * fails decides the error returned.
 */
#include "client/daemon/systemd_notify.h"

#include "corelib/base/fd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace client::daemon {

std::string notifyMessage(const std::string& status, systemdState state) {
  std::string msg;
  if (state == systemdStateReady) msg += "READY=1\n";
  if (state == systemdStateStopping) msg += "STOPPING=1\n";
  if (!status.empty()) msg += "STATUS=" + status + "\n";
  return msg;
}

corelib::Result<void> notifySystemd(const std::string& status, systemdState state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return corelib::Ok();
  const std::string name = env;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path leaves one byte for its closing NUL, an abstract name needs none: with Linux's 108-byte
  // sun_path that allows 107 and 108 bytes.
  if (name.size() > sizeof(addr.sun_path) - (name[0] == '@' ? 0 : 1)) {
    return corelib::Fail(corelib::OsError("dial unixgram", name, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract address is exactly its bytes, the leading NUL included.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // Passing sizeof(addr) instead would make the trailing zeros part of an abstract name, and the
  // connect would look for another socket.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

  const corelib::Fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return corelib::Fail(corelib::OsError("socket", "", errno));
  corelib::Result<void> result = corelib::Ok();
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    result = corelib::Fail(corelib::OsError("dial unixgram", name, errno));
  } else {
    const std::string msg = notifyMessage(status, state);
    ssize_t n;
    do {
      // A datagram goes out whole or not at all, so a retry after EINTR repeats nothing and no
      // partial count is checked.
      n = send(sock.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) result = corelib::Fail(corelib::OsError("write", name, errno));
  }
  return result;
}

}  // namespace client::daemon
