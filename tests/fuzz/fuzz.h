// Shared pieces of the fuzz harnesses: a check that aborts (so libFuzzer
// keeps the input) and a reader that splits the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define KELM_FUZZ_CHECK(cond)                                                        \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);  \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace kelm::fuzz {

// Takes the fuzzer's bytes apart: single bytes from the front, the rest as
// text or as NUL-separated words.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (data_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  std::string_view Rest() const { return data_; }
  std::vector<std::string> Words() const {
    std::vector<std::string> out;
    std::string_view s = data_;
    while (!s.empty()) {
      size_t nul = s.find('\0');
      out.emplace_back(s.substr(0, nul));
      if (nul == std::string_view::npos) break;
      s.remove_prefix(nul + 1);
    }
    return out;
  }

 private:
  std::string_view data_;
};

}  // namespace kelm::fuzz
