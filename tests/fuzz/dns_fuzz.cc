// What the DNS settings read from outside: resolvectl's listing, the
// resolver file and the state file kept beside it, and server texts the
// manager sends, which end up in the resolver file and on resolvectl's
// command line.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.h"
#include "utils/dns/internal.h"

using namespace utils::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelm::fuzz::Input in(data, size);
  switch (in.Byte() % 4) {
    case 3: {
      // The resolver file as the system left it.
      for (const std::string& a : NameserversIn(in.Rest())) {
        KELM_FUZZ_CHECK(!a.empty() && a.find_first_of(" \t\n") == std::string::npos);
      }
      break;
    }
    case 0: {
      std::vector<ScopeResolvers> scopes = parseResolvectlDNS(in.Rest());
      for (const ScopeResolvers& s : scopes) {
        for (const std::string& server : s.Servers) (void)normalizeResolverAddress(server);
      }
      std::string first = scopes.empty() || scopes[0].Servers.empty() ? "10.0.0.1" : scopes[0].Servers[0];
      (void)conflictsIn(scopes, first, "kelm_client");
      break;
    }
    case 1: {
      // What is written reads back as the same state (a target beside a kind
      // other than symlink means nothing and is not written).
      std::string text = formatResolvConfState(parseResolvConfState(in.Rest()));
      KELM_FUZZ_CHECK(formatResolvConfState(parseResolvConfState(text)) == text);
      break;
    }
    default: {
      std::vector<std::string> servers = in.Words();
      bool all_valid = true;
      for (const std::string& s : servers) {
        bool valid = validateServer(s).has_value();
        all_valid = all_valid && valid;
        // A server that passes never reads as an option or splits a line.
        if (valid) {
          KELM_FUZZ_CHECK(!s.empty() && s[0] != '-');
          KELM_FUZZ_CHECK(s.find_first_of("\n\r \t") == std::string::npos);
        }
        if (auto addr = nameserverAddress(s); addr.has_value()) {
          KELM_FUZZ_CHECK(addr->find_first_of("\n\r") == std::string::npos);
        }
        (void)normalizeResolverAddress(s);
      }
      if (auto text = generatedResolvConf(servers); text.has_value() && all_valid) {
        // One line per server, none of them smuggled in.
        size_t lines = 0;
        for (char c : *text) lines += c == '\n';
        KELM_FUZZ_CHECK(lines >= servers.size());
      }
      break;
    }
  }
  return 0;
}
