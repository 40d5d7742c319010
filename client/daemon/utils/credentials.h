// Transport security of the manager link.
#pragma once

#include <string>

#include "corelib/rpc/client.h"

namespace client::daemon::utils {

struct TransportCredentials {
  bool tls = false;
  // With TLS the name the certificate must carry (also sent as SNI); empty
  // without TLS.
  std::string server_name;
  // With TLS the roots the certificate is verified against; empty: the
  // system's trust store.
  std::string rootCertificatesPem;

  // Sets the channel's transport security: TLS with the server name and
  // the roots, or none.
  void ApplyTo(corelib::rpc::ChannelOptions& options) const;
};

// TLS verified against the system's trusted roots and `address` as the
// server name, or plaintext when tlsEnabled is false. Logs which one.
TransportCredentials GetTransportCredentials(const std::string& address, bool tlsEnabled);

}  // namespace client::daemon::utils
