// gRPC's wire pieces against arithmetic done here by hand: the message
// reader (cut into reads the input picks, with and without a budget, of
// one message or many) gives exactly the messages and the error a plain
// split of the body gives, its budget sees at least what it holds of the
// heap and comes back to zero; grpc-timeout parses as digits times its unit
// (hours clamped, never past what nanoseconds hold) and a formatted timeout
// parses back at least as long; the percent codec round-trips and decodes
// as a plain reading of its escapes.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "corelib/rpc/wire.h"
#include "tests/fuzz/fuzz.h"

using namespace corelib::rpc;

namespace {

struct Split {
  std::vector<std::string> messages;
  MessageReader::Error error = MessageReader::Error::kNone;
  uint64_t refused = 0;
  bool partial = false;
  // The length of the message being read when the body ended or failed.
  std::optional<uint32_t> open;
};

Split SplitByHand(std::string_view body, size_t max, bool one) {
  Split s;
  size_t at = 0;
  while (at < body.size()) {
    if (one && !s.messages.empty()) {
      s.error = MessageReader::Error::kSecondMessage;
      return s;
    }
    if (body.size() - at < kPrefixBytes) {
      s.partial = true;
      return s;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(body.data() + at);
    const uint32_t len = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
    if (p[0] != 0) {
      s.error = MessageReader::Error::kCompressed;
      return s;
    }
    if (len > max) {
      s.error = MessageReader::Error::kTooLarge;
      s.refused = len;
      return s;
    }
    at += kPrefixBytes;
    if (body.size() - at < len) {
      s.partial = true;
      s.open = len;
      return s;
    }
    s.messages.emplace_back(body.substr(at, len));
    at += len;
  }
  return s;
}

void Reader(kelm::fuzz::Input& in) {
  const size_t max = size_t{in.Byte()} << (in.Byte() % 12);
  const uint8_t mode = in.Byte();
  const bool one = (mode & 1) != 0;
  const bool budgeted = (mode & 2) != 0;
  Budget budget(size_t{in.Byte()} << 10);
  const std::string_view body = in.Rest();
  const Split want = SplitByHand(body, max, one);

  std::vector<std::string> got;
  size_t gotBytes = 0;
  size_t usedAtFailure = 0;
  bool failed = false;
  {
    const size_t heapBefore = __sanitizer_get_current_allocated_bytes();
    MessageReader r(max, budgeted ? &budget : nullptr, one);
    uint8_t cut = mode;
    for (size_t fed = 0; fed < body.size() && !failed;) {
      cut = static_cast<uint8_t>(cut * 33 + 7);
      const size_t n = std::min<size_t>(body.size() - fed, cut % 61 + 1);
      failed = !r.Feed(body.substr(fed, n));
      usedAtFailure = budget.Used();
      fed += n;
      if (budgeted) KELM_FUZZ_CHECK(budget.Used() == r.Held());
      // What it says it holds covers what it took of the heap.
      const size_t taken = got.capacity() * sizeof(std::string) + gotBytes;
      const size_t heap = __sanitizer_get_current_allocated_bytes() - heapBefore;
      KELM_FUZZ_CHECK(heap <= r.Held() + taken + 64);
      // Not after a refusal: what the reader held then is looked at below.
      if (!failed && (cut & 3) == 0) {
        for (auto& m : r.Take()) {
          gotBytes += m.capacity() + 1;
          got.push_back(std::move(m));
        }
        if (budgeted) KELM_FUZZ_CHECK(budget.Used() == r.Held());
      }
    }
    const size_t takenBefore = got.size();
    for (auto& m : r.Take()) got.push_back(std::move(m));
    if (failed && r.error() == MessageReader::Error::kOverBudget) {
      // Refused only when the message's buffer, or the growth of the list
      // of messages the reader holds, would not have fit beside what it
      // held (the refused message's object and buffer are gone by then).
      KELM_FUZZ_CHECK(budgeted && want.messages.size() >= got.size());
      KELM_FUZZ_CHECK(got.size() < want.messages.size() || want.open.has_value());
      const size_t len = got.size() < want.messages.size() ? want.messages[got.size()].size() : *want.open;
      const size_t held = got.size() - takenBefore;
      const size_t growth = std::max<size_t>(held, 1) * sizeof(std::string);
      KELM_FUZZ_CHECK(usedAtFailure + len + 16 + growth > budget.Limit());
      KELM_FUZZ_CHECK(std::equal(got.begin(), got.end(), want.messages.begin()));
    } else {
      KELM_FUZZ_CHECK(failed == (want.error != MessageReader::Error::kNone));
      KELM_FUZZ_CHECK(r.error() == want.error);
      if (want.error == MessageReader::Error::kTooLarge) KELM_FUZZ_CHECK(r.refusedLength() == want.refused);
      KELM_FUZZ_CHECK(got == want.messages);
      if (!failed) KELM_FUZZ_CHECK(r.Partial() == want.partial);
    }
  }
  KELM_FUZZ_CHECK(budget.Used() == 0);
}

void Timeout(kelm::fuzz::Input& in) {
  const std::string_view v = in.Rest();
  // By hand: one to eight digits and a unit.
  std::optional<std::chrono::nanoseconds> want;
  static constexpr struct {
    char unit;
    __int128 ns;
  } kUnits[] = {{'H', __int128{3600} * 1000000000}, {'M', __int128{60} * 1000000000}, {'S', 1000000000},
                {'m', 1000000}, {'u', 1000}, {'n', 1}};
  if (v.size() >= 2 && v.size() <= 9 &&
      std::all_of(v.begin(), v.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
    __int128 n = 0;
    for (char c : v.substr(0, v.size() - 1)) n = n * 10 + (c - '0');
    for (const auto& u : kUnits) {
      if (u.unit != v.back()) continue;
      if (u.unit == 'H') n = std::min<__int128>(n, kMaxTimeoutHours);
      want = std::chrono::nanoseconds(static_cast<int64_t>(n * u.ns));
    }
  }
  const auto got = ParseTimeout(v);
  KELM_FUZZ_CHECK(got == want);
  if (got.has_value()) KELM_FUZZ_CHECK(got->count() >= 0);

  // A timeout the client writes parses back at least as long, and at most
  // one unit of the text longer.
  int64_t ns = 0;
  std::memcpy(&ns, v.data(), std::min(v.size(), sizeof(ns)));
  ns &= INT64_MAX;
  const std::string text = FormatTimeout(std::chrono::nanoseconds(ns));
  const auto back = ParseTimeout(text);
  KELM_FUZZ_CHECK(back.has_value());
  const int64_t floor = std::min<int64_t>(ns, std::chrono::nanoseconds(std::chrono::hours(kMaxTimeoutHours)).count());
  KELM_FUZZ_CHECK(back->count() >= floor);
  for (const auto& u : kUnits) {
    if (u.unit == text.back()) KELM_FUZZ_CHECK(__int128{back->count()} - floor < u.ns);
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Percent(kelm::fuzz::Input& in) {
  const std::string_view text = in.Rest();
  const std::string enc = PercentEncode(text);
  for (size_t i = 0; i < enc.size(); ++i) {
    KELM_FUZZ_CHECK(enc[i] >= 0x20 && enc[i] <= 0x7e);
    if (enc[i] == '%') KELM_FUZZ_CHECK(i + 2 < enc.size() && Hex(enc[i + 1]) >= 0 && Hex(enc[i + 2]) >= 0);
  }
  KELM_FUZZ_CHECK(PercentDecode(enc) == text);
  // Decoding by hand: %XX with two hex digits is its byte, all else itself.
  std::string want;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      want.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
      i += 2;
    } else {
      want.push_back(text[i]);
    }
  }
  KELM_FUZZ_CHECK(PercentDecode(text) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelm::fuzz::Input in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      Reader(in);
      break;
    case 1:
      Timeout(in);
      break;
    default:
      Percent(in);
      break;
  }
  return 0;
}
