// Port-health probe of the tunnel: a UDP echo through the overlay.
#pragma once

#include <chrono>
#include <string>

namespace utils {

struct ProbeResult {
  std::chrono::nanoseconds rtt{0};
  bool ok = false;
};

// Sends the current time as an 8-byte big-endian nanosecond stamp to
// virIP:port and waits up to `timeout` for any answer of 8 bytes or more
// from there. Every failure is {0, false}.
ProbeResult ProbeUDPEcho(const std::string& virIP, int port, std::chrono::nanoseconds timeout);

}  // namespace utils
