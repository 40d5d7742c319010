// The client's TLS over a connected socket: the handshake with ALPN h2, the
// roots and the name the server's certificate must prove, and what a refusal
// was (a peer that speaks no TLS, or a handshake that failed), all within the
// bound of the connect that opened the socket. The TLS context a dial
// starts from is shared by every dial of the same trust: parsing a system
// bundle costs far more than a handshake.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/rpc/channel_options.h"
#include "corelib/rpc/status.h"

namespace corelib::rpc {

// What a connect or a handshake waits within: the call's deadline, or the
// channel's connect bound; and the call's cancellation.
struct ConnectBound {
  std::chrono::steady_clock::time_point until;
  bool callDeadline = false;
  std::function<bool()> cancelled;
  std::string what;  // "connect to 127.0.0.1:9"

  // Waits for `events` on fd; false with *failed when the bound passed or
  // the call was cancelled first.
  bool Wait(int fd, short events, Status* failed) const;
};

// One TLS client context per trust configuration (the roots, the
// verification, ALPN, the lowest version), built on the first dial that
// needs it and built again only when its roots change: other roots in the
// options, or a system bundle file replaced (its device, inode, size or
// modification time differ), noticed at the next dial. What belongs to one
// connection (the name sent and verified, the session) stays on its SSL.
class TlsContexts {
 public:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

  // systemBundles: the PEM files that make up the system's trust store
  // besides OpenSSL's default paths; the first that exists is read.
  explicit TlsContexts(std::vector<std::string> systemBundles);
  // The process's contexts, over the bundles of the usual distributions.
  static TlsContexts& Process();

  // A reference to the context for o's trust (the caller frees it); null
  // with *error when it cannot be built (no certificate in the roots given).
  SSL_CTX* For(const ChannelOptions& o, std::string* error);

  // How many contexts were built so far.
  uint64_t Built() const;

 private:
  // A file as stat(2) saw it; a missing one is all zero.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Entry {
    // The trust it was built for: the roots' digest (all zero for the system
    // store) and the settings fixed in the context.
    std::array<unsigned char, 32> roots{};
    bool system = false;
    // The system files it read, as they were then.
    std::vector<FileId> files;
    Ctx ctx;
  };

  std::vector<FileId> systemFiles() const;
  Ctx build(const ChannelOptions& o, std::string* error) const;

  const std::vector<std::string> bundles_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // the latest used first
  uint64_t built_ = 0;
};

// The TLS session over fd, its handshake done, with ALPN h2; null with
// *failed otherwise. The bytes go through memory BIOs: the connection's
// thread does the socket's reads and writes itself. A failure of the
// handshake itself is UNAVAILABLE with "authentication handshake failed" in
// its text and tells a peer that speaks no TLS (kNotTls) from the rest
// (kHandshake); a bound or a socket failure on the way keeps its own status.
// Its context comes from TlsContexts::Process(), or from contexts.
SSL* TlsHandshake(int fd, const ChannelOptions& o, const std::string& host, const ConnectBound& bound, Status* failed);
SSL* TlsHandshake(TlsContexts& contexts, int fd, const ChannelOptions& o, const std::string& host,
                  const ConnectBound& bound, Status* failed);

// The OpenSSL errors queued on this thread, oldest first; the queue is
// emptied.
std::string SslErrors();

// strerror's text for err, as the socket calls' failures carry it.
std::string SysErrorText(int err);

}  // namespace corelib::rpc
