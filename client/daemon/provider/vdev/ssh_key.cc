/*
 * Reads Ed25519 private keys and several kinds of SSH public key, signs with the former and checks
 * host keys against the latter. Public key text goes from ParseAuthorizedKey through ParseKeyField
 * and Base64Decode to ParsePublicKeyBlob, which checks the binary layout; sshHostKeyCallback puts
 * the result in a HostKeyCheck. SSHSigner::Parse takes the private key container apart with the
 * same Base64 and Wire helpers, and gives out a signer only once the private and public halves
 * agree.
 */
#include "client/daemon/provider/vdev/ssh_key.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstring>
#include <optional>

namespace client::daemon::provider::vdev {

using corelib::Err;
using corelib::Errorf;
using corelib::Fail;
using corelib::Result;

namespace {

const Err ErrNoKeyFound("ssh: no key found");

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Strict standard Base64 with padding.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view in) {
  // Empty input passes and gives an empty vector, which the callers then reject as too short for a
  // key blob or container.
  if (in.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> val;
  val.fill(-1);
  // Characters outside the alphabet keep -1, '=' among them, so padding anywhere but the last two
  // places of the last group fails the lookup below.
  for (int i = 0; i < 64; i++) val[static_cast<uint8_t>(kB64[i])] = i;
  std::vector<uint8_t> out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; j++) {
      char c = in[i + j];
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        v[j] = 0;
        pad++;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = val[static_cast<uint8_t>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    // "TQ==" gives 19 and 16, so w is 0x4D0000; with pad at 2 only the top byte, 0x4D, is kept.
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

// Leaves out the '=' padding: a tail of one byte gives two characters and a tail of two gives
// three, so a 32-byte digest becomes 43 characters.
std::string Base64EncodeRaw(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t w = uint32_t{p[i]} << 16;
    if (i + 1 < n) w |= uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) w |= p[i + 2];
    out += kB64[(w >> 18) & 63];
    out += kB64[(w >> 12) & 63];
    if (i + 1 < n) out += kB64[(w >> 6) & 63];
    if (i + 2 < n) out += kB64[w & 63];
  }
  return out;
}

// Reader of SSH wire strings and integers.
struct Wire {
  // The unread rest of the input; both members move together. The views Str hands out point into
  // the same bytes, so the buffer must outlive them.
  const uint8_t* p;
  size_t n;

  bool U32(uint32_t& v) {
    if (n < 4) return false;
    v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    p += 4;
    n -= 4;
    return true;
  }
  bool Str(std::string_view& s) {
    uint32_t len;
    // len is compared with what is left after its own four bytes. On failure those four may
    // already be consumed, so a caller has to give up rather than read on.
    if (!U32(len) || len > n) return false;
    s = std::string_view(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return true;
  }
};

}  // namespace

std::string SSHPublicKey::Fingerprint() const {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  EVP_Digest(blob.data(), blob.size(), md, &mdlen, EVP_sha256(), nullptr);
  return "SHA256:" + Base64EncodeRaw(md, mdlen);
}

// The type comes first because it fixes how many strings must follow, and those must use up the
// blob exactly. Field contents are not interpreted; only the Ed25519 key has its size checked. An
// Ed25519 blob is 4 + 11 + 4 + 32 = 51 bytes.
Result<std::string> ParsePublicKeyBlob(const std::vector<uint8_t>& blob) {
  Wire w{blob.data(), blob.size()};
  std::string_view type;
  if (!w.Str(type)) return Fail(Errorf("ssh: short read"));
  // Number of fields after the type, per key type.
  int fields = 0;
  if (type == "ssh-ed25519") {
    fields = 1;
  } else if (type == "ssh-rsa") {
    fields = 2;
  } else if (type == "ssh-dss") {
    fields = 4;
  } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" ||
             type == "ecdsa-sha2-nistp521") {
    fields = 2;
  } else if (type == "sk-ssh-ed25519@openssh.com") {
    fields = 2;
  } else if (type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    fields = 3;
  } else {
    return Fail(Errorf("ssh: unknown key algorithm: {}", type));
  }
  std::string_view first;
  for (int i = 0; i < fields; i++) {
    std::string_view f;
    if (!w.Str(f)) return Fail(Errorf("ssh: short read"));
    if (i == 0) first = f;
  }
  if (w.n != 0) return Fail(Errorf("ssh: junk at end of {} key", type));
  if (type == "ssh-ed25519" && first.size() != 32) {
    return Fail(Errorf("ssh: invalid size {} for Ed25519 public key", first.size()));
  }
  // type is a view into the caller's blob, so a copy is returned.
  return std::string(type);
}

namespace {

// "base64 [comment]" after the key type field.
std::optional<SSHPublicKey> ParseKeyField(std::string_view in) {
  while (!in.empty() && (in.front() == ' ' || in.front() == '\t')) in.remove_prefix(1);
  // Without a comment this is npos, and substr then takes the whole remainder.
  size_t end = in.find_first_of(" \t");
  auto blob = Base64Decode(in.substr(0, end));
  if (!blob.has_value()) return std::nullopt;
  auto type = ParsePublicKeyBlob(*blob);
  if (!type.has_value()) return std::nullopt;
  // The type kept is the one read from inside the blob, not the word before it in the text.
  return SSHPublicKey{*type, std::move(*blob)};
}

}  // namespace

// Returns the key of the first line that holds a usable one. Lines that fail to parse are skipped
// without a report, so the error means that no line fitted.
Result<SSHPublicKey> ParseAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text;
    size_t nl = text.find('\n');
    if (nl != std::string_view::npos) {
      line = text.substr(0, nl);
      // text moves past the line before the line is parsed, so a continue below goes on to the
      // next one.
      text.remove_prefix(nl + 1);
    } else {
      text = {};
    }
    if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    // "type base64 comment"
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    // A line that starts with options normally fails here, as what follows its first blank is not
    // a key blob, and gets the second attempt below.
    if (auto k = ParseKeyField(line.substr(sp)); k.has_value()) return std::move(*k);

