/*
 * Turns a connected socket into a verified TLS session that has agreed on HTTP/2. OpenSSL never
 * touches the socket: the handshake runs over two memory BIOs, and this code moves their bytes
 * with non-blocking send and recv, sleeping in ConnectBound::Wait, where cancellation and the time
 * limit are noticed. Trust comes from a small mutex-guarded cache of contexts, most recently used
 * first, rebuilt when the system's certificate files change. A null handshake result comes with
 * *failed filled in, and the socket is left open for the caller.
 */
#include "corelib/rpc/tls_dial.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace corelib::rpc {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a connect or handshake looks at its call's cancellation.
constexpr auto kConnectSlice = 20ms;

// Contexts kept at once: a process dials few trust configurations; one
// evicted is freed when its last connection ends.
constexpr size_t kMaxContexts = 8;

// SHA-256 of the given roots, so a cache entry compares 32 bytes and need not keep the PEM text.
std::array<unsigned char, 32> Digest(const std::string& s) {
  std::array<unsigned char, 32> d{};
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// The file OpenSSL's default paths read: SSL_CERT_FILE when set, else the
// library's own.
std::string DefaultCertFile() {
  const char* env = ::getenv(X509_get_default_cert_file_env());
  return env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
}

bool IsIpLiteral(const std::string& s) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Writes all of wbio to the socket within the bound.
bool FlushBio(int fd, BIO* wbio, const ConnectBound& bound, Status* failed) {
  char buf[16 * 1024];
  // An empty memory BIO makes BIO_read return a value below 1, which ends the loop.
  for (int n; (n = BIO_read(wbio, buf, sizeof(buf))) > 0;) {
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // could end the process.
      const ssize_t w = ::send(fd, buf + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w >= 0) {
        off += static_cast<size_t>(w);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        *failed = Status(StatusCode::UNAVAILABLE, bound.what + ": send: " + SysErrorText(errno));
        return false;
      }
      if (!bound.Wait(fd, POLLOUT, failed)) return false;
    }
  }
  return true;
}

}  // namespace

std::string SysErrorText(int err) {
  char buf[128];
  // This is the GNU strerror_r: it returns the text, which may be a static string and not buf.
  return strerror_r(err, buf, sizeof(buf));
}

