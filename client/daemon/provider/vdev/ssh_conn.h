// One SSH connection of the tunnel with its "tun-l3-v2" channel, over
// libssh2.
//
// A libssh2 session is not thread-safe. Dial and OpenChannel run before any
// task starts; after that the connection belongs to one thread, the tunnel's
// pump, which makes every call in non-blocking mode and waits with poll on
// the socket and the stop eventfd. Only Stop may be called from elsewhere;
// Close once that thread has been joined.
//
// libssh2 holds one partly sent packet at a time, and a later send of
// another kind would finish that one and report its own data as sent. So a
// call that would block with a packet half on the socket is repeated, with
// the same arguments, before any other call (see Owner).
//
// Requests the server sends on the channel are answered by libssh2 itself:
// a failure with no payload when a reply is wanted.
#pragma once

#include <libssh2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/daemon/provider/vdev/ssh_key.h"
#include "corelib/base/err.h"
#include "corelib/base/fd.h"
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
  // Which call has a packet half on the socket and must be repeated first.
  enum class Owner { kNone, kRead, kWrite };

  // TCP, SSH handshake, host key check, public-key authentication.
  static corelib::Result<std::unique_ptr<SSHConnection>> Dial(const SSHDialConfig& conf);
  ~SSHConnection();
  SSHConnection(const SSHConnection&) = delete;
  SSHConnection& operator=(const SSHConnection&) = delete;

  // Opens the one channel of this connection (no extra data), within the
  // rest of the handshake time bound.
  corelib::Result<void> OpenChannel(std::string_view type);

  // Non-blocking channel data, for the owning thread only.
  // Read: bytes read, 0 at the end of the channel, kWouldBlock when nothing
  // is there yet. A len of 0 only takes in what arrived (window changes,
  // requests, replies) and never reports the end.
  static constexpr long kWouldBlock = -1;
  corelib::Result<long> Read(uint8_t* buf, size_t len);
  // Write: bytes the channel took, 0 when it would block (full window or
  // socket). After 0 the same bytes must be offered again.
  corelib::Result<size_t> Write(const uint8_t* buf, size_t len);
  // Whether a Read would give data or the end without waiting for the
  // socket.
  bool ReadReady();
  Owner owner() const { return owner_; }
  // The poll events the last call that would block waits for.
  short BlockedEvents() const;

  // Sends one keepalive global request that wants a reply, after dropping
  // the replies to earlier ones; false when it was not sent because taking
  // in what arrived left a packet half sent. The caller calls it only when
  // the socket is writable and no packet is half sent: libssh2 reports a
  // keepalive that would block as sent and leaves it half on the socket.
  corelib::Result<bool> KeepAlive();

  // Reads of the socket are skipped while it is known to be empty: from a
  // read that came back short until SocketReadable. For a thread that polls
  // the socket for reading whenever it waits to read.
  void GateReads() { gate_reads_ = true; }
  void SocketReadable() { socket_dry_ = false; }
  // The socket read libssh2 calls.
  ssize_t Recv(int fd, void* buf, size_t len, int flags);

  int socket() const { return sock_.get(); }
  int stopFd() const { return stop_fd_.get(); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Wakes the owning thread's wait and makes every later operation fail;
  // idempotent, any thread.
  void Stop();
  // Stops, then frees the channel and the session and closes the socket.
  // The thread that uses the connection must have been joined before.
  void Close();

 private:
  SSHConnection() = default;
  // Waits for what libssh2 is blocked on, or for stop. Returns false on
  // stop or when the deadline passed. Only before the channel is handed on.
  bool Wait(int dirs, std::optional<std::chrono::steady_clock::time_point> deadline);
  int DirsLocked() const;
  // Takes the replies to keepalives off libssh2's queue.
  void DropReplies();
  corelib::Err LastErrorLocked(int rc) const;

  corelib::Fd sock_;
  corelib::Fd stop_fd_;
  std::atomic<bool> stopped_{false};
  bool closed_ = false;
  bool gate_reads_ = false;
  bool socket_dry_ = false;
  bool handshaken_ = false;  // keys agreed: a disconnect message can be sent
  Owner owner_ = Owner::kNone;
  LIBSSH2_SESSION* session_ = nullptr;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  std::chrono::steady_clock::time_point handshake_deadline_;
};

// Bytes libssh2 holds allocated across all sessions (for benchmarks).
int64_t SSHLibraryLiveBytes();

}  // namespace client::daemon::provider::vdev