    // "options type base64 comment": options end at the first blank
    // outside double quotes.
    bool quoted = false;
    // For `command="a b" ssh-ed25519 AAAA` the blank inside the quotes is passed over and i stops
    // at 13, just after the closing quote. A quote after a backslash does not toggle the state.
    size_t i = 0;
    for (; i < line.size(); i++) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
    }
    // An unclosed quote runs i to the end of the line, which leaves rest empty and skips the line.
    std::string_view rest = line.substr(i);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    sp = rest.find_first_of(" \t");
    if (rest.empty() || sp == std::string_view::npos) continue;
    if (auto k = ParseKeyField(rest.substr(sp)); k.has_value()) return std::move(*k);
  }
  return Fail(ErrNoKeyFound);
}

// The OpenSSH private key container: "openssh-key-v1\0", cipher, kdf, kdf
// options, key count, public key, then the private section.
Result<std::shared_ptr<SSHSigner>> SSHSigner::Parse(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t b = pem.find(kBegin);
  if (b == std::string_view::npos) return Fail(ErrNoKeyFound);
  size_t type_end = pem.find("-----", b + kBegin.size());
  if (type_end == std::string_view::npos) return Fail(ErrNoKeyFound);
  std::string_view type = pem.substr(b + kBegin.size(), type_end - b - kBegin.size());
  if (type != "OPENSSH PRIVATE KEY") return Fail(Errorf("ssh: unsupported key type \"{}\"", type));
  size_t body = type_end + 5;
  size_t e = pem.find("-----END OPENSSH PRIVATE KEY-----", body);
  if (e == std::string_view::npos) return Fail(ErrNoKeyFound);
  std::string b64;
  // Base64Decode accepts no whitespace, so the line breaks of the body are dropped first.
  for (char c : pem.substr(body, e - body)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  }
  auto raw = Base64Decode(b64);
  if (!raw.has_value()) return Fail(Errorf("ssh: invalid base64 in private key"));

  const Err malformed = Errorf("ssh: malformed OpenSSH key");
  // The explicit 15 keeps the NUL that ends the magic; a view built from the literal alone would
  // stop at 14.
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (raw->size() < kMagic.size() || std::memcmp(raw->data(), kMagic.data(), kMagic.size()) != 0) {
    return Fail(Errorf("ssh: invalid openssh private key format"));
  }
  Wire w{raw->data() + kMagic.size(), raw->size() - kMagic.size()};
  std::string_view cipher, kdf, kdfopts, pubblob, priv;
  uint32_t nkeys;
  // pubblob is read only to get to priv; the public key used below comes from the private section.
  if (!w.Str(cipher) || !w.Str(kdf) || !w.Str(kdfopts) || !w.U32(nkeys) || !w.Str(pubblob) ||
      !w.Str(priv)) {
    return Fail(malformed);
  }
  if (cipher != "none" || kdf != "none") {
    return Fail(Errorf("ssh: this private key is passphrase protected"));
  }
  if (nkeys != 1) return Fail(Errorf("ssh: multi-key files are not supported"));

  Wire p{reinterpret_cast<const uint8_t*>(priv.data()), priv.size()};
  uint32_t check1, check2;
  std::string_view ktype, kpub, kpriv, comment;
  if (!p.U32(check1) || !p.U32(check2) || !p.Str(ktype)) return Fail(malformed);
  if (check1 != check2) return Fail(Errorf("ssh: private key checksum mismatch"));
  if (ktype != "ssh-ed25519") return Fail(Errorf("ssh: unhandled key type {}", ktype));
  if (!p.Str(kpub) || !p.Str(kpriv) || !p.Str(comment)) return Fail(malformed);
  // kpriv is the 32-byte seed followed by the public key again, so its second half must equal
  // kpub.
  if (kpub.size() != 32 || kpriv.size() != 64 ||
      std::memcmp(kpriv.data() + 32, kpub.data(), 32) != 0) {
    return Fail(Errorf("ssh: malformed Ed25519 private key"));
  }
  // Padding 1, 2, 3, ... up to the cipher block size.
  for (size_t i = 0; i < p.n; i++) {
    // Three bytes left over must read 1, 2, 3; none left over passes too.
    if (p.p[i] != static_cast<uint8_t>(i + 1)) return Fail(Errorf("ssh: padding not as expected"));
  }

  std::shared_ptr<SSHSigner> s(new SSHSigner());
  // Only the first 32 bytes, the seed, are loaded. From here s owns the key, and the failing
  // returns below release it through the destructor.
  s->key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const uint8_t*>(kpriv.data()), 32);
  if (s->key_ == nullptr) return Fail(Errorf("ssh: cannot load Ed25519 private key"));
  // The public key as derived from the seed, so a file whose public part
  // was altered cannot pass.
  uint8_t derived[32];
  size_t dlen = sizeof derived;
  if (EVP_PKEY_get_raw_public_key(s->key_, derived, &dlen) != 1 || dlen != 32 ||
      std::memcmp(derived, kpub.data(), 32) != 0) {
    return Fail(Errorf("ssh: Ed25519 public key does not match the private key"));
  }
  s->pub_.type = "ssh-ed25519";
  auto put_str = [&](const void* d, size_t n) {
    // The length goes out big-endian, 11 as 00 00 00 0B, which is the form Wire::Str reads back.
    for (int sh = 24; sh >= 0; sh -= 8) s->pub_.blob.push_back(static_cast<uint8_t>(n >> sh));
    auto* c = static_cast<const uint8_t*>(d);
    s->pub_.blob.insert(s->pub_.blob.end(), c, c + n);
  };
  put_str("ssh-ed25519", 11);
  put_str(kpub.data(), 32);
  return s;
}

