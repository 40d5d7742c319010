/*
 * Reads manager addresses and service-node endpoints from text and returns bad input as an error
 * result. SplitHostPort is the common base: it settles where host and port lie, and its callers
 * then apply their own rules to both. Those port rules differ, so the readers are not
 * interchangeable: HandleManagerAddress takes bare digits or fills in a default,
 * CheckManagerAddress refuses a '+', ParseManagerAddress allows one, and ParseEndpoint also skips
 * blanks and ignores trailing text. Two callers look into the AddrError payload for the reason,
 * which makes its wording part of the contract.
 */
#include "client/daemon/utils/address.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "corelib/base/quote.h"
#include "utils/address.h"

namespace client::daemon::utils {

using corelib::Err;
using corelib::Errorf;
using corelib::Fail;

// Checks the shape alone: ":80" gives an empty host and "mgr.example:" an empty port, and neither
// the host nor the port text is judged. Callers must do that.
corelib::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Fail(Err("address " + std::string(hostport) + ": " + std::string(why))
                    .WithPayload(AddrError{std::string(hostport), std::string(why)}));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  HostPort out;
  // Where the searches for stray brackets start. Without a bracketed host both stay 0, so a
  // bracket anywhere is an error. For "[::1]:80" they become 1 and 5, which skips the one legal
  // pair.
  size_t j = 0, k = 0;
  // A colon was found above, so the text is not empty and index 0 exists.
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon must follow the bracket directly. In "[::1]:80:90" the bracket ends at 4 but
    // the last colon is at 8; index 5 holds a colon, hence too many colons. In "[::1]x:80" it
    // holds 'x', hence a missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

bool isValidDomain(std::string_view domain) {
  // Compiled once, on the first call. A label is one alphanumeric, or two with up to 61 characters
  // between them, which gives the limit of 63 and keeps hyphens off both ends.
  static const re2::RE2 kDomain(
      R"(^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  // The pattern limits a label but not the number of labels, so the total length needs its own
  // check.
  if (domain.empty() || domain.size() > 253) return false;
  return re2::RE2::FullMatch(domain, kDomain);
}

bool strictDomainValidation(std::string_view domain) {
  if (!isValidDomain(domain)) return false;
  // Walks from dot to dot to count the labels, which the pattern does not do: "localhost" has one
  // and fails, "a.b" has two and passes.
  size_t labels = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

corelib::Result<std::string> HandleManagerAddress(std::string_view input) {
  if (input.empty()) return Fail(Err("empty server address"));
  std::string host, port;
  auto split = SplitHostPort(input);
  if (split.has_value()) {
    host = split->host;
    port = split->port;
  } else {
    // These two reasons can mean that no port was written: there is no colon, or the colons belong
    // to a bare IPv6 literal such as "::1". The whole text is then tried as the host.
    // "[::1]:80:90" also gets this far, but fails the host checks below. The words searched for
    // must stay in SplitHostPort's reasons.
    const AddrError* why = corelib::As<AddrError>(split.error());
    const bool no_port = why != nullptr && (why->reason.find("missing port") != std::string::npos ||
                                            why->reason.find("too many colons") != std::string::npos);
    if (!no_port) return Fail(corelib::Wrapf(split.error(), "invalid address format"));
    host = std::string(input);
    // Brackets come off here and go back on below, so "::1" and "[::1]" both end as "[::1]:7926".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = std::string(defaultPort);
  }
  // Reached by "mgr.example:", where the split succeeds with an empty port.
  if (port.empty()) port = std::string(defaultPort);

  // Unsigned decimal, 16 bits, and never 0 in any spelling ("0", "00").
  unsigned value = 0;
  // An unsigned from_chars takes no sign and no blanks, and p must reach the end, so "+80" and
  // "http" fail. The value serves the check alone; the result keeps the text, "08443" included.
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || p != port.data() + port.size() || value < 1 || value > 65535) {
    return Fail(Errorf("invalid port number: {}", port));
  }

  if (::utils::IsIPAddressValid(host).has_value()) {
    // Two or more colons mark an IPv6 literal, which needs brackets to keep its colons apart from
    // the port's.
    if (std::count(host.begin(), host.end(), ':') > 1) return "[" + host + "]:" + port;
    return host + ":" + port;
  }
  // Stricter than CheckManagerAddress: a single label such as "localhost" is refused here and
  // accepted there.
  if (!strictDomainValidation(host)) return Fail(Err("invalid address format"));
  return host + ":" + port;
}

namespace {

// A host name (253), brackets, the colon and five digits.
constexpr size_t kMaxManagerAddress = 253 + 2 + 1 + 5;

}  // namespace

corelib::Result<void> CheckManagerAddress(std::string_view addr) {
  // The length comes first because the later errors quote the whole address; this one reports just
  // its size.
  if (addr.size() > kMaxManagerAddress) {
    return Fail(Errorf("invalid manager address: {} bytes, longer than any host and port", addr.size()));
  }
  auto split = SplitHostPort(addr);
  if (!split.has_value()) {
    // The bare reason is used because Message() repeats the address unescaped. Quote writes a
    // newline as \n, which keeps the error on one line.
    const AddrError* why = corelib::As<AddrError>(split.error());
    return Fail(Errorf("invalid manager address {}: {}", corelib::Quote(addr),
                       why != nullptr ? why->reason : split.error().Message()));
  }
  if (!corelib::IPAddr::Parse(split->host).has_value()) {
    if (std::string fault = ::utils::HostNameFault(split->host); !fault.empty()) {
      return Fail(Errorf("invalid manager address {}: {}", corelib::Quote(addr), fault));
    }
  }
  // A port the dial cannot take would only be found out after the working
  // connection and session were dropped for it.
  if (auto port = ManagerPort(addr, split->port); !port.has_value()) return Fail(port.error());
  return corelib::Ok();
}

namespace {

// The text as a signed decimal integer of 64 bits; a text that is none
// fails with the parse error the manager connection has always reported.
corelib::Result<long long> parseInteger(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("strconv.Atoi: parsing {}: {}", corelib::Quote(text), why));
  };
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid syntax");
  }
  // Read without its sign, because the negative range reaches one further: 9223372036854775808 is
  // valid after a '-' and out of range otherwise.
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr unsigned long long kMax = std::numeric_limits<long long>::max();
  if (ec != std::errc() || magnitude > kMax + (negative ? 1 : 0)) return fail("value out of range");
  // The smallest value is returned directly, as its magnitude does not fit a long long and could
  // not be negated there.
  if (negative) return magnitude == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

}  // namespace

