/*
 * Turns an RFC 3339 text into a UTC instant, or into an error that quotes the text and gives the
 * reason. It reads left to right: fixed-width date and time, an optional fraction, then the zone,
 * with pos marking how far it has come. The ranges of date and time of day are judged only once
 * the whole text fits the form.
 */
#include "corelib/base/rfc3339.h"

#include <cstdint>

#include <fmt/format.h>

#include "corelib/base/quote.h"

namespace corelib {

namespace {

Err ParseError(std::string_view text, std::string_view why) {
  return Err(fmt::format("parsing time {} as RFC 3339: {}", Quote(text), why));
}

// Writes out only when all n digits are present; a short text or another character leaves it
// untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test stands before the first direct s[...] read, and the || chain stops there for a
  // short text. Digits checks its own bounds.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return Fail(ParseError(s, "not in the form 2006-01-02T15:04:05Z07:00"));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The worth of the first fraction digit in nanoseconds: .5 gives 500000000. After nine digits
    // the scale has dropped to 0.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds add 0
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(ParseError(s, "empty fraction of a second"));
  }
  int offsetMinutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return Fail(ParseError(s, "bad zone offset"));
    }
    if (oh > 23 || om > 59) return Fail(ParseError(s, "zone offset out of range"));
    offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ParseError(s, "missing zone"));
  }
  if (pos != s.size()) return Fail(ParseError(s, "extra text after the time"));
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return Fail(ParseError(s, "date out of range"));
  if (h > 23 || mi > 59 || sec > 59) return Fail(ParseError(s, "time of day out of range"));
  // Local time minus its offset is UTC: 02:30 at -05:30 has an offset of -330 minutes and becomes
  // 08:00.
  return sys_time<nanoseconds>(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos) -
         minutes(offsetMinutes);
}

}  // namespace corelib
