// The manager's web page for "Sign In with Apple". Apple posts the result of
// a sign-in (response_mode form_post) to the client's registered redirect
// address, "https://<manager host>/apple/redirect"; the page reads the
// loopback port of the signing-in kelmarc from the state ("port" of the JSON
// object the state encodes) and hands code, state and ID token on to
// http://127.0.0.1:PORT/callback through the browser, in a form that posts
// itself. Like a real relay it writes the state anew on the way (URL-safe
// Base64 without padding), so a client must not expect its own bytes back.
//
//   AppleRelay relay;
//   auto certs = MakeCertificates("manager.test", false);   // crypto.h
//   auto port = relay.Start("127.0.0.2:443", certs->server_cert_pem, certs->server_key_pem);
#pragma once

#include <memory>
#include <string>

#include "corelib/base/err.h"

namespace tools::devmanager {

class AppleRelay {
 public:
  AppleRelay();
  ~AppleRelay();
  AppleRelay(const AppleRelay&) = delete;
  AppleRelay& operator=(const AppleRelay&) = delete;

  // Serves HTTPS on `listen` ("ip:port", port 0 picks one) with this
  // certificate chain and key; returns the bound port.
  corelib::Result<int> Start(const std::string& listen, const std::string& cert_pem, const std::string& key_pem);
  void Stop();

  // The page's answer to one request, apart from the serving.
  struct Page {
    int status;
    std::string body;
  };
  static Page Answer(const std::string& method, const std::string& path, const std::string& content_type,
                     const std::string& body);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::devmanager
