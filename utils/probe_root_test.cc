// Runs inside the sandbox: the port range set below is the sandbox's own.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "utils/probe.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

// A probe socket whose kernel-chosen port equals the target's, on a local
// address, is connected to itself and reads back its own datagram. Nothing
// else can listen there, so that must count as no answer. The port range is
// narrowed to the one port so the kernel has to choose it.
TEST(ProbeUDPEcho, OwnDatagramIsNoAnswer) {
  const char* range = "/proc/sys/net/ipv4/ip_local_port_range";
  std::string before;
  {
    std::ifstream in(range);
    std::getline(in, before);
  }
  ASSERT_FALSE(before.empty());
  {
    std::ofstream out(range);
    out << "40000 40000\n";
  }
  for (const char* ip : {"127.0.0.1", "::1"}) {
    EXPECT_FALSE(ProbeUDPEcho(ip, 40000, 300ms).ok) << ip;
  }
  std::ofstream(range) << before << "\n";
}

}  // namespace
}  // namespace utils
