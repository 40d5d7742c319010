// Random identifiers in the canonical 8-4-4-4-12 text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace corelib::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // 36 characters: lower-case hex in groups of 8, 4, 4, 4 and 12, joined by "-".
  std::string String() const;

  bool operator==(const UUID&) const = default;
};

// A random version-4 identifier from the kernel's random source. When that
// source fails the process stops: an identifier that is not random would be
// worse than none.
UUID New();

}  // namespace corelib::uuid
