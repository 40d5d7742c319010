// One SSH connection of the tunnel with its "tun-l3-v2" channel, over
// libssh2.
//
// A libssh2 session is not thread-safe, so it runs in non-blocking mode and
// every call into it is made under mu_. A caller that gets EAGAIN waits
// outside the lock with poll on the socket, its own wake-up eventfd and the
// connection's stop eventfd. Because any call may pull the other side's
// packets off the socket into libssh2's queue, whoever holds the lock wakes
// the other waiters afterwards when there may be something for them.
//
// Requests the server sends on the channel are answered by libssh2 itself:
// a failure with no payload when a reply is wanted.
#pragma once

#include <libssh2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/daemon/provider/vdev/ssh_key.h"
#include "corelib/base/err.h"
#include "corelib/base/ip.h"

namespace client::daemon::provider::vdev {

// Returned by every operation once the connection is stopped or closed.
inline const corelib::Err ErrConnClosed("use of closed network connection");

struct SSHDialConfig {
  std::optional<corelib::IPAddr> ip;
  int port = 0;
  std::string user;
  std::shared_ptr<const SSHSigner> signer;
  std::optional<HostKeyCheck> hostKey;
  // The TCP connection, and then the SSH handshake, authentication and the
  // opening of the channel together.
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds handshakeTimeout{20000};
};

// "host:port", an IPv6 address in brackets.
std::string JoinHostPort(const std::optional<corelib::IPAddr>& ip, int port);

class SSHConnection {
 public:
  // TCP, SSH handshake, host key check, public-key authentication.
  static corelib::Result<std::unique_ptr<SSHConnection>> Dial(const SSHDialConfig& conf);
  ~SSHConnection();
  SSHConnection(const SSHConnection&) = delete;
  SSHConnection& operator=(const SSHConnection&) = delete;

  // Opens the one channel of this connection (no extra data), within the
  // rest of the handshake time bound.
  corelib::Result<void> OpenChannel(std::string_view type);

  // Channel data. Read returns 0 at the end of the channel. Neither is
  // called by more than one thread at a time.
  corelib::Result<size_t> Read(uint8_t* buf, size_t len);
  corelib::Result<void> Write(const uint8_t* buf, size_t len);

  // Sends one keepalive global request that wants a reply, after dropping
  // the replies to earlier ones. Fails when the connection has ended.
  corelib::Result<void> KeepAlive();

  // Waits up to d; true when the connection was stopped first.
  bool WaitStopped(std::chrono::milliseconds d) const;

  // Wakes every wait and makes every later operation fail; idempotent.
  void Stop();
  // Stops, then frees the channel and the session and closes the socket.
  // The tasks that use the connection must have been joined before.
  void Close();

 private:
  SSHConnection() = default;
  // Waits for what libssh2 is blocked on, or for own_kick/stop. Returns
  // false on stop or when the deadline passed.
  bool Wait(int dirs, int own_kick, std::optional<std::chrono::steady_clock::time_point> deadline);
  int DirsLocked() const;
  // After a libssh2 call by one thread: wake the others that may now
  // proceed.
  void KickOthersLocked(int self_kick);
  corelib::Err LastErrorLocked(int rc) const;

  mutable std::mutex mu_;
  int sock_ = -1;
  int stop_fd_ = -1;
  int read_kick_ = -1;
  int write_kick_ = -1;
  int keep_kick_ = -1;
  bool reader_waiting_ = false;  // under mu_
  bool writer_waiting_ = false;  // under mu_
  bool keeper_waiting_ = false;  // under mu_
  std::atomic<bool> stopped_{false};
  bool closed_ = false;  // under mu_
  bool handshaken_ = false;  // keys agreed: a disconnect message can be sent
  LIBSSH2_SESSION* session_ = nullptr;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  std::chrono::steady_clock::time_point handshake_deadline_;
};

// Bytes libssh2 holds allocated across all sessions (for benchmarks).
int64_t SSHLibraryLiveBytes();

}  // namespace client::daemon::provider::vdev
