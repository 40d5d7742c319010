// A TLS server on loopback for tests of a client's handshake: it completes
// the handshake with the certificate given but selects no application
// protocol (no ALPN), then reads until the client goes. One connection,
// served within 10 s of its start.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <thread>

namespace testlib {

class NoAlpnTlsPeer {
 public:
  NoAlpnTlsPeer(const std::string& certPem, const std::string& keyPem);
  ~NoAlpnTlsPeer();
  NoAlpnTlsPeer(const NoAlpnTlsPeer&) = delete;
  NoAlpnTlsPeer& operator=(const NoAlpnTlsPeer&) = delete;

  int port = 0;

 private:
  void serve();
  int listen_ = -1;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace testlib