corelib::Result<int> ManagerPort(std::string_view addr, std::string_view port) {
  auto number = parseInteger(port);
  if (!number.has_value()) {
    return Fail(corelib::Wrapf(number.error(), "invalid port in manager address {}", corelib::Quote(addr)));
  }
  // parseInteger accepts "+5" as 5, so the sign is looked for in the text. It has already failed
  // an empty text, so front() has a character to read.
  if (*number < 1 || *number > 65535 || port.front() == '+') {
    return Fail(Errorf("invalid manager address {}: port {} is not a number from 1 to 65535", corelib::Quote(addr),
                       corelib::Quote(port)));
  }
  return static_cast<int>(*number);
}

corelib::Result<::utils::AddressPort> ParseManagerAddress(std::string_view addr) {
  if (addr.empty() || addr.front() != '[') return ::utils::ParseAddress(addr);
  auto fail = [&] { return Fail(Errorf("{} formatter error, supported for ip:port", addr)); };
  auto split = SplitHostPort(addr);
  if (!split.has_value()) return fail();
  auto ip = corelib::IPAddr::Parse(split->host);
  if (!ip.has_value()) return fail();
  // The port as ParseAddress reads it: an optional '+', decimal digits only.
  std::string_view t = split->port;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int port = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (t.empty() || t.front() == '-' || ec != std::errc() || p != t.data() + t.size() || port < 1 || port > 65535) {
    return fail();
  }
  return ::utils::AddressPort{*ip, port};
}

corelib::Result<Endpoint> ParseEndpoint(std::string_view endpoint) {
  auto split = SplitHostPort(endpoint);
  if (!split.has_value()) return Fail(corelib::Wrap(split.error(), "invalid endpoint format"));
  // Read like a scanned %d: blanks, an optional sign, digits; the rest is
  // ignored.
  std::string_view t = split->port;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  if (t.empty()) return Fail(corelib::Wrap(Err("unexpected EOF"), "invalid port number"));
  bool neg = false;
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  long value = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // p has not moved when there are no digits. An overflowing number moves p and sets ec, so it is
  // reported as out of range below.
  if (p == t.data()) return Fail(corelib::Wrap(Err("expected integer"), "invalid port number"));
  if (neg) value = -value;
  // A port outside 1..65535 names no service port.
  if (ec != std::errc() || value < 1 || value > 65535) {
    return Fail(corelib::Wrap(Err("value out of range"), "invalid port number"));
  }
  // The host is passed on as split, be it a name, an address or empty.
  return Endpoint{split->host, static_cast<int>(value)};
}

}  // namespace client::daemon::utils
