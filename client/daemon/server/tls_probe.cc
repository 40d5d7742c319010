/*
 * Connects a non-blocking socket to the peer, then drives an OpenSSL client handshake over memory
 * buffers, moving the bytes between those buffers and the socket itself. One deadline and one stop
 * signal cover both stages, because every wait goes through the same poll helper. Failures before
 * the TCP connection stands are wrapped as unreachable, later ones get the handshake prefix, and a
 * stop gives the cancelled error in either stage. Success means only that the handshake completed:
 * no application data is sent, and the socket closes on return.
 */
#include "client/daemon/server/tls_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "client/daemon/utils/credentials.h"

namespace client::daemon::server {
namespace {

constexpr std::string_view kHandshakeFailed = "transport: authentication handshake failed: ";

// Owns one descriptor and closes it on every return path; -1 means there is none to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Clamped at 0 because poll takes a negative timeout as "wait forever". With 0, poll only checks
// what is ready now, so a passed deadline still lets a ready socket through.
int MillisLeft(std::chrono::system_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// The probe's end: its deadline, and an eventfd that a stop makes readable.
struct Until {
  std::chrono::system_clock::time_point deadline;
  int stopFd = -1;
};

enum class Wait { Ready, TimedOut, Stopped };

// poll for one event until the deadline or the stop.
Wait WaitFd(int fd, short events, const Until& until) {
  // The time left is worked out anew on each turn, so a signal that interrupts poll does not
  // extend the deadline.
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {until.stopFd, POLLIN, 0}};
    int rc = poll(p, until.stopFd >= 0 ? 2 : 1, MillisLeft(until.deadline));
    // Checked before the socket, so a stop wins when both are ready. The eventfd is never read, so
    // once written it stays readable and each later wait returns Stopped too.
    if (rc > 0 && (p[1].revents & POLLIN) != 0) return Wait::Stopped;
    // Ready also covers POLLERR and POLLHUP, which poll reports unasked; the caller's next socket
    // call brings out the actual error.
    if (rc > 0) return Wait::Ready;
    if (rc == 0) return Wait::TimedOut;
    if (errno != EINTR) return Wait::TimedOut;
  }
}

// Hands on both the marker error and the cause, with a text joining the two messages.
corelib::Err Unreachable(const corelib::Err& cause) {
  return corelib::Err(fmt::format("{}: {}", ErrProbeUnreachable.Message(), cause.Message()), {ErrProbeUnreachable, cause});
}

// Expects a non-blocking fd; otherwise connect itself would wait, out of reach of the deadline and
// the stop.
corelib::Result<void> Connect(int fd, const corelib::IPAddr& ip, int port, const Until& until) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(ip.V4());
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::copy(ip.V6().begin(), ip.V6().end(), in6->sin6_addr.s6_addr);
    len = sizeof *in6;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return corelib::Ok();
  if (errno != EINPROGRESS) return corelib::Fail(Unreachable(corelib::ErrnoError(errno)));
  switch (WaitFd(fd, POLLOUT, until)) {
    case Wait::Ready: break;
    case Wait::Stopped: return corelib::Fail(ErrProbeCancelled);
    case Wait::TimedOut: return corelib::Fail(Unreachable(corelib::Err("i/o timeout")));
  }
  // A refused connection makes the socket writable as well, so POLLOUT alone proves nothing.
  // SO_ERROR holds the result of the connect: 0 when it succeeded, otherwise an errno value.
  int soerr = 0;
  socklen_t l = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
  if (soerr != 0) return corelib::Fail(Unreachable(corelib::ErrnoError(soerr)));
  return corelib::Ok();
}

corelib::Result<void> LoadRoots(SSL_CTX* ctx, const std::string& pem) {
  // Borrowed from the context, which keeps ownership, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference, so ours is dropped whether or not the add succeeded.
    X509_free(cert);
  }
  BIO_free(bio);
  // Reading past the last certificate leaves a "no start line" error in the queue. Left there, it
  // could be reported as the reason of a later failure.
  ERR_clear_error();
  if (added == 0) return corelib::Fail(corelib::Err("no trusted root certificates"));
  return corelib::Ok();
}

// Takes the oldest queued error, usually nearest the cause, and empties the queue. Call it before
// anything else clears the queue, or only the generic text is left.
std::string OpenSSLReason() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

corelib::Err HandshakeError(std::string_view reason) {
  return corelib::Err(fmt::format("{}{}", kHandshakeFailed, reason));
}

}  // namespace

