// Small crypto pieces of the development manager: TOTP, MD5, random tokens
// and the TLS certificates it makes for itself.
#pragma once

#include <string>

#include "corelib/base/err.h"

namespace tools::devmanager {

std::string Base32Encode(const std::string& bytes);
corelib::Result<std::string> Base32Decode(const std::string& text);
// A new random TOTP secret, base32 (20 bytes).
std::string NewTotpSecret();
// Lower-case hexadecimal MD5 of data.
std::string Md5Hex(const std::string& data);
// `n` random bytes as lower-case hexadecimal.
std::string RandomHex(size_t n);
// A random decimal code of `digits` digits.
std::string RandomDigits(int digits);

struct CertSet {
  std::string ca_pem;           // the certificate a client trusts
  std::string server_cert_pem;  // the chain the server presents
  std::string server_key_pem;
};

// A CA and a server certificate signed by it for `host` (a DNS name or an IP
// address), or, with self_signed, one self-signed server certificate that no
// client trusts unless handed it.
corelib::Result<CertSet> MakeCertificates(const std::string& host, bool self_signed);

}  // namespace tools::devmanager
