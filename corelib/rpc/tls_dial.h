// The client's TLS over a connected socket: the handshake with ALPN h2, the
// roots and the name the server's certificate must prove, and what a refusal
// was (a peer that speaks no TLS, or a handshake that failed), all within the
// bound of the connect that opened the socket.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <string>

#include "corelib/rpc/channel_options.h"
#include "corelib/rpc/status.h"

namespace corelib::rpc {

// What a connect or a handshake waits within: the call's deadline, or the
// channel's connect bound; and the call's cancellation.
struct ConnectBound {
  std::chrono::steady_clock::time_point until;
  bool callDeadline = false;
  std::function<bool()> cancelled;
  std::string what;  // "connect to 127.0.0.1:9"

  // Waits for `events` on fd; false with *failed when the bound passed or
  // the call was cancelled first.
  bool Wait(int fd, short events, Status* failed) const;
};

// The TLS session over fd, its handshake done, with ALPN h2; null with
// *failed otherwise. The bytes go through memory BIOs: the connection's
// thread does the socket's reads and writes itself. A failure of the
// handshake itself is UNAVAILABLE with "authentication handshake failed" in
// its text and tells a peer that speaks no TLS (kNotTls) from the rest
// (kHandshake); a bound or a socket failure on the way keeps its own status.
SSL* TlsHandshake(int fd, const ChannelOptions& o, const std::string& host, const ConnectBound& bound, Status* failed);

// The OpenSSL errors queued on this thread, oldest first; the queue is
// emptied.
std::string SslErrors();

// strerror's text for err, as the socket calls' failures carry it.
std::string SysErrorText(int err);

}  // namespace corelib::rpc