corelib::Result<void> ProbeTLS(const corelib::IPAddr& ip, int port, const std::string& serverName,
                               std::chrono::system_clock::time_point deadline, std::stop_token stop,
                               const std::string& rootsPem) {
  if (stop.stop_requested()) return corelib::Fail(ErrProbeCancelled);
  Until until{deadline};
  Fd stopFd;
  if (stop.stop_possible()) {
    stopFd.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd.fd < 0) return corelib::Fail(Unreachable(corelib::ErrnoError(errno)));
    until.stopFd = stopFd.fd;
  }
  // Declared after the eventfd, so it is gone (and done) before the fd closes.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (until.stopFd >= 0) {
    // If the stop came after the check at the top, the callback runs right here, during
    // construction, so the first wait already sees it.
    onStop.emplace(stop, [fd = until.stopFd] {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  Fd sock;
  sock.fd = socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0) return corelib::Fail(Unreachable(corelib::ErrnoError(errno)));
  if (auto r = Connect(sock.fd, ip, port, until); !r.has_value()) return r;

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return corelib::Fail(HandshakeError(OpenSSLReason()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Makes a bad chain or a wrong name fail the handshake itself; a client context does not verify
  // by default.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (auto r = LoadRoots(ctx.get(), rootsPem.empty() ? client::daemon::utils::SystemRootCertificates() : rootsPem);
      !r.has_value()) {
    return corelib::Fail(HandshakeError(r.error().Message()));
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return corelib::Fail(HandshakeError(OpenSSLReason()));
  // An IP literal is checked as an address, a name as a host name.
  if (auto lit = corelib::IPAddr::Parse(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), serverName.c_str());
  } else {
    // SNI is sent for names only, since the extension does not allow IP literals.
    SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
    SSL_set1_host(ssl.get(), serverName.c_str());
  }
  // ALPN's wire format puts a length byte before each protocol name: 2, then "h2".
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn);
  // Memory BIOs: the bytes from the peer pass through our hands first, so a
  // first record that is no TLS is recognised before OpenSSL parses it.
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // The SSL object now owns both buffers and frees them; the raw pointers stay usable as long as
  // it lives.
  SSL_set_bio(ssl.get(), rbio, wbio);
  SSL_set_connect_state(ssl.get());

  bool first = true;
  for (;;) {
    // SSL_get_error also looks at the error queue, so a stale entry would distort its answer.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl.get());
    char out[16384];
    // Flushed before the result is judged: the client's last handshake message must leave before
    // success is returned, and an alert before a failure is.
    for (int n; (n = BIO_read(wbio, out, sizeof out)) > 0;) {
      for (int off = 0; off < n;) {
        ssize_t w = send(sock.fd, out + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
          switch (WaitFd(sock.fd, POLLOUT, until)) {
            case Wait::Ready: continue;
            case Wait::Stopped: return corelib::Fail(ErrProbeCancelled);
            case Wait::TimedOut: return corelib::Fail(HandshakeError("i/o timeout"));
          }
        }
        if (w < 0) return corelib::Fail(HandshakeError(corelib::ErrnoText(errno)));
        off += static_cast<int>(w);
      }
    }
    if (rc == 1) return corelib::Ok();
    int err = SSL_get_error(ssl.get(), rc);
    // An empty read buffer shows up as WANT_READ, the one result that more bytes from the peer can
    // resolve.
    if (err != SSL_ERROR_WANT_READ) {
      long vr = SSL_get_verify_result(ssl.get());
      if (vr != X509_V_OK) {
        ERR_clear_error();
        return corelib::Fail(HandshakeError(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr))));
      }
      return corelib::Fail(HandshakeError(OpenSSLReason()));
    }
    switch (WaitFd(sock.fd, POLLIN, until)) {
      case Wait::Ready: break;
      case Wait::Stopped: return corelib::Fail(ErrProbeCancelled);
      case Wait::TimedOut: return corelib::Fail(HandshakeError("i/o timeout"));
    }
    char in[16384];
    ssize_t n = recv(sock.fd, in, sizeof in, 0);
    // Nothing was read, so the handshake step just runs again, asks for input and waits anew.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return corelib::Fail(HandshakeError(corelib::ErrnoText(errno)));
    if (n == 0) return corelib::Fail(HandshakeError("EOF"));
    if (first) {
      first = false;
      // A TLS record starts with an alert (21) or handshake (22) type and a
      // 3.x version.
      auto type = static_cast<unsigned char>(in[0]);
      // For example, 22 3 passes, while a plaintext "HTTP/1.1" reply starts with 72 and fails. A
      // one-byte read is judged by its type alone.
      if ((type != 21 && type != 22) || (n >= 2 && in[1] != 3)) {
        return corelib::Fail(HandshakeError("tls: first record does not look like a TLS handshake"));
      }
    }
    BIO_write(rbio, in, static_cast<int>(n));
  }
}

}  // namespace client::daemon::server
