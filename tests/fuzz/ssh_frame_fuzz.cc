// Packet framing of the SSH tunnel channel, fed the stream cut into reads
// of the sizes the input picks: every packet it gives has a length of
// 1..max and is the bytes its header announced.
#include <algorithm>
#include <cstring>
#include <vector>

#include "client/daemon/provider/vdev/ssh_frame.h"
#include "tests/fuzz/fuzz.h"

using namespace client::daemon::provider::vdev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelm::fuzz::Input in(data, size);
  size_t max = 1 + (in.Byte() % 8) * 256;  // 1..1793: small limits reach the checks sooner
  size_t capacity = max + frameHeaderLen + in.Byte();
  std::string_view stream = in.Rest();

  // The same stream framed by hand, to compare with.
  std::vector<std::string_view> want;
  bool bad = false;
  for (size_t at = 0; at + frameHeaderLen <= stream.size();) {
    size_t n = (static_cast<uint8_t>(stream[at]) << 8) | static_cast<uint8_t>(stream[at + 1]);
    if (n == 0 || n > max) {
      bad = true;
      break;
    }
    if (at + frameHeaderLen + n > stream.size()) break;
    want.push_back(stream.substr(at + frameHeaderLen, n));
    at += frameHeaderLen + n;
  }

  FrameSplitter s(max, capacity);
  size_t got = 0;
  size_t fed = 0;
  uint8_t cut = 1;
  bool failed = false;
  while (fed < stream.size() && !failed) {
    std::span<uint8_t> room = s.Space();
    KELM_FUZZ_CHECK(!room.empty());
    cut = static_cast<uint8_t>(cut * 33 + 7);
    size_t n = std::min({room.size(), stream.size() - fed, static_cast<size_t>(cut % 97) + 1});
    std::memcpy(room.data(), stream.data() + fed, n);
    s.Commit(n);
    fed += n;
    for (;;) {
      auto p = s.Next();
      if (!p.has_value()) {
        failed = true;
        break;
      }
      if (p->empty()) break;
      KELM_FUZZ_CHECK(got < want.size());
      KELM_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(p->data()), p->size()) == want[got]);
      got++;
    }
  }
  KELM_FUZZ_CHECK(failed == bad);
  KELM_FUZZ_CHECK(got == want.size());
  (void)s.EndOfStream();
  return 0;
}