std::string SslErrors() {
  std::string out;
  // Each ERR_get_error removes the oldest entry, so the calling thread's queue is empty
  // afterwards.
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool ConnectBound::Wait(int fd, short events, Status* failed) const {
  for (;;) {
    // Tested before the time limit, so a call both cancelled and late reports CANCELLED.
    if (cancelled && cancelled()) {
      *failed = Status(StatusCode::CANCELLED, "Cancelled");
      return false;
    }
    const auto now = SteadyClock::now();
    if (now >= until) {
      *failed = callDeadline ? Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")
                             : Status(StatusCode::UNAVAILABLE, what + ": timed out");
      return false;
    }
    // With 50 ms left and no event, the polls last about 20, 20 and 10 ms. Rounding up to whole
    // milliseconds keeps a remainder such as 0.3 ms from becoming a zero timeout that spins.
    const auto slice = std::min<SteadyClock::duration>(until - now, kConnectSlice);
    pollfd p{fd, events, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int n = ::poll(&p, 1, std::max(ms, 1));
    // Also true for an error or hang-up on the socket; the caller's next send or recv then reports
    // it. A timeout or EINTR goes round again.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      *failed = Status(StatusCode::UNAVAILABLE, what + ": poll: " + SysErrorText(errno));
      return false;
    }
  }
}

TlsContexts::TlsContexts(std::vector<std::string> systemBundles) : bundles_(std::move(systemBundles)) {}

TlsContexts& TlsContexts::Process() {
  // The static program has no OpenSSL configuration of its own to find the
  // system's bundle by: the usual places, Debian's first.
  static TlsContexts* contexts = new TlsContexts({"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                                  "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"});
  return *contexts;
}

uint64_t TlsContexts::Built() const {
  std::lock_guard l(mu_);
  return built_;
}

// The default file first, then the bundles in their order.
std::vector<TlsContexts::FileId> TlsContexts::systemFiles() const {
  std::vector<FileId> out;
  auto add = [&](const std::string& path) {
    struct stat st{};
    FileId id;
    // A file that cannot be read by stat still gets a default FileId, which keeps positions fixed:
    // index 0 is the default file and bundle i is at i + 1. It also makes a file that appears
    // later count as a change.
    if (::stat(path.c_str(), &st) == 0) {
      id = FileId{st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    }
    out.push_back(id);
  };
  add(DefaultCertFile());
  for (const std::string& b : bundles_) add(b);
  return out;
}

TlsContexts::Ctx TlsContexts::build(const ChannelOptions& o, std::string* error) const {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    *error = SslErrors();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With no callback, a server chain that fails verification ends the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (!o.rootCertificatesPem.empty()) {
    BIO* b = BIO_new_mem_buf(o.rootCertificatesPem.data(), static_cast<int>(o.rootCertificatesPem.size()));
    int count = 0;
    // The store holds its own reference to a certificate it accepts, so each one read is freed
    // here. Reading stops at the end or at the first block that fails to parse, which leaves an
    // error in the queue for the clear below.
    for (X509* x; (x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) != nullptr; X509_free(x)) {
      if (X509_STORE_add_cert(store, x) == 1) ++count;
    }
    BIO_free(b);
    ERR_clear_error();
    if (count == 0) {
      *error = "no certificate in the root certificates given";
      return nullptr;
    }
  } else {
    X509_STORE_set_default_paths(store);
    const FileId none;
    const std::vector<FileId> ids = systemFiles();
    // Only the first bundle present is used. Finding none is no error here: without roots from the
    // default paths either, verification fails later in the handshake.
    for (size_t i = 0; i < bundles_.size(); ++i) {
      if (ids[i + 1] == none) continue;
      // Often the default file itself (a link to it): read once.
      if (!(ids[i + 1] == ids[0])) X509_STORE_load_file(store, bundles_[i].c_str());
      break;
    }
    ERR_clear_error();
  }
  // ALPN's wire form puts a length byte before each protocol name.
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof(kAlpn));
  return ctx;
}

SSL_CTX* TlsContexts::For(const ChannelOptions& o, std::string* error) {
  const bool system = o.rootCertificatesPem.empty();
  const auto roots = system ? std::array<unsigned char, 32>{} : Digest(o.rootCertificatesPem);
  // Looked at before a build reads them: a file replaced meanwhile differs
  // at the next dial.
  std::vector<FileId> files;
  if (system) files = systemFiles();
  std::lock_guard l(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // An entry matches on the kind of trust and the digest; for system trust the file identities
    // then decide whether it is still current.
    if (it->system != system || it->roots != roots) continue;
    if (it->files == files) {
      // Moving the hit to the front keeps the least recently used entry at the back for eviction.
      // The extra reference is the caller's to free and is taken under the lock, before another
      // thread can evict the entry.
      entries_.splice(entries_.begin(), entries_, it);
      SSL_CTX_up_ref(it->ctx.get());
      return it->ctx.get();
    }
    // The certificate files have changed. Connections already using the old context keep it alive
    // through their own references.
    entries_.erase(it);
    break;
  }
  // Built under the lock: dials of the same trust at once build it once.
  Ctx ctx = build(o, error);
  if (!ctx) return nullptr;
  ++built_;
  entries_.push_front(Entry{.roots = roots, .system = system, .files = std::move(files), .ctx = std::move(ctx)});
  // A ninth entry pushes out the one unused for longest.
  if (entries_.size() > kMaxContexts) entries_.pop_back();
  SSL_CTX_up_ref(entries_.front().ctx.get());
  return entries_.front().ctx.get();
}

SSL* TlsHandshake(int fd, const ChannelOptions& o, const std::string& host, const ConnectBound& bound, Status* failed) {
  return TlsHandshake(TlsContexts::Process(), fd, o, host, bound, failed);
}

SSL* TlsHandshake(TlsContexts& contexts, int fd, const ChannelOptions& o, const std::string& host,
                  const ConnectBound& bound, Status* failed) {
  ERR_clear_error();
  const std::string prefix = bound.what + ": transport: authentication handshake failed: ";
  auto refused = [&](const std::string& text, TlsFailure kind = TlsFailure::kHandshake) {
    *failed = Status(StatusCode::UNAVAILABLE, prefix + text, kind);
  };
  std::string error;
  SSL_CTX* sctx = contexts.For(o, &error);
  if (sctx == nullptr) {
    refused(error);
    return nullptr;
  }
  SSL* ssl = SSL_new(sctx);
  // SSL_new took its own reference, so the one from For is dropped here, even when SSL_new failed.
  SSL_CTX_free(sctx);
  if (ssl == nullptr) {
    refused(SslErrors());
    return nullptr;
  }
  const std::string name = o.tlsServerName.empty() ? host : o.tlsServerName;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIpLiteral(name)) {
    // An address is checked against the certificate's IP entries, and no server name is sent
    // because SNI carries only DNS names.
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    // Only the certificate's DNS names count: a subject CN that names the
    // host is no proof when the name is not among them (and a certificate
    // without any, CN alone, proves nothing).
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // The SSL now owns both BIOs, so SSL_free alone releases them on the failure paths.
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  auto fail = [&](std::string text, TlsFailure kind = TlsFailure::kHandshake) {
    SSL_free(ssl);
    refused(text, kind);
    return nullptr;
  };
  bool first = true;
  char buf[16 * 1024];
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a leftover entry could make a plain
    // WANT_READ look like a failure.
    ERR_clear_error();
    const int rv = SSL_do_handshake(ssl);
    const int err = rv == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rv);
    std::string errors = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? std::string() : SslErrors();
    // Sent before the result is examined: a failed handshake may have queued an alert for the
    // server, and a finished one its last message.
    if (!FlushBio(fd, wbio, bound, failed)) {
      SSL_free(ssl);
      return nullptr;
    }
    if (rv == 1) break;
    // A memory BIO grows as needed, so lack of input is the one ordinary reason to go on.
    if (err != SSL_ERROR_WANT_READ) {
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        errors += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      }
      return fail(errors.empty() ? std::string("failed") : errors);
    }
    if (!bound.Wait(fd, POLLIN, failed)) {
      SSL_free(ssl);
      return nullptr;
    }
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    // Reported as kHandshake even when no byte has arrived: a silent close does not show that the
    // peer speaks plaintext.
    if (n == 0) return fail("the server closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail("recv: " + SysErrorText(errno));
    }
    if (first) {
      first = false;
      // A TLS record begins with its type (handshake or alert) and major
      // version 3; a plaintext HTTP/2 server's SETTINGS do not.
      const auto type = static_cast<uint8_t>(buf[0]);
      // If just one byte came, only the type is tested. An answer starting "HT" (0x48 0x54) fails
      // here as kNotTls.
      if ((type != 0x16 && type != 0x15) || (n > 1 && buf[1] != 0x03)) {
        return fail("tls: first record does not look like a TLS handshake", TlsFailure::kNotTls);
      }
    }
    BIO_write(rbio, buf, static_cast<int>(n));
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // Without a selected protocol len is 0, so the length test also keeps memcmp from a null proto.
  if (len != 2 || std::memcmp(proto, "h2", 2) != 0) return fail("the server did not select HTTP/2 (ALPN h2)");
  // Bytes received beyond the handshake are still in the SSL or its read BIO, so reading must
  // continue through this SSL.
  return ssl;
}

}  // namespace corelib::rpc
