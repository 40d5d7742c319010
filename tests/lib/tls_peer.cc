/*
 * Runs a TLS server for one connection on its own thread. The constructor binds and listens before
 * it starts serve(), so a client can connect to port as soon as the object exists; serve()
 * accepts, shakes hands and drains what comes. Both threads use listen_ and ctx_, so the
 * destructor joins before it releases them.
 */
#include "tests/lib/tls_peer.h"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

namespace testlib {

NoAlpnTlsPeer::NoAlpnTlsPeer(const std::string& certPem, const std::string& keyPem) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(listen_, 4), 0);
  socklen_t len = sizeof(a);
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind asked for port 0, so the kernel chose a free one and getsockname wrote it back.
  port = ntohs(a.sin_port);
  ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
  SSL_CTX_set_num_tickets(ctx_, 0);
  X509_free(cert);
  EVP_PKEY_free(key);
  thread_ = std::thread([this] { serve(); });
}

NoAlpnTlsPeer::~NoAlpnTlsPeer() {
  ::shutdown(listen_, SHUT_RDWR);
  // The shutdown above ends a poll still waiting in serve(), so the join need not sit out its 10
  // s.
  thread_.join();
  ::close(listen_);
  SSL_CTX_free(ctx_);
}

void NoAlpnTlsPeer::serve() {
  // The client hangs up mid-handshake: a write then must fail, not end the
  // test with SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  pollfd p{listen_, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1 || (p.revents & POLLIN) == 0) return;
  const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Each read gives up after 5 s, so a silent client cannot hold up the join for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    char buf[256];
    while (SSL_read(ssl, buf, sizeof(buf)) > 0) {
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace testlib
