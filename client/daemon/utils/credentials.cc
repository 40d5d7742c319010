#include "client/daemon/utils/credentials.h"

#include <fstream>
#include <sstream>

#include "corelib/log/log.h"

namespace client::daemon::utils {
// The system trust store, read explicitly: a static program has no default
// search of its own. Empty when none is found (the channel then falls back
// to the TLS library's default paths).
std::string SystemRootCertificates() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    std::ifstream f(path);
    if (!f.is_open()) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    if (!ss.str().empty()) return ss.str();
  }
  return "";
}

void TransportCredentials::ApplyTo(corelib::rpc::ChannelOptions& options) const {
  options.tls = tls;
  options.tlsServerName = server_name;
  options.rootCertificatesPem = rootCertificatesPem;
}

TransportCredentials GetTransportCredentials(const std::string& address, bool tlsEnabled) {
  TransportCredentials out;
  if (tlsEnabled) {
    out.tls = true;
    out.rootCertificatesPem = SystemRootCertificates();
    out.server_name = address;
    corelib::log::R.Infof("Using TLS connection for domain: {}", address);
  } else {
    corelib::log::R.Infof("Using insecure connection for IP address/localhost: {}", address);
  }
  return out;
}

}  // namespace client::daemon::utils
