// What a channel is built with: keepalive, the bounds on what the peer
// sends, the connect's bound, TLS. Its own header, so that the pieces below
// the client (the dial, the TLS handshake) need not include the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corelib/rpc/budget.h"

namespace corelib::rpc {

struct ChannelOptions {
  // A PING after this long without a frame from the peer (zero: never), and
  // the connection dropped when its answer has not come this long after;
  // also while no call is open when keepaliveWithoutCalls.
  std::chrono::milliseconds keepaliveTime{0};
  std::chrono::milliseconds keepaliveTimeout{20000};
  bool keepaliveWithoutCalls = false;
  // A shorter keepaliveTime is raised to this: a server counts faster pings
  // as abuse and closes the connection. Only tests lower it.
  std::chrono::milliseconds minKeepaliveTime{10000};
  // Told the keepalive time of the channel's later connections when a server
  // closed one for "too_many_pings"; run on the connection's thread.
  std::function<void(std::chrono::milliseconds)> onKeepaliveBackoff;
  // The largest message a call accepts; a larger one is refused at its
  // prefix and fails its call with RESOURCE_EXHAUSTED.
  size_t maxReceiveMessageBytes = 4 << 20;
  // All the connection may hold: its session's allocations, and what it
  // received and the callers have not read yet.
  size_t memoryBudget = 64 << 20;
  // The budget a connection charges, when the caller wants to see it (a
  // harness checks it comes back to zero); null: one of memoryBudget bytes
  // of the connection's own.
  std::shared_ptr<Budget> budget;
  // The largest header block (response headers or trailers, decoded names
  // and values and 32 bytes more each) a call accepts; advertised in
  // SETTINGS, and a larger one fails the call.
  uint32_t maxHeaderListBytes = 16 << 10;
  // The receive window of each stream: what the peer may send on a call
  // beyond what its reader took.
  uint32_t streamWindow = 4 << 20;
  // The connect's own bound when a call has no deadline.
  std::chrono::milliseconds connectTimeout{20000};
  // :authority; empty: the target's host and port ("localhost" for a
  // Unix socket).
  std::string authority;
  // TLS with ALPN "h2": the peer's certificate verified against
  // rootCertificatesPem (empty: the system's trust store) and tlsServerName
  // (a host name, also sent as SNI, or an IP address).
  bool tls = false;
  std::string tlsServerName;
  std::string rootCertificatesPem;
  // Put before the library's own name in the user-agent header
  // ("kelmarc/1.2.3 kelm-rpc").
  std::string userAgent;
};

}  // namespace corelib::rpc
