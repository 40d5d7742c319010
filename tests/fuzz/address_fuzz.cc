// Manager addresses and service-node endpoints as users and the manager give
// them. A normalised manager address is a fixed point and splits again; the
// ports that come out lie in 1..65535. Names never reach a real resolver.
#include "client/daemon/utils/address.h"
#include "tests/fuzz/fuzz.h"
#include "utils/address.h"

using namespace client::daemon::utils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool resolver_set = [] {
    ::utils::SetResolver([](const std::string&) -> corelib::Result<std::vector<corelib::IPAddr>> {
      return std::vector<corelib::IPAddr>{*corelib::IPAddr::Parse("192.0.2.1")};
    });
    return true;
  }();
  (void)resolver_set;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto addr = HandleManagerAddress(text); addr.has_value()) {
    auto again = HandleManagerAddress(*addr);
    KELM_FUZZ_CHECK(again.has_value() && *again == *addr);
    KELM_FUZZ_CHECK(SplitHostPort(*addr).has_value());
    // What the history keeps, a caller may set again (a port padded with
    // zeros beyond any real address's length aside).
    KELM_FUZZ_CHECK(addr->size() > 261 || CheckManagerAddress(*addr).has_value());
  }
  if (CheckManagerAddress(text).has_value()) {
    KELM_FUZZ_CHECK(text.size() <= 261 && SplitHostPort(text).has_value());
  }
  if (auto mp = ParseManagerAddress(text); mp.has_value()) {
    KELM_FUZZ_CHECK(mp->port >= 1 && mp->port <= 65535);
  }
  if (auto ep = ParseEndpoint(text); ep.has_value()) {
    KELM_FUZZ_CHECK(ep->port >= 1 && ep->port <= 65535);
  }
  if (auto ap = ::utils::ParseAddress(text); ap.has_value()) {
    KELM_FUZZ_CHECK(ap->port >= 1 && ap->port <= 65535);
  }
  (void)isValidDomain(text);
  (void)strictDomainValidation(text);
  return 0;
}
