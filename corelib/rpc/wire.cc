/*
 * Converts messages to length-prefixed bytes and back, and timeouts, status text and binary
 * metadata to and from their header forms. Only MessageReader keeps state: Feed gathers a prefix,
 * then a body, and moves each finished message to the list that Take empties. Its budget charge is
 * refreshed as messages end, so a later size check in the same Feed counts them. The other
 * functions depend on their arguments alone.
 */
#include "corelib/rpc/wire.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "corelib/base/base64.h"

namespace corelib::rpc {

std::string FrameMessage(std::string_view message) {
  std::string out;
  out.reserve(kPrefixBytes + message.size());
  // The length goes out highest byte first: 300 becomes 0, 0, 1, 44. It must fit in 32 bits, as
  // the cast drops higher bits.
  const auto n = static_cast<uint32_t>(message.size());
  out.push_back('\0');
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(message);
  return out;
}

std::string FramedBuffer(size_t size) {
  // The zero fill also sets byte 0, the flag for an uncompressed message.
  std::string out(kPrefixBytes + size, '\0');
  const auto n = static_cast<uint32_t>(size);
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out;
}

MessageReader::~MessageReader() {
  if (budget_ != nullptr && charged_ > 0) budget_->Release(charged_);
}

bool MessageReader::Feed(std::string_view bytes) {
  while (error_ == Error::kNone && !bytes.empty()) {
    if (!open_) {
      // Checked only while bytes remain, so a body that ends exactly with its one message passes.
      if (one_ && seen_) {
        error_ = Error::kSecondMessage;
        break;
      }
      const size_t take = std::min(kPrefixBytes - have_, bytes.size());
      std::memcpy(prefix_ + have_, bytes.data(), take);
      have_ += take;
      bytes.remove_prefix(take);
      if (have_ < kPrefixBytes) break;
      // Cleared as soon as the prefix is whole, so that Partial rests on open_ from here and the
      // next prefix starts at its first byte.
      have_ = 0;
      // Widened before the shift: a byte of 128 or more shifted by 24 would overflow an int.
      const uint64_t len = (uint64_t{prefix_[1]} << 24) | (uint64_t{prefix_[2]} << 16) |
                           (uint64_t{prefix_[3]} << 8) | uint64_t{prefix_[4]};
      if (prefix_[0] != 0) {
        error_ = Error::kCompressed;
        break;
      }
      if (len > max_) {
        error_ = Error::kTooLarge;
        refused_ = len;
        break;
      }
      want_ = static_cast<size_t>(len);
      // Not reserved: a prefix costs nothing until its bytes come.
      open_ = true;
    }
    // A message short enough for the string's inline storage needs no buffer, and so no budget
    // check.
    if (!bytes.empty() && current_.capacity() < want_) {
      if (budget_ != nullptr && !budget_->Fits(want_)) {
        error_ = Error::kOverBudget;
        break;
      }
      current_.reserve(want_);
    }
    // With no bytes left this takes nothing, yet an empty message still ends below in the same
    // pass that read its prefix.
    const size_t take = std::min(want_ - current_.size(), bytes.size());
    current_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (current_.size() == want_) {
      // Messages end many to a chunk (empty ones 3,000 to 16 KiB): the list's
      // growth is checked before it is made, and each is charged as it ends.
      if (done_.size() == done_.capacity()) {
        const size_t more = std::max<size_t>(done_.capacity(), 1);
        if (budget_ != nullptr && !budget_->Fits(more * sizeof(std::string))) {
          error_ = Error::kOverBudget;
          break;
        }
        done_.reserve(done_.capacity() + more);
      }
      doneCost_ += MessageCost(current_);
      done_.push_back(std::move(current_));
      // A moved-from string has no promised contents or capacity; the next message needs an empty
      // one.
      current_ = std::string();
      open_ = false;
      seen_ = true;
      charge();
    }
  }
  if (error_ != Error::kNone) {
    // The rest of the body is ignored: the message it was in goes, with its
    // buffer (assigning an empty string would keep the capacity, unheld).
    std::string().swap(current_);
    open_ = false;
  }
  charge();
  return error_ == Error::kNone;
}

std::vector<std::string> MessageReader::Take() {
  // The exchange leaves a list without capacity, so after charge only a message still being read
  // stays on the budget.
  std::vector<std::string> out = std::exchange(done_, {});
  doneCost_ = 0;
  charge();
  return out;
}

size_t MessageReader::Held() const {
  size_t n = open_ ? current_.capacity() + 1 : 0;  // and its NUL
  // Finished messages' slots are already inside doneCost_, so only the list's spare slots are
  // added.
  return n + (done_.capacity() - done_.size()) * sizeof(std::string) + doneCost_;
}

void MessageReader::charge() {
  if (budget_ != nullptr) budget_->Track(charged_, Held());
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
  // At most eight digits keep n under 100,000,000, and that many minutes still fit in 64-bit
  // nanoseconds; only hours need the clamp.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (value.back()) {
    case 'H':
      return duration_cast<nanoseconds>(hours(std::min(n, kMaxTimeoutHours)));
    case 'M':
      return duration_cast<nanoseconds>(minutes(n));
    case 'S':
      return duration_cast<nanoseconds>(seconds(n));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(n));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(n));
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

