#include "client/daemon/provider/vdev/ssh_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace client::daemon::provider::vdev {

using corelib::Err;
using corelib::Errorf;
using corelib::Fail;
using corelib::Result;
using Clock = std::chrono::steady_clock;

// libssh2 queues the replies to keepalive requests and no public call takes
// them off the queue. The static library has the internal lookup that does
// (the build links that archive and checks for the symbol).
extern "C" int _libssh2_packet_ask(LIBSSH2_SESSION* session, unsigned char packet_type,
                                   unsigned char** data, size_t* data_len, int match_ofs,
                                   const unsigned char* match_buf, size_t match_len);

namespace {

constexpr unsigned char kMsgRequestSuccess = 81;
constexpr unsigned char kMsgRequestFailure = 82;

std::atomic<int64_t> g_live_bytes{0};

// Allocators that count what libssh2 holds, with the size kept in front.
constexpr size_t kHeader = alignof(std::max_align_t);

void* CountingAlloc(size_t n, void**) {
  auto* p = static_cast<uint8_t*>(std::malloc(n + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  g_live_bytes += static_cast<int64_t>(n);
  return p + kHeader;
}

void CountingFree(void* ptr, void**) {
  if (ptr == nullptr) return;
  auto* p = static_cast<uint8_t*>(ptr) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  g_live_bytes -= static_cast<int64_t>(n);
  std::free(p);
}

void* CountingRealloc(void* ptr, size_t n, void** abstract) {
  if (ptr == nullptr) return CountingAlloc(n, abstract);
  auto* p = static_cast<uint8_t*>(ptr) - kHeader;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  auto* q = static_cast<uint8_t*>(std::realloc(p, n + kHeader));
  if (q == nullptr) return nullptr;
  std::memcpy(q, &n, sizeof n);
  g_live_bytes += static_cast<int64_t>(n) - static_cast<int64_t>(old);
  return q + kHeader;
}

// libssh2 reads the socket until it would block after every packet it
// takes and before every write: once a read came back short the socket is
// taken as empty until poll reports it readable again, which saves those
// reads that can only fail. A short read can race with new data; then poll
// reports it at once.
ssize_t GatedRecv(libssh2_socket_t fd, void* buf, size_t len, int flags, void** abstract) {
  return static_cast<SSHConnection*>(*abstract)->Recv(fd, buf, len, flags);
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

int SignCallback(LIBSSH2_SESSION* session, unsigned char** sig, size_t* sig_len,
                 const unsigned char* data, size_t data_len, void** abstract) {
  auto* signer = static_cast<const SSHSigner*>(*abstract);
  auto s = signer->Sign(data, data_len);
  if (!s.has_value()) return -1;
  // libssh2 frees the signature with the session's allocator.
  void* out = CountingAlloc(s->size(), libssh2_session_abstract(session));
  if (out == nullptr) return -1;
  std::memcpy(out, s->data(), s->size());
  *sig = static_cast<unsigned char*>(out);
  *sig_len = s->size();
  return 0;
}

// The host key algorithms to offer so that the server presents the kind of
// key we will accept.
const char* HostKeyPref(const std::string& type) {
  if (type == "ssh-ed25519") return "ssh-ed25519";
  if (type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  if (type == "ecdsa-sha2-nistp256") return "ecdsa-sha2-nistp256";
  if (type == "ecdsa-sha2-nistp384") return "ecdsa-sha2-nistp384";
  if (type == "ecdsa-sha2-nistp521") return "ecdsa-sha2-nistp521";
  if (type == "ssh-dss") return "ssh-dss";
  return nullptr;
}

int MsLeft(std::optional<Clock::time_point> deadline) {
  if (!deadline.has_value()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

void Kick(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// TCP connect bounded by timeout.
Result<corelib::Fd> DialTCP(const corelib::IPAddr& ip, int port, std::chrono::milliseconds timeout,
                            const std::string& addr) {
  sockaddr_storage ss{};
  socklen_t sl;
  if (ip.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    sa->sin_addr.s_addr = htonl(ip.V4());
    sl = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa->sin6_addr, ip.V6().data(), 16);
    sl = sizeof *sa;
  }
  corelib::Fd sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return Fail(Errorf("dial tcp {}: socket: {}", addr, corelib::ErrnoText(errno)));
  const int fd = sock.get();
  auto fail = [&](std::string_view what) { return Fail(Errorf("dial tcp {}: {}", addr, what)); };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) < 0) {
    if (errno != EINPROGRESS) return fail("connect: " + corelib::ErrnoText(errno));
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return fail("i/o timeout");
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return fail("connect: " + corelib::ErrnoText(err));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

}  // namespace

int64_t SSHLibraryLiveBytes() { return g_live_bytes.load(); }

std::string JoinHostPort(const std::optional<corelib::IPAddr>& ip, int port) {
  std::string host = ip.has_value() ? ip->String() : "";
  if (ip.has_value() && ip->Is6()) host = "[" + host + "]";
  return fmt::format("{}:{}", host, port);
}

Result<std::unique_ptr<SSHConnection>> SSHConnection::Dial(const SSHDialConfig& conf) {
  InitLibrary();
  const std::string addr = JoinHostPort(conf.ip, conf.port);
  if (!conf.ip.has_value()) return Fail(Errorf("dial tcp {}: missing address", addr));
  if (conf.port <= 0 || conf.port > 65535) return Fail(Errorf("dial tcp {}: invalid port", addr));

  std::unique_ptr<SSHConnection> c(new SSHConnection());
  c->stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->stop_fd_) {
    return Fail(Errorf("eventfd: {}", corelib::ErrnoText(errno)));
  }
  auto sock = DialTCP(*conf.ip, conf.port, conf.connectTimeout, addr);
  if (!sock.has_value()) return Fail(sock.error());
  c->sock_ = std::move(*sock);
  c->handshake_deadline_ = Clock::now() + conf.handshakeTimeout;
  const auto deadline = c->handshake_deadline_;
  auto timed_out = [&](std::string_view step) {
    return Errorf("ssh: {} timed out after {}s", step,
                  std::chrono::duration<double>(conf.handshakeTimeout).count());
  };

  c->session_ = libssh2_session_init_ex(CountingAlloc, CountingFree, CountingRealloc, c.get());
  if (c->session_ == nullptr) return Fail(Errorf("ssh: cannot create a session"));
  libssh2_session_callback_set(c->session_, LIBSSH2_CALLBACK_RECV,
                               reinterpret_cast<void*>(&GatedRecv));
  libssh2_session_set_blocking(c->session_, 0);
  if (conf.hostKey.has_value()) {
    if (const char* pref = HostKeyPref(conf.hostKey->Want().type)) {
      libssh2_session_method_pref(c->session_, LIBSSH2_METHOD_HOSTKEY, pref);
    }
  }

  // No other thread knows the connection yet.
  int rc;
  while ((rc = libssh2_session_handshake(c->session_, c->sock_.get())) == LIBSSH2_ERROR_EAGAIN) {
    if (!c->Wait(c->DirsLocked(), deadline)) return Fail(timed_out("handshake"));
  }
  if (rc != 0) return Fail(Wrap(c->LastErrorLocked(rc), "ssh: handshake failed"));
  c->handshaken_ = true;

  size_t klen = 0;
  int ktype = 0;
  const char* k = libssh2_session_hostkey(c->session_, &klen, &ktype);
  if (k == nullptr) return Fail(Errorf("ssh: handshake failed: no host key"));
  SSHPublicKey got;
  got.blob.assign(k, k + klen);
  auto gtype = ParsePublicKeyBlob(got.blob);
  got.type = gtype.has_value() ? *gtype : "unknown";
  if (!conf.hostKey.has_value()) return Fail(ErrNoHostKey);
  if (auto ok = conf.hostKey->Check(got); !ok.has_value()) {
    return Fail(Wrap(ok.error(), "ssh: handshake failed"));
  }

  const auto& blob = conf.signer->PublicKey().blob;
  void* abstract = const_cast<SSHSigner*>(conf.signer.get());
  while ((rc = libssh2_userauth_publickey(c->session_, conf.user.c_str(), blob.data(), blob.size(),
                                          SignCallback, &abstract)) == LIBSSH2_ERROR_EAGAIN) {
    if (!c->Wait(c->DirsLocked(), deadline)) return Fail(timed_out("authentication"));
  }
  if (rc != 0) return Fail(Wrap(c->LastErrorLocked(rc), "ssh: unable to authenticate"));
  return c;
}

Result<void> SSHConnection::OpenChannel(std::string_view type) {
  for (;;) {
    channel_ = libssh2_channel_open_ex(session_, type.data(), static_cast<unsigned>(type.size()),
                                       LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                       LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
    if (channel_ != nullptr) break;
    int rc = libssh2_session_last_errno(session_);
    if (rc != LIBSSH2_ERROR_EAGAIN) return Fail(LastErrorLocked(rc));
    if (!Wait(DirsLocked(), handshake_deadline_)) {
      return Fail(Errorf("ssh: channel open timed out"));
    }
  }
  return corelib::Ok();
}

SSHConnection::~SSHConnection() { Close(); }

int SSHConnection::DirsLocked() const { return libssh2_session_block_directions(session_); }

Err SSHConnection::LastErrorLocked(int rc) const {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(session_, &msg, &len, 0);
  if (msg != nullptr && len > 0) return Errorf("{}", std::string_view(msg, len));
  return Errorf("libssh2 error {}", rc);
}

bool SSHConnection::Wait(int dirs, std::optional<Clock::time_point> deadline) {
  short ev = 0;
  if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) ev |= POLLIN;
  if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) ev |= POLLOUT;
  if (ev == 0) ev = POLLIN;
  pollfd p[2] = {{sock_.get(), ev, 0}, {stop_fd_.get(), POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, MsLeft(deadline));
  } while (r < 0 && errno == EINTR);
  if (p[1].revents != 0 || stopped_.load()) return false;
  return r > 0;
}

short SSHConnection::BlockedEvents() const {
  int dirs = DirsLocked();
  short ev = 0;
  if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) ev |= POLLIN;
  if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) ev |= POLLOUT;
  return ev == 0 ? POLLIN : ev;
}

ssize_t SSHConnection::Recv(int fd, void* buf, size_t len, int flags) {
  if (gate_reads_ && socket_dry_) return -EAGAIN;
  ssize_t n = ::recv(fd, buf, len, flags);
  if (n < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) socket_dry_ = true;
    return -e;
  }
  if (static_cast<size_t>(n) < len) socket_dry_ = true;
  return n;
}

bool SSHConnection::ReadReady() {
  if (closed_ || channel_ == nullptr) return false;
  // A queued keepalive reply is too short for libssh2's scan, which then
  // reports an error instead of looking further: drop the replies and look
  // again. Taking the error for "ready" made an idle tunnel spin.
  int r = libssh2_poll_channel_read(channel_, 0);
  if (r < 0) {
    DropReplies();
    r = libssh2_poll_channel_read(channel_, 0);
  }
  return r == 1 || libssh2_channel_eof(channel_) == 1;
}

void SSHConnection::DropReplies() {
  for (unsigned char type : {kMsgRequestSuccess, kMsgRequestFailure}) {
    unsigned char* data;
    size_t dlen;
    while (_libssh2_packet_ask(session_, type, &data, &dlen, 0, nullptr, 0) == 0) {
      CountingFree(data, nullptr);
    }
  }
}

Result<long> SSHConnection::Read(uint8_t* buf, size_t len) {
  if (closed_ || stopped()) return Fail(ErrConnClosed);
  // A read of no bytes moves what arrived into libssh2's queue; it gets a
  // real buffer all the same.
  char none;
  char* dst = len == 0 ? &none : reinterpret_cast<char*>(buf);
  ssize_t n = libssh2_channel_read(channel_, dst, len);
  if (n == LIBSSH2_ERROR_EAGAIN) {
    owner_ = (DirsLocked() & LIBSSH2_SESSION_BLOCK_OUTBOUND) ? Owner::kRead : Owner::kNone;
    return kWouldBlock;
  }
  if (owner_ == Owner::kRead) owner_ = Owner::kNone;
  if (n < 0) return Fail(LastErrorLocked(static_cast<int>(n)));
  if (n > 0) return static_cast<long>(n);
  if (len > 0 && libssh2_channel_eof(channel_)) return 0;
  return len == 0 ? 0 : kWouldBlock;
}

Result<size_t> SSHConnection::Write(const uint8_t* buf, size_t len) {
  if (closed_ || stopped()) return Fail(ErrConnClosed);
  ssize_t n = libssh2_channel_write(channel_, reinterpret_cast<const char*>(buf), len);
  if (n == LIBSSH2_ERROR_EAGAIN) {
    owner_ = (DirsLocked() & LIBSSH2_SESSION_BLOCK_OUTBOUND) ? Owner::kWrite : Owner::kNone;
    return size_t{0};
  }
  if (owner_ == Owner::kWrite) owner_ = Owner::kNone;
  if (n < 0) return Fail(LastErrorLocked(static_cast<int>(n)));
  return static_cast<size_t>(n);
}

Result<bool> SSHConnection::KeepAlive() {
  if (closed_ || stopped()) return Fail(ErrConnClosed);
  // Take in what arrived first: this reports a connection that has ended,
  // and queues the replies dropped below.
  if (auto r = Read(nullptr, 0); !r.has_value()) return Fail(r.error());
  if (owner_ != Owner::kNone) return false;
  // The replies to earlier keepalives go, so that they cannot pile up.
  DropReplies();
  // libssh2 sends at most one request per configured interval; the pump
  // keeps the cadence, so the library's own gate is kept out of the way.
  libssh2_keepalive_config(session_, 1, 2);
  int next = 0;
  int rc = libssh2_keepalive_send(session_, &next);
  if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN) return Fail(LastErrorLocked(rc));
  return true;
}

void SSHConnection::Stop() {
  if (!stopped_.exchange(true) && stop_fd_) Kick(stop_fd_.get());
}

void SSHConnection::Close() {
  Stop();
  if (closed_) return;
  closed_ = true;
  gate_reads_ = false;
  if (session_ != nullptr) {
    // Say goodbye once without waiting, then shut the socket so that the
    // frees below cannot wait for the peer.
    if (handshaken_) libssh2_session_disconnect(session_, "closed by client");
    if (sock_) ::shutdown(sock_.get(), SHUT_RDWR);
    if (channel_ != nullptr) {
      for (int i = 0; i < 100 && libssh2_channel_free(channel_) == LIBSSH2_ERROR_EAGAIN; i++) {
      }
      channel_ = nullptr;
    }
    for (int i = 0; i < 100 && libssh2_session_free(session_) == LIBSSH2_ERROR_EAGAIN; i++) {
    }
    session_ = nullptr;
  }
  sock_.reset();
}

}  // namespace client::daemon::provider::vdev
