// Transport security of the manager link.
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>
#include <string>

namespace client::daemon::utils {

struct TransportCredentials {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // With TLS the name the certificate must carry (also sent as SNI); empty
  // without TLS.
  std::string server_name;

  // Sets the server name on the channel arguments (TLS only).
  void ApplyTo(grpc::ChannelArguments& args) const;
};

// The PEM text of the system's trusted roots; empty when none is found.
std::string SystemRootCertificates();

// TLS verified against the system's trusted roots and `address` as the
// server name, or plaintext when tlsEnabled is false. Logs which one.
TransportCredentials GetTransportCredentials(const std::string& address, bool tlsEnabled);

}  // namespace client::daemon::utils