std::string FormatTimeout(std::chrono::nanoseconds timeout) {
  int64_t n = std::max<int64_t>(timeout.count(), 0);
  // The finest unit whose count fits in eight digits.
  static constexpr struct {
    // Each factor is relative to the unit before it, since the loop keeps dividing the same count:
    // 30 seconds is 30,000,000,000n, then 30,000,000u, which fits.
    int64_t per;
    char unit;
  } kUnits[] = {{1, 'n'}, {1000, 'u'}, {1000, 'm'}, {1000, 'S'}, {60, 'M'}, {60, 'H'}};
  constexpr int64_t kMax = 99999999;
  int64_t scaled = n;
  char unit = 'n';
  for (const auto& u : kUnits) {
    // Rounded up, without the sum that would overflow near the largest.
    if (u.per > 1) scaled = scaled / u.per + (scaled % u.per != 0 ? 1 : 0);
    unit = u.unit;
    if (scaled <= kMax) break;
  }
  if (scaled > kMax) scaled = kMax;
  // What a server reads back without clamping it shorter.
  if (unit == 'H') scaled = std::min(scaled, kMaxTimeoutHours);
  return std::to_string(scaled) + unit;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte above 0x7f gives a table index from 8 to 15 and not a negative one.
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present. After a bad escape only the '%' is copied and the scan resumes
    // at the next character, so "%%41" gives "%A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool IsBinaryHeader(std::string_view key) { return key.ends_with("-bin"); }

namespace {
// gRPC's binary values: the standard alphabet only, and padding only where
// it completes a group of four; the decoding itself is corelib's.
std::optional<std::string> DecodeBase64(std::string_view in) {
  // "YQ==" is cut to "YQ", while "YQ=" has three characters, keeps its '=' and is refused by the
  // loop below.
  if (in.size() % 4 == 0 && in.ends_with('=')) {
    in.remove_suffix(in.ends_with("==") ? 2 : 1);
  }
  for (char c : in) {
    if (c == '-' || c == '_' || c == '=') return std::nullopt;
  }
  return corelib::Base64Decode(in);
}
}  // namespace

std::string EncodeBinaryHeader(std::string_view value) { return corelib::Base64Encode(value, false, false); }

std::optional<std::vector<std::string>> DecodeBinaryHeader(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = value.find(',');
    // Padding is judged for each piece, and a trailing comma adds an empty value: "YQ,YWI=," gives
    // "a", "ab" and "". Without a comma the piece is the whole rest.
    std::optional<std::string> one = DecodeBase64(value.substr(0, comma));
    if (!one.has_value()) return std::nullopt;
    out.push_back(std::move(*one));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace corelib::rpc
