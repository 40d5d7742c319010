#include "client/daemon/utils/credentials.h"

#include "corelib/log/log.h"

namespace client::daemon::utils {
void TransportCredentials::ApplyTo(corelib::rpc::ChannelOptions& options) const {
  options.tls = tls;
  options.tlsServerName = server_name;
  options.rootCertificatesPem = rootCertificatesPem;
}

TransportCredentials GetTransportCredentials(const std::string& address, bool tlsEnabled) {
  TransportCredentials out;
  if (tlsEnabled) {
    // No roots of its own: the channel's system store, which follows the
    // bundle file when an update replaces it.
    out.tls = true;
    out.server_name = address;
    corelib::log::R.Infof("Using TLS connection for domain: {}", address);
  } else {
    corelib::log::R.Infof("Using insecure connection for IP address/localhost: {}", address);
  }
  return out;
}

}  // namespace client::daemon::utils
