// A TLS handshake of our own with the manager before its gRPC channel is
// made: gRPC's TLS failures all read alike, while the connect logic must
// tell a manager that speaks no TLS (plaintext may follow) from one whose
// certificate does not verify (plaintext must never follow).
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "corelib/base/err.h"
#include "corelib/base/ip.h"

namespace client::daemon::server {

// The peer could not be reached at all; the gRPC attempt reports that.
inline const corelib::Err ErrProbeUnreachable("tls probe: manager not reachable");
// The probe was stopped (its control call cancelled, the daemon stopping).
inline const corelib::Err ErrProbeCancelled = corelib::Err("tls probe: cancelled").WithCode(1);

// Connects to ip:port and runs a TLS handshake with serverName as SNI and
// as the name the certificate must carry, verified against the system's
// trusted roots (rootsPem overrides them, for tests). Failures:
//   ErrProbeUnreachable (wrapped) when the TCP connection fails;
//   "transport: authentication handshake failed: tls: first record does not
//   look like a TLS handshake" when the peer answers with anything but TLS;
//   "transport: authentication handshake failed: tls: failed to verify
//   certificate: <reason>" when the certificate does not verify;
//   "transport: authentication handshake failed: <reason>" otherwise;
//   ErrProbeCancelled (gRPC's CANCELLED code attached) when `stop` came
//   before the deadline.
corelib::Result<void> ProbeTLS(const corelib::IPAddr& ip, int port, const std::string& serverName,
                               std::chrono::system_clock::time_point deadline, std::stop_token stop = {},
                               const std::string& rootsPem = "");

}  // namespace client::daemon::server
