/*
 * Makes version-4 identifiers by filling 16 bytes from the kernel and fixing six bits, and prints
 * them as dashed hex.
 */
#include "corelib/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "corelib/base/err.h"

namespace corelib::uuid {

namespace {

void FillRandom(uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    // May deliver fewer bytes than asked, so the loop asks for the rest.
    ssize_t got = getrandom(p + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom: %s\n", ErrnoText(errno).c_str());
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 0x0f];
  }
  return s;
}

UUID New() {
  UUID u;
  FillRandom(u.bytes.data(), u.bytes.size());
  // Keeps the low four bits and replaces the high ones: 0xab becomes 0x4b.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // variant 10
  return u;
}

}  // namespace corelib::uuid