// EVP_PKEY_free ignores null, so a signer whose key failed to load can be destroyed as well.
SSHSigner::~SSHSigner() { EVP_PKEY_free(key_); }

Result<std::vector<uint8_t>> SSHSigner::Sign(const uint8_t* data, size_t len) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> sig(64);
  size_t siglen = sig.size();
  // No digest is named because Ed25519 does its own hashing, and EVP_DigestSign must get the whole
  // message in one call. The result is the bare 64-byte signature, without the SSH algorithm name
  // and length fields around it.
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &siglen, data, len) != 1) {
    return Fail(Errorf("ssh: Ed25519 signing failed"));
  }
  sig.resize(siglen);
  return sig;
}

Result<void> HostKeyCheck::Check(const SSHPublicKey& got) const {
  if (got == want_) return corelib::Ok();
  return Fail(corelib::Join2(ErrHostKeyMismatch,
                             Errorf("the service node presented {} {}, want {} {}", got.type,
                                    got.Fingerprint(), want_.type, want_.Fingerprint())));
}

Result<HostKeyCheck> sshHostKeyCallback(std::string_view authorizedKey) {
  while (!authorizedKey.empty() && std::isspace(static_cast<unsigned char>(authorizedKey.front())))
    authorizedKey.remove_prefix(1);
  while (!authorizedKey.empty() && std::isspace(static_cast<unsigned char>(authorizedKey.back())))
    authorizedKey.remove_suffix(1);
  // Blank text has an error of its own; text without a usable key, such as a lone '#' line, gets
  // the wrapped parse error instead.
  if (authorizedKey.empty()) return Fail(ErrNoHostKey);
  auto key = ParseAuthorizedKey(authorizedKey);
  if (!key.has_value()) {
    return Fail(corelib::Wrap(key.error(), "parse service node SSH host key failed"));
  }
  return HostKeyCheck(std::move(*key));
}

}  // namespace client::daemon::provider::vdev
