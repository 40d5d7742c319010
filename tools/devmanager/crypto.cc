/*
 * Makes the secrets, codes and certificates of the manager, with OpenSSL supplying the primitives.
 * The functions keep no state of their own between calls. Base32 text links the TOTP parts:
 * NewTotpSecret encodes random bytes, and TotpCode decodes such text again to key its HMAC.
 * MakeCertificates calls MakeCert once for a self-signed certificate, or twice for a CA and a
 * server certificate, and returns the results as PEM through the two Pem helpers.
 */
#include "tools/devmanager/crypto.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "tools/devmanager/devmanager.h"

namespace tools::devmanager {
namespace {

constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

std::string Pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string Pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The hash form of the subject key identifier reads the public key from this certificate, so the
  // key must be set before AddExt is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `cn` with `key`, signed by `issuer_key` (issuer: the
// issuer's certificate, or null for a self-signed one).
Cert MakeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const std::string& san) {
  Cert c(X509_new());
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 bytes as a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Starts an hour back so that a client whose clock is somewhat slow still accepts it; ends in 30
  // days.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c.get();
  bool ok = AddExt(c.get(), iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExt(c.get(), iss, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
            AddExt(c.get(), iss, NID_subject_key_identifier, "hash");
  if (ok && !ca) ok = AddExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
  if (ok && !san.empty()) ok = AddExt(c.get(), iss, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the fields and extensions set above.
  if (!ok || X509_sign(c.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return c;
}

}  // namespace

// Shifts bytes into buf and takes off five bits at a time from the top; a rest is filled up with
// zero bits, and no = is written. The byte 0x66 is 01100 110: 12 gives M, then 11000 = 24 gives Y,
// so the result is MY.
std::string Base32Encode(const std::string& bytes) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (unsigned char ch : bytes) {
    buf = (buf << 8) | ch;
    bits += 8;
    while (bits >= 5) {
      out += kB32[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kB32[(buf << (5 - bits)) & 31];
  return out;
}

// Undoes Base32Encode, also for lower case and for text with spaces or =. MY gives 01100 11000:
// the first eight bits are 0x66, and the two left over are dropped.
corelib::Result<std::string> Base32Decode(const std::string& text) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=' || ch == ' ') continue;
    const char up = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    // The length 32 leaves out the array's terminating zero, so a NUL character is rejected too.
    const char* p = std::char_traits<char>::find(kB32, 32, up);
    if (p == nullptr) return corelib::Fail(corelib::Errorf("invalid base32 character {:?}", ch));
    buf = (buf << 5) | static_cast<unsigned>(p - kB32);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

std::string NewTotpSecret() {
  std::string raw(20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return Base32Encode(raw);
}

// Gives an empty string if the secret is not valid Base32. Time counts in steps of 30 seconds, so
// second 59 is step 1 and second 60 is step 2.
std::string TotpCode(const std::string& base32_secret, std::chrono::system_clock::time_point at) {
  auto key = Base32Decode(base32_secret);
  if (!key.has_value()) return "";
  const uint64_t step =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count()) / 30;
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) msg[7 - i] = static_cast<unsigned char>(step >> (i * 8));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last byte pick an offset from 0 to 15; four bytes from there end at
  // index 18 at most, within SHA-1's 20. The 0x7f mask keeps the number to 31 bits.
  const int off = mac[len - 1] & 0x0f;
  const uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                       (static_cast<uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  // Leading zeros count: 42 becomes 000042.
  return fmt::format("{:06d}", bin % 1000000);
}

std::string Md5Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::string RandomHex(size_t n) {
  std::string raw(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string RandomDigits(int digits) {
  std::string out;
  while (static_cast<int>(out.size()) < digits) {
    unsigned char b = 0;
    RAND_bytes(&b, 1);
    // Bytes 250 to 255 are thrown away: 250 is a multiple of 10, so the remaining values yield the
    // ten digits equally often, 25 values apiece.
    if (b < 250) out += static_cast<char>('0' + b % 10);
  }
  return out;
}

corelib::Result<CertSet> MakeCertificates(const std::string& host, bool self_signed) {
  Pkey server_key(EVP_EC_gen("P-256"));
  if (!server_key) return corelib::Fail(corelib::Err("make server key"));
  unsigned char ipbuf[16];
  const bool is_ip = inet_pton(AF_INET, host.c_str(), ipbuf) == 1 || inet_pton(AF_INET6, host.c_str(), ipbuf) == 1;
  // Clients check an address against IP entries and a name against DNS entries, so the kind has to
  // match: manager.test becomes DNS:manager.test.
  const std::string san = is_ip ? "IP:" + host : "DNS:" + host;
  CertSet out;
  out.server_key_pem = Pem(server_key.get());
  if (self_signed) {
    Cert c = MakeCert(host, server_key.get(), nullptr, server_key.get(), false, san);
    if (!c) return corelib::Fail(corelib::Err("make self-signed certificate"));
    out.server_cert_pem = Pem(c.get());
    out.ca_pem = out.server_cert_pem;
    return out;
  }
  // This key is not returned, so nothing more can be signed by this CA once the function ends.
  Pkey ca_key(EVP_EC_gen("P-256"));
  if (!ca_key) return corelib::Fail(corelib::Err("make CA key"));
  Cert ca = MakeCert("kelm development manager CA", ca_key.get(), nullptr, ca_key.get(), true, "");
  if (!ca) return corelib::Fail(corelib::Err("make CA certificate"));
  Cert c = MakeCert(host, server_key.get(), ca.get(), ca_key.get(), false, san);
  if (!c) return corelib::Fail(corelib::Err("make server certificate"));
  out.ca_pem = Pem(ca.get());
  out.server_cert_pem = Pem(c.get());
  return out;
}

}  // namespace tools::devmanager
