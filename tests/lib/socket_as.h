// Connections to a Unix socket made as another user from inside a root test,
// so that the server sees that user's peer credentials: the connecting
// thread alone takes the user's ids (raw system calls: glibc's setresuid
// changes every thread of the process) and ends right after connect.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace testlib {

// A connected socket whose peer credentials are uid:gid; -1 on failure.
// With SOCK_NONBLOCK in `flags` the connect fails at once (EAGAIN) while the
// server's backlog is full, instead of waiting for the server to accept.
inline int ConnectUnixAs(const std::string& path, uid_t uid, gid_t gid, int flags = 0) {
  int out = -1;
  std::thread([&] {
    if (::syscall(SYS_setresgid, -1, gid, -1) != 0) return;
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return;
    }
    out = fd;
  }).join();
  return out;
}

// A gRPC channel over one connection made as uid:gid (it does not reconnect).
inline std::shared_ptr<grpc::Channel> ChannelAs(const std::string& path, uid_t uid, gid_t gid) {
  const int fd = ConnectUnixAs(path, uid, gid);
  if (fd < 0) return nullptr;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomInsecureChannelFromFd("unix:" + path, fd, args);
}

// The client preface of HTTP/2 and nothing more: a connection that never
// makes a call.
inline bool SendPreface(int fd) {
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // A connection the server refused is already closed: no SIGPIPE for that.
  return ::send(fd, kPreface, sizeof(kPreface) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(kPreface) - 1);
}

// Whether the server closes the connection within `wait`, reading (and
// dropping) whatever it sends before.
inline bool ClosedByPeer(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset
  }
}

}  // namespace testlib
