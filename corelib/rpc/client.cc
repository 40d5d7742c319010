#include "corelib/rpc/client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "corelib/rpc/answer_status.h"
#include "corelib/rpc/budget.h"
#include "corelib/rpc/call_state.h"
#include "corelib/rpc/constraints.h"
#include "corelib/rpc/dial.h"
#include "corelib/rpc/first_frame.h"
#include "corelib/rpc/keepalive.h"
#include "corelib/rpc/outbox.h"
#include "corelib/rpc/pump.h"
#include "corelib/rpc/retry.h"
#include "corelib/rpc/session_mem.h"
#include "corelib/rpc/tls_dial.h"
#include "corelib/rpc/wire.h"

namespace corelib::rpc {

// The client's own helpers, named apart from the server's: both files may
// be built as one unit.
namespace client_detail {

namespace {

using namespace std::chrono_literals;

// One read from the socket, and the reads the connection takes per turn.
constexpr size_t kReadChunk = 16 * 1024;
constexpr int kReadsPerTurn = 4;
// What the connection takes from its session before the socket has taken
// the last of it.
constexpr size_t kWireAhead = 64 * 1024;
// What a writer may have queued and not yet taken by the session before
// its Write blocks.
constexpr size_t kWriteAhead = 64 * 1024;
// The GOAWAY text kept for the failed calls.
constexpr size_t kMaxGoawayText = 1024;
// Keepalive pings while the server sends no HEADERS or DATA: a server with
// gRPC's default policy closes the connection at its third ping strike, and
// only the first ping after what it sent is free.
constexpr int kMaxPingsWithoutData = 2;
// The longest keepalive time the back-off reaches.
constexpr int64_t kMaxKeepaliveMs = int64_t{1} << 31;
// What the library calls itself in user-agent.
constexpr std::string_view kUserAgent = "kelm-rpc";

SteadyClock::time_point ToSteady(std::chrono::system_clock::time_point deadline) {
  if (deadline == std::chrono::system_clock::time_point::max()) return SteadyClock::time_point::max();
  const auto left = deadline - std::chrono::system_clock::now();
  // A century is as good as never, and keeps the sum from overflowing.
  if (left > std::chrono::hours(24 * 365 * 100)) return SteadyClock::time_point::max();
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(left);
}

}  // namespace

}  // namespace client_detail

using client_detail::CallState;
using client_detail::Shared;
using client_detail::SteadyClock;

// One HTTP/2 connection and the calls on it. Its thread alone reads and
// writes the socket and the session; callers change their call's state
// under mu_ (the channel's) and wake it.
class ClientConnection : public std::enable_shared_from_this<ClientConnection>, public client_detail::CallHost {
 public:
  ClientConnection(const ChannelOptions& o, std::shared_ptr<Shared> shared, std::string scheme, std::string authority)
      : o_(o),
        shared_(std::move(shared)),
        mu_(shared_->mu),
        scheme_(std::move(scheme)),
        authority_(std::move(authority)),
        userAgent_(o.userAgent.empty() ? std::string(client_detail::kUserAgent)
                                       : o.userAgent + " " + std::string(client_detail::kUserAgent)),
        budget_(o.budget != nullptr ? o.budget : std::make_shared<Budget>(o.memoryBudget)),
        keepalive_(std::chrono::milliseconds(shared_->keepaliveMs.load()), o.keepaliveTimeout,
                   client_detail::kMaxPingsWithoutData) {
    allocator_ = BudgetAllocator(budget_.get());
  }

  ~ClientConnection() {
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        Shutdown();
      }
    }
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

 private:
  const ChannelOptions o_;
  const std::shared_ptr<Shared> shared_;
  std::mutex& mu_;  // the channel's (Shared::mu)

 public:
  // Takes fd (and its TLS session) and starts the thread; `received` is
  // what was read from fd before.
  bool Start(int fd, SSL* ssl, std::string received, Status* failed) {
    fd_ = fd;
    ssl_ = ssl;
    plain_ = std::move(received);
    if (ssl_ != nullptr) {
      rbio_ = SSL_get_rbio(ssl_);
      wbio_ = SSL_get_wbio(ssl_);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || !initSession()) {
      *failed = Status(StatusCode::UNAVAILABLE, "could not set up the HTTP/2 session");
      return false;
    }
    usable_ = true;
    keepalive_.Heard(SteadyClock::now());
    thread_ = std::thread([self = shared_from_this()]() mutable {
      self->run();
      self->exited_ = true;
      self.reset();
    });
    return true;
  }

  bool Usable() const { return usable_.load(); }
  bool Finished() const { return finished_.load(); }
  // Its thread has run the last of its completions and closed the socket.
  bool Exited() const { return exited_.load(); }

  // Hands a call (new, or for its next attempt) to the thread.
  void Add(const std::shared_ptr<CallState>& c) override {
    std::vector<std::function<void()>> later;
    {
      std::lock_guard lock(mu_);
      if (c->ended) return;
      c->added = true;
      c->owner = this;
      c->conn = weak_from_this();
      c->budget = budget_;
      if (c->queued > 0) budget_->Charge(c->queued);
      if (closed_) {
        // It never left: the connection went before it could.
        if (!retryLocked(c)) finishLocked(c, closeStatus_);
        later.swap(completions_);
      } else {
        markDirtyLocked(c);
      }
    }
    for (auto& fn : later) fn();
  }

  // Closes the connection; its calls fail. Joins the thread unless on it.
  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // Requires mu_; c is on this connection.
  void markDirtyLocked(const std::shared_ptr<CallState>& c) {
    if (!c->dirty) {
      c->dirty = true;
      dirty_.push_back(c);
    }
    wake();
  }

 private:
  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }

  bool initSession() {
    const SessionSetup setup{.onBeginHeaders = onBeginHeaders,
                             .onHeader = onHeader,
                             .onFrameRecv = onFrameRecv,
                             .onDataChunk = onDataChunk,
                             .onStreamClose = onStreamClose,
                             .onFrameSend = onFrameSend,
                             .onFrameNotSend = onFrameNotSend,
                             .onBeginFrame = onBeginFrame,
                             .tune = [](nghttp2_option* opt) {
                               nghttp2_option_set_no_auto_window_update(opt, 1);
                               nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
                             }};
    session_ = NewSession(setup, this, &allocator_);
    if (session_ == nullptr) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o_.maxHeaderListBytes},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min<uint32_t>(o_.streamWindow, NGHTTP2_MAX_WINDOW_SIZE)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    // The connection's window: what all its streams may hold at once, half
    // the budget, so that a peer within its windows never drives the
    // connection past it.
    const size_t half = o_.memoryBudget / 2;
    const auto window = static_cast<int32_t>(std::clamp<size_t>(
        std::max<size_t>(half, o_.streamWindow), NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window);
    return true;
  }

  static ClientConnection* Self(void* ud) { return static_cast<ClientConnection*>(ud); }

  std::shared_ptr<CallState> find(int32_t stream) const {
    auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : it->second;
  }

  Status lostStatusLocked(std::string text) const {
    if (!goawayText_.empty()) return Status(StatusCode::UNAVAILABLE, goawayText_);
    return Status(StatusCode::UNAVAILABLE, std::move(text));
  }

  void finishLocked(const std::shared_ptr<CallState>& c, Status st, bool peerStatus = false) {
    Shared::End(c, std::move(st), peerStatus, completions_);
  }

  // Hands a call the server provably did not process back to the channel
  // for its one more attempt, on the next connection: its stream leaves this
  // one, its request is queued whole again, its charges leave this budget.
  // False (nothing changed) when it may not be tried again: an answer
  // began, it was tried twice, its deadline or cancel came, or the channel
  // is closing.
  bool retryLocked(const std::shared_ptr<CallState>& c) {
    if (c->ended || c->committed || c->cancelRequested || stop_ || SteadyClock::now() >= c->deadline) return false;
    if (shared_->retrier.ClosingLocked()) return false;
    if (c->open) streams_.erase(c->stream);
    client_detail::RewindForRetry(*c);
    if (c->dirty) {
      std::erase(dirty_, c);
      c->dirty = false;
    }
    shared_->retrier.PushLocked(c);
    return true;
  }

  // Ends a call from this side, telling the peer to stop.
  void abortLocked(const std::shared_ptr<CallState>& c, Status st, uint32_t code = NGHTTP2_CANCEL) {
    if (c->ended) return;
    finishLocked(c, std::move(st));
    if (c->open) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, c->stream, code);
  }

  // Ends the connection; its calls fail, but those the server provably did
  // not process go on to the next connection.
  void closeLocked(Status st) {
    if (closed_) return;
    closed_ = true;
    finished_ = true;
    usable_ = false;
    closeStatus_ = st;
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, c] : streams) {
      c->open = false;
      const bool unprocessed = !c->headersSent || (goaway_ && id > goawayLast_);
      if (unprocessed && retryLocked(c)) continue;
      finishLocked(c, st);
    }
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (auto& c : dirty) {
      if (c->owner != this) continue;
      c->dirty = false;
      if (c->stream == 0 && retryLocked(c)) continue;
      finishLocked(c, st);
    }
  }

  void submitLocked(const std::shared_ptr<CallState>& c, SteadyClock::time_point now) {
    if (c->cancelRequested) {
      finishLocked(c, Status(StatusCode::CANCELLED, "Cancelled"));
      return;
    }
    if (now >= c->deadline) {
      finishLocked(c, Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
      return;
    }
    if (goaway_) {
      if (!retryLocked(c)) finishLocked(c, lostStatusLocked("the server is going away"));
      return;
    }
    std::string timeout;
    std::vector<nghttp2_nv> h = {Field(":method", "POST"),
                                 Field(":scheme", scheme_),
                                 Field(":path", c->method),
                                 Field(":authority", authority_),
                                 Field("content-type", "application/grpc"),
                                 Field("te", "trailers"),
                                 Field("grpc-accept-encoding", "identity"),
                                 Field("user-agent", userAgent_)};
    if (c->deadline != SteadyClock::time_point::max()) {
      timeout = FormatTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(c->deadline - now));
      h.push_back(Field("grpc-timeout", timeout));
    }
    // nghttp2 copies the fields at submit: the encoded values live until then.
    std::vector<std::string> binary;
    binary.reserve(c->metadata.size());
    for (const auto& [k, v] : c->metadata) {
      if (IsBinaryHeader(k)) {
        h.push_back(Field(k, binary.emplace_back(EncodeBinaryHeader(v))));
      } else {
        h.push_back(Field(k, v));
      }
    }
    nghttp2_data_provider prd{};
    prd.source.ptr = c.get();
    prd.read_callback = readBody;
    const int32_t id = nghttp2_submit_request(session_, nullptr, h.data(), h.size(), &prd, c.get());
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
        usable_ = false;
        if (retryLocked(c)) return;
      }
      finishLocked(c,
                   Status(StatusCode::UNAVAILABLE, fmt::format("the call could not start: {}", nghttp2_strerror(id))));
      return;
    }
    c->open = true;
    c->stream = id;
    c->reader.emplace(o_.maxReceiveMessageBytes, budget_.get(), c->unary);
    streams_[id] = c;
  }

  void serviceLocked(SteadyClock::time_point now) {
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (auto& c : dirty) {
      if (c->owner != this) continue;
      c->dirty = false;
      if (c->ended) {
        if (c->open && c->toConsume > 0) {
          nghttp2_session_consume(session_, c->stream, c->toConsume);
          c->toConsume = 0;
        }
        continue;
      }
      if (c->stream == 0) {
        submitLocked(c, now);
        continue;
      }
      if (c->cancelRequested) {
        abortLocked(c, Status(StatusCode::CANCELLED, "Cancelled"));
        continue;
      }
      if (c->open && c->toConsume > 0) {
        nghttp2_session_consume(session_, c->stream, c->toConsume);
        c->toConsume = 0;
      }
      if (c->open && c->deferred && (!c->out.Empty() || c->writesDone)) {
        c->deferred = false;
        nghttp2_session_resume_data(session_, c->stream);
      }
    }
    std::vector<std::shared_ptr<CallState>> late;
    for (const auto& [id, c] : streams_) {
      if (!c->ended && now >= c->deadline) late.push_back(c);
    }
    for (const auto& c : late) abortLocked(c, Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
    if (keepalive_.time().count() > 0 && (pingWantedLocked() || keepalive_.Outstanding())) {
      switch (keepalive_.Check(now, pingWantedLocked())) {
        case Keepalive::Due::kTimedOut:
          closeLocked(Status(StatusCode::UNAVAILABLE,
                             fmt::format("keepalive ping not answered within {} ms", o_.keepaliveTimeout.count())));
          return;
        case Keepalive::Due::kPing: nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); break;
        case Keepalive::Due::kNothing: break;
      }
    }
    if ((goaway_ || draining_) && streams_.empty()) closeLocked(lostStatusLocked("the server is going away"));
  }

  // Whether this connection wants keepalive pings: a call is open, or pings
  // without calls are asked for.
  bool pingWantedLocked() const { return !streams_.empty() || o_.keepaliveWithoutCalls; }

  // A server closed the connection for pinging too often: the channel's
  // later connections ping half as often as this one did.
  void backOffKeepaliveLocked() {
    if (keepalive_.time().count() <= 0) return;
    const int64_t doubled = keepalive_.BackedOff(std::chrono::milliseconds(client_detail::kMaxKeepaliveMs)).count();
    int64_t cur = shared_->keepaliveMs.load();
    while (cur < doubled && !shared_->keepaliveMs.compare_exchange_weak(cur, doubled)) {}
    if (cur < doubled && o_.onKeepaliveBackoff) {
      completions_.push_back([fn = o_.onKeepaliveBackoff, doubled] { fn(std::chrono::milliseconds(doubled)); });
    }
  }

  // Milliseconds to the next thing the clock decides, -1 for none.
  int nextTimeoutLocked(SteadyClock::time_point now) const {
    auto next = SteadyClock::time_point::max();
    for (const auto& [id, c] : streams_) {
      if (!c->ended) next = std::min(next, c->deadline);
    }
    if (keepalive_.time().count() > 0) {
      if (const auto at = keepalive_.Next(pingWantedLocked())) next = std::min(next, *at);
    }
    if (next == SteadyClock::time_point::max()) return -1;
    if (next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 3600 * 1000));
  }

  // Takes what the session has to send into wire_ (encrypted for TLS);
  // true when it stopped at wire_'s bound, the session may hold more.
  bool produceLocked() {
    wire_.Restart(client_detail::kWireAhead);
    while (wire_.Held() < client_detail::kWireAhead) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        closeLocked(Status(StatusCode::INTERNAL,
                           fmt::format("HTTP/2 session failed: {}", nghttp2_strerror(static_cast<int>(n)))));
        return false;
      }
      if (n == 0) break;
      if (ssl_ == nullptr) {
        wire_.Append(data, static_cast<size_t>(n));
        continue;
      }
      if (SSL_write(ssl_, data, static_cast<int>(n)) <= 0) {
        closeLocked(Status(StatusCode::UNAVAILABLE, "TLS write failed: " + SslErrors()));
        return false;
      }
      char buf[16 * 1024];
      for (int r; (r = BIO_read(wbio_, buf, sizeof(buf))) > 0;) wire_.Append(buf, static_cast<size_t>(r));
    }
    wire_.Charge();
    return wire_.Held() >= client_detail::kWireAhead;
  }

  // Writes what wire_ holds; false with ioError_ when the socket failed.
  bool writeSome() {
    const int err = wire_.SendTo(fd_);
    if (err != 0) ioError_ = "send: " + SysErrorText(err);
    return err == 0;
  }

  // Reads what the socket has into plain_ (decrypted); eof_ or ioError_
  // when it ended.
  void readSome() {
    char buf[client_detail::kReadChunk];
    const ReadTurn turn = ReadSome(fd_, buf, sizeof(buf), client_detail::kReadsPerTurn, [&](size_t n) {
      keepalive_.Heard(SteadyClock::now());
      if (ssl_ == nullptr) {
        plain_.append(buf, n);
      } else {
        BIO_write(rbio_, buf, static_cast<int>(n));
      }
      return true;
    });
    if (turn.end == ReadTurn::End::kClosed) eof_ = true;
    if (turn.end == ReadTurn::End::kFailed && ioError_.empty()) ioError_ = "recv: " + SysErrorText(turn.err);
    if (ssl_ == nullptr) return;
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n > 0) {
        plain_.append(buf, static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ) break;
      if (err == SSL_ERROR_ZERO_RETURN) {
        eof_ = true;
      } else if (ioError_.empty()) {
        ioError_ = "TLS: " + SslErrors();
      }
      break;
    }
  }

  // Hands what was read to the session a read's worth at a time, as the
  // server does, the budget looked at after each.
  void receivedLocked() {
    std::string_view rest(plain_);
    while (!closed_ && !rest.empty()) {
      const size_t n = std::min(rest.size(), client_detail::kReadChunk);
      const auto* bytes = reinterpret_cast<const uint8_t*>(rest.data());
      heads_.Feed(bytes, n, [&](const nghttp2_frame_hd& hd) { frameAhead(hd); });
      const ssize_t used = nghttp2_session_mem_recv(session_, bytes, n);
      rest.remove_prefix(n);
      if (used < 0) {
        closeLocked(Status(StatusCode::INTERNAL, fmt::format("HTTP/2 error in what the server sent: {}",
                                                             nghttp2_strerror(static_cast<int>(used)))));
      }
      checkBudgetLocked();
    }
    plain_.clear();
    if (plain_.capacity() > 4 * client_detail::kReadChunk) plain_.shrink_to_fit();
  }

  void checkBudgetLocked() {
    if (closed_ || !budget_->Over()) return;
    closeLocked(Status(StatusCode::RESOURCE_EXHAUSTED,
                       fmt::format("the connection held more than its memory budget of {} bytes", budget_->Limit())));
  }

  void run() {
    pthread_setname_np(pthread_self(), "kelm-h2-client");
    bool readNow = ssl_ != nullptr;  // the handshake may have read past its end
    for (;;) {
      std::vector<std::function<void()>> later;
      bool exit = false;
      // Once the socket took wire_, the loop goes round at once: the session
      // has more to send (a request past wire_'s bound, as its windows
      // open), or it ended and only its last frames (a GOAWAY) were left.
      bool again = false;
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        const auto now = SteadyClock::now();
        if (!closed_ && !firstChecked_) checkFirstFrameLocked();
        if (!closed_ && firstChecked_ && !plain_.empty()) receivedLocked();
        checkBudgetLocked();
        if (stop_) closeLocked(Status(StatusCode::CANCELLED, "the channel was closed"));
        if (!closed_ && !ioError_.empty()) closeLocked(lostStatusLocked("connection to the server lost: " + ioError_));
        if (!closed_ && eof_) closeLocked(lostStatusLocked("the server closed the connection"));
        if (!closed_) serviceLocked(now);
        if (!closed_) again = produceLocked();
        const bool ended = !closed_ && nghttp2_session_want_read(session_) == 0 &&
                           nghttp2_session_want_write(session_) == 0;
        again = again || ended;
        if (ended && wire_.Drained()) {
          closeLocked(sentGoaway_.has_value()
                          ? Status(StatusCode::INTERNAL, fmt::format("HTTP/2 error in what the server sent: {}",
                                                                     nghttp2_http2_strerror(*sentGoaway_)))
                          : lostStatusLocked("the connection ended"));
        }
        later.swap(completions_);
        exit = closed_;
        if (!exit) timeout = nextTimeoutLocked(now);
      }
      for (auto& fn : later) fn();
      later.clear();
      if (exit) break;
      // A peer that closed may have said why first (a GOAWAY): what it
      // sent is read before the failed write closes the connection.
      if (!writeSome()) {
        readSome();
        continue;
      }
      if (again && wire_.Drained()) continue;
      if (readNow) {
        readNow = false;
        readSome();
        continue;
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (!wire_.Drained()) p[0].events |= POLLOUT;
      const int n = ::poll(p, 2, timeout);
      if (n < 0) {
        if (errno != EINTR) ioError_ = "poll: " + SysErrorText(errno);
        continue;
      }
      if ((p[1].revents & POLLIN) != 0) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof(v));
      }
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readSome();
      if ((p[0].revents & POLLOUT) != 0 && !writeSome()) readSome();
    }
    // The peer sees the end now, not once the channel lets go of this.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // A server that refuses the connection may send a GOAWAY where its
  // SETTINGS belong, which the session would take for a protocol error and
  // drop with its text: that frame is read here.
  void checkFirstFrameLocked() {
    const FirstFrame first = ReadFirstFrame(plain_, client_detail::kMaxGoawayText);
    if (first.kind == FirstFrame::Kind::kIncomplete) return;
    if (first.kind != FirstFrame::Kind::kGoaway) {
      firstChecked_ = true;
      return;
    }
    goaway_ = true;
    usable_ = false;
    goawayLast_ = static_cast<int32_t>(first.lastStreamId);
    goawayText_ = first.debugData;
    closeLocked(lostStatusLocked(
        fmt::format("the server refused the connection: {}", nghttp2_http2_strerror(first.errorCode))));
  }

  // nghttp2's callbacks, each handed to the member that handles it.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    return Self(ud)->answerHeadersBegun(*f);
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    return Self(ud)->answerHeader(*f, Text(name, namelen), Text(value, valuelen));
  }
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) { return Self(ud)->frameBegun(*hd); }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) { return Self(ud)->frameReceived(*f); }
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* ud) {
    return Self(ud)->answerBytes(stream, Text(data, len));
  }
  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t code, void* ud) {
    return Self(ud)->streamClosed(stream, code);
  }
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* ud) { return Self(ud)->frameSent(*f); }
  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* f, int error, void* ud) {
    return Self(ud)->frameNotSent(*f, error);
  }
  static ssize_t readBody(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* ud) {
    return Self(ud)->requestBytes(stream, src->ptr, buf, length, flags);
  }
  static std::string_view Text(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

  // An answer's header block begins (its headers, or its trailers).
  int answerHeadersBegun(const nghttp2_frame& f) {
    if (f.hd.type != NGHTTP2_HEADERS) return 0;
    if (auto c = find(f.hd.stream_id)) {
      c->headerBytes = 0;
      // The server answers: the call is not tried again.
      Shared::Commit(*c);
    }
    return 0;
  }

  // One field of an answer's header block, within the call's bound.
  int answerHeader(const nghttp2_frame& f, std::string_view n, std::string_view v) {
    if (f.hd.type != NGHTTP2_HEADERS) return 0;
    auto c = find(f.hd.stream_id);
    if (c == nullptr || c->ended) return 0;
    c->headerBytes += n.size() + v.size() + 32;
    if (c->headerBytes > o_.maxHeaderListBytes) {
      // The stream is reset and the rest of the block only decoded: a
      // block naming one large table entry again and again costs nothing
      // more.
      finishLocked(
          c, Status(StatusCode::RESOURCE_EXHAUSTED, fmt::format("received header list larger than max ({} vs. {})",
                                                                c->headerBytes, o_.maxHeaderListBytes)));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (n == ":status") {
      c->httpStatus = 0;
      for (char ch : v)
        c->httpStatus = ch >= '0' && ch <= '9' && c->httpStatus < 1000 ? c->httpStatus * 10 + (ch - '0') : 1000;
    } else if (n == "content-type") {
      c->contentType = v;
    } else if (n == "grpc-status") {
      c->grpcStatus = std::string(v);
    } else if (n == "grpc-message") {
      c->grpcMessage = v;
    } else if (IsBinaryHeader(n)) {
      auto values = DecodeBinaryHeader(v);
      if (!values.has_value()) {
        // The value is the peer's and not text: only the key is told.
        finishLocked(c, Status(StatusCode::INTERNAL,
                               fmt::format("the server sent a malformed binary header {}", n.substr(0, 64))));
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      for (auto& one : *values) c->meta.emplace(std::string(n), std::move(one));
    } else if (!n.starts_with(":")) {
      c->meta.emplace(std::string(n), std::string(v));
    }
    return 0;
  }

  // An answer's header block ended: past any 1xx, an answer that is not
  // gRPC's ends its call; trailers end it as the server said.
  void answerHeadersEnded(const nghttp2_frame& f) {
    auto c = find(f.hd.stream_id);
    if (c == nullptr || c->ended) return;
    const bool end = (f.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!c->responded) {
      if (c->httpStatus >= 100 && c->httpStatus < 200 && !end) {
        // An informational answer: the real one follows.
        c->httpStatus = 0;
        c->contentType.clear();
        c->grpcStatus.reset();
        c->grpcMessage.clear();
        c->meta.clear();
        return;
      }
      c->responded = true;
      if (c->httpStatus != 200 || !c->contentType.starts_with("application/grpc")) {
        if (c->grpcStatus.has_value()) {
          // A status the server gave stands, whatever its HTTP status.
          peerEndedLocked(c);
          if (!end && c->open && nghttp2_session_get_stream_local_close(session_, c->stream) == 1) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, c->stream, NGHTTP2_CANCEL);
          }
        } else if (c->httpStatus != 200) {
          abortLocked(c, client_detail::HttpStatus(c->httpStatus));
        } else {
          abortLocked(c, Status(StatusCode::UNKNOWN,
                                fmt::format("unexpected content-type \"{}\"", c->contentType.substr(0, 64))));
        }
        return;
      }
    }
    if (end) peerEndedLocked(c);
  }

  // The answer's end as the peer sent it: its trailers (or Trailers-Only).
  void peerEndedLocked(const std::shared_ptr<CallState>& c) {
    if (c->ended) return;
    Status st;
    bool sent = false;
    if (c->grpcStatus.has_value()) {
      sent = client_detail::GrpcStatus(*c->grpcStatus, c->grpcMessage, &st);
    } else if (c->reader.has_value() && c->reader->Partial()) {
      st = Status(StatusCode::INTERNAL, "the server ended the stream inside a message");
    } else {
      st = Status(StatusCode::UNKNOWN, "the server ended the stream without a grpc-status");
    }
    finishLocked(c, std::move(st), sent);
    // The request side may still be open: the answer ended the call.
    if (c->open && nghttp2_session_get_stream_local_close(session_, c->stream) == 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, c->stream, NGHTTP2_NO_ERROR);
    }
  }

  // A server flooding frames that do nothing is told so and dropped once
  // the GOAWAY is out.
  // A frame's header, read before the session takes it: an empty DATA
  // frame of a call that has ended, which the session drops unseen, is
  // counted here.
  void frameAhead(const nghttp2_frame_hd& hd) {
    if (hd.type != NGHTTP2_DATA || hd.length != 0 || hd.stream_id <= 0 || (hd.stream_id & 1) == 0 ||
        static_cast<uint32_t>(hd.stream_id) >= nghttp2_session_get_next_stream_id(session_) ||
        nghttp2_session_get_stream_remote_close(session_, hd.stream_id) == 0) {
      return;
    }
    if (bounds_.EndedStreamFrame(SteadyClock::now()) != nullptr) {
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
  }

  int frameBegun(const nghttp2_frame_hd& hd) {
    if (bounds_.FrameBegun(hd) != nullptr) nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }

  int frameReceived(const nghttp2_frame& f) {
    if (bounds_.FrameReceived(f) != nullptr) nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    // A server's ping strikes start again once it sent HEADERS or DATA.
    if (f.hd.type == NGHTTP2_HEADERS || f.hd.type == NGHTTP2_DATA) keepalive_.DataSeen();
    switch (f.hd.type) {
      case NGHTTP2_HEADERS: answerHeadersEnded(f); break;
      case NGHTTP2_DATA:
        if ((f.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          if (auto c = find(f.hd.stream_id)) peerEndedLocked(c);
        }
        break;
      case NGHTTP2_GOAWAY: goawayReceived(f.goaway); break;
      case NGHTTP2_PING:
        if ((f.hd.flags & NGHTTP2_FLAG_ACK) != 0) keepalive_.Answered();
        break;
      default: break;
    }
    return 0;
  }

  // No new calls on this connection; "too_many_pings" slows keepalive.
  void goawayReceived(const nghttp2_goaway& g) {
    goaway_ = true;
    usable_ = false;
    goawayLast_ = std::min(goawayLast_, g.last_stream_id);
    goawayText_.assign(reinterpret_cast<const char*>(g.opaque_data),
                       std::min(g.opaque_data_len, client_detail::kMaxGoawayText));
    if (g.error_code == NGHTTP2_ENHANCE_YOUR_CALM && goawayText_ == "too_many_pings") backOffKeepaliveLocked();
  }

  // Bytes of an answer's body: whole messages wait for the caller, charged.
  int answerBytes(int32_t stream, std::string_view bytes) {
    auto c = find(stream);
    if (c == nullptr || c->ended || !c->reader.has_value()) {
      nghttp2_session_consume(session_, stream, bytes.size());
      return 0;
    }
    MessageReader& r = *c->reader;
    if (!r.Feed(bytes)) {
      nghttp2_session_consume(session_, stream, bytes.size());
      abortLocked(c, refusedStatus(r));
      return 0;
    }
    for (std::string& m : r.Take()) {
      // Charged what it holds: an empty message costs its object.
      const size_t cost = MessageCost(m);
      budget_->Charge(cost);
      c->readyBytes += cost;
      c->ready.push_back(std::move(m));
    }
    if (c->unary || c->ready.empty()) {
      nghttp2_session_consume(session_, stream, bytes.size());
    } else {
      c->unconsumed += bytes.size();
    }
    if (!c->ready.empty()) c->cv.notify_all();
    return 0;
  }

  Status refusedStatus(const MessageReader& r) const {
    switch (r.error()) {
      case MessageReader::Error::kTooLarge:
        return Status(StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("received message larger than max ({} vs. {})", r.refusedLength(), r.max()));
      case MessageReader::Error::kSecondMessage:
        return Status(StatusCode::INTERNAL, "more than one answer to a unary call");
      case MessageReader::Error::kOverBudget:
        return Status(StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("the connection held more than its memory budget of {} bytes", budget_->Limit()));
      default: return Status(StatusCode::INTERNAL, "compressed message but identity is the only encoding");
    }
  }

  // A stream closed: its call ends, or goes to its next attempt when the
  // server provably never processed it.
  int streamClosed(int32_t stream, uint32_t code) {
    auto it = streams_.find(stream);
    if (it == streams_.end()) return 0;
    auto c = std::move(it->second);
    streams_.erase(it);
    c->open = false;
    if (c->unconsumed + c->toConsume > 0) nghttp2_session_consume_connection(session_, c->unconsumed + c->toConsume);
    c->unconsumed = c->toConsume = 0;
    if (c->ended) return 0;
    // Above a GOAWAY's last stream, or refused: the server did not process it.
    const bool unprocessed = (goaway_ && stream > goawayLast_) || code == NGHTTP2_REFUSED_STREAM;
    if (code == NGHTTP2_REFUSED_STREAM) {
      // A server that refuses streams is going away or past its bounds: the
      // channel's next calls go to a new connection, this one ends with its
      // last call.
      usable_ = false;
      draining_ = true;
    }
    if (unprocessed && retryLocked(c)) return 0;
    if (goaway_ && stream > goawayLast_) {
      finishLocked(c, lostStatusLocked("the server is going away"));
    } else if (code == NGHTTP2_NO_ERROR) {
      finishLocked(c, Status(StatusCode::INTERNAL, "the stream closed without a grpc-status"));
    } else {
      finishLocked(c, client_detail::ResetStatus(code));
    }
    return 0;
  }

  int frameSent(const nghttp2_frame& f) {
    if (f.hd.type == NGHTTP2_GOAWAY && f.goaway.error_code != NGHTTP2_NO_ERROR) sentGoaway_ = f.goaway.error_code;
    if (f.hd.type == NGHTTP2_HEADERS) {
      if (auto c = find(f.hd.stream_id)) c->headersSent = true;
    }
    return 0;
  }

  // A request's HEADERS never went out: the next connection takes the call.
  int frameNotSent(const nghttp2_frame& f, int error) {
    if (f.hd.type != NGHTTP2_HEADERS) return 0;
    if (auto c = find(f.hd.stream_id)) {
      if (retryLocked(c)) return 0;
      finishLocked(c, goaway_ ? lostStatusLocked("the server is going away")
                              : Status(StatusCode::UNAVAILABLE,
                                       fmt::format("the call could not start: {}", nghttp2_strerror(error))));
    }
    return 0;
  }

  // The next bytes of a request's body, from its outbox; a message taken
  // whole is kept for another attempt until the call is committed.
  ssize_t requestBytes(int32_t stream, const void* call, uint8_t* buf, size_t length, uint32_t* flags) {
    auto it = streams_.find(stream);
    // A call handed on is no longer this stream's.
    if (it == streams_.end() || it->second.get() != call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    CallState* c = it->second.get();
    if (c->ended) return NGHTTP2_ERR_DEFERRED;
    size_t kept = 0;
    const size_t n = c->out.Take(
        buf, length, [&](std::string&& message) { kept += client_detail::KeepForReplay(*c, std::move(message)); });
    if (n > 0) {
      c->queued -= n;
      budget_->Release(n);
      budget_->Charge(kept);
      c->cv.notify_all();
      return static_cast<ssize_t>(n);
    }
    if (c->writesDone) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    c->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  const std::string scheme_;
  const std::string authority_;
  const std::string userAgent_;
  std::shared_ptr<Budget> budget_;
  nghttp2_mem allocator_{};
  std::atomic<bool> usable_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> exited_{false};
  std::thread thread_;
  int wake_ = -1;

  // The thread's own (set up before it starts).
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  SendBuffer wire_{budget_.get()};
  std::string plain_;
  bool eof_ = false;
  bool firstChecked_ = false;
  std::string ioError_;

  // Under mu_.
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<CallState>> streams_;
  std::vector<std::shared_ptr<CallState>> dirty_;
  std::vector<std::function<void()>> completions_;
  bool stop_ = false;
  bool closed_ = false;
  Status closeStatus_;
  bool goaway_ = false;
  bool draining_ = false;
  int32_t goawayLast_ = INT32_MAX;
  std::string goawayText_;
  std::optional<uint32_t> sentGoaway_;
  Keepalive keepalive_;
  FloodBounds bounds_{FloodBounds::Limits{}};
  FrameHeads heads_;
};

namespace client_detail {
namespace {

class CallImpl : public ClientCall {
 public:
  // shared: the channel's; null for a call that ended before it started.
  CallImpl(std::shared_ptr<Shared> shared, std::shared_ptr<CallState> s)
      : shared_(std::move(shared)), s_(std::move(s)), mu_(shared_ != nullptr ? shared_->mu : own_) {}

  ~CallImpl() override {
    std::shared_ptr<ClientConnection> keep;
    std::lock_guard lock(mu_);
    s_->ctx = nullptr;
    Shared::ReleaseReady(*s_);
    if (!s_->ended && shared_ != nullptr) {
      s_->cancelRequested = true;
      poke(keep);
    }
  }

  bool Write(std::string_view message) override {
    std::shared_ptr<ClientConnection> keep;
    std::unique_lock lock(mu_);
    if (s_->ended || s_->writesDone) return false;
    std::string framed = FrameMessage(message);
    s_->queued += framed.size();
    // Between two attempts the next connection's budget charges it.
    if (s_->budget != nullptr) s_->budget->Charge(framed.size());
    s_->out.Push(std::move(framed));
    poke(keep);
    s_->cv.wait(lock, [&] { return s_->ended || s_->queued <= kWriteAhead; });
    return !s_->ended;
  }

  bool WritesDone() override {
    std::shared_ptr<ClientConnection> keep;
    std::lock_guard lock(mu_);
    if (s_->ended) return false;
    if (!s_->writesDone) {
      s_->writesDone = true;
      poke(keep);
    }
    return true;
  }

  bool Read(std::string* message) override {
    std::shared_ptr<ClientConnection> keep;
    std::unique_lock lock(mu_);
    s_->cv.wait(lock, [&] { return s_->ended || !s_->ready.empty(); });
    if (s_->ready.empty()) return false;
    const size_t cost = MessageCost(s_->ready.front());
    *message = std::move(s_->ready.front());
    s_->ready.pop_front();
    s_->readyBytes -= cost;
    s_->budget->Release(cost);
    if (s_->ready.empty() && s_->unconsumed > 0) {
      s_->toConsume += std::exchange(s_->unconsumed, 0);
      poke(keep);
    }
    return true;
  }

  Status Finish() override {
    std::shared_ptr<ClientConnection> keep;
    std::unique_lock lock(mu_);
    if (!s_->ended && !s_->writesDone) {
      s_->writesDone = true;
      poke(keep);
    }
    s_->cv.wait(lock, [&] { return s_->ended; });
    return s_->status;
  }

 private:
  // Wakes the connection the call is on (under mu_); `keep`, made before the
  // lock, holds that connection until after the unlock, so that its end
  // never runs under the lock.
  void poke(std::shared_ptr<ClientConnection>& keep) {
    keep = s_->conn.lock();
    if (keep != nullptr) keep->markDirtyLocked(s_);
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<CallState> s_;
  std::mutex own_;
  std::mutex& mu_;
};

std::shared_ptr<CallState> NewState(ClientContext* ctx, std::string_view method) {
  auto s = std::make_shared<CallState>();
  s->method = std::string(method);
  s->metadata = ctx->metadata();
  s->deadline = ToSteady(ctx->deadline());
  s->ctx = ctx;
  return s;
}

// The status a call has before it could start, if any.
std::optional<Status> StartFailure(ClientContext* ctx, const CallState& s) {
  if (ctx->cancelled()) return Status(StatusCode::CANCELLED, "Cancelled");
  if (SteadyClock::now() >= s.deadline) return Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  return std::nullopt;
}

std::unique_ptr<ClientCall> Ended(std::shared_ptr<CallState> s, Status st) {
  s->ended = true;
  s->status = std::move(st);
  return std::make_unique<CallImpl>(nullptr, std::move(s));
}

}  // namespace
}  // namespace client_detail

// --- ClientContext ---

ClientContext::~ClientContext() = default;

void ClientContext::TryCancel() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    fn = onCancel_;
  }
  if (fn) fn();
}

bool ClientContext::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// --- Channel ---

namespace client_detail {

// How often a wait for another thread's connect looks at its call's cancel.
constexpr auto kConnectSlice = 20ms;

// A channel's connections and their connect, apart from the handle its
// caller holds: the retrier's thread holds it too, so that the last handle
// may go on any thread, that one included. Closed with the handle.
class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  ChannelCore(std::string target, ChannelOptions options, int adopted, std::string received)
      : target_(std::move(target)),
        options_(std::move(options)),
        shared_(std::make_shared<Shared>()),
        adopted_(adopted),
        adoptedReceived_(std::move(received)) {
    const auto ka = options_.keepaliveTime.count() > 0 ? std::max(options_.keepaliveTime, options_.minKeepaliveTime)
                                                       : std::chrono::milliseconds(0);
    shared_->keepaliveMs = ka.count();
  }

  ~ChannelCore() {
    if (adopted_ >= 0) ::close(adopted_);
  }

  void StartRetrier() {
    shared_->retrier.Start(
        shared_, options_.connectTimeout,
        [self = shared_from_this()](SteadyClock::time_point until, bool callDeadline,
                                    const std::function<bool()>& settled, Status* failed) -> std::shared_ptr<CallHost> {
          return self->Connection(until, callDeadline, settled, failed);
        });
  }

  // The handle went: the calls between two attempts end, and the
  // connections with their calls; no connect is made any more.
  void Close() {
    shared_->retrier.Stop();
    std::shared_ptr<ClientConnection> conn;
    std::vector<std::shared_ptr<ClientConnection>> retired;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      conn = std::move(conn_);
      retired = std::move(retired_);
      connectDone_.notify_all();
    }
    if (conn != nullptr) conn->Shutdown();
    for (auto& c : retired) c->Shutdown();
  }

  bool ConnectFailed() const {
    std::lock_guard lock(mu_);
    return connectFailed_;
  }

  const std::shared_ptr<Shared>& shared() const { return shared_; }

  std::shared_ptr<ClientConnection> Connection(ClientContext* ctx, Status* failed) {
    const auto deadline = ToSteady(ctx->deadline());
    const bool callDeadline = deadline != SteadyClock::time_point::max();
    return Connection(
        callDeadline ? deadline : SteadyClock::now() + options_.connectTimeout, callDeadline,
        [ctx] { return ctx->cancelled(); }, failed);
  }

  // The live connection, made when there is none, within `until` (a call's
  // deadline when callDeadline) and while `cancelled` says false; a connect
  // of another thread is waited for within the same.
  std::shared_ptr<ClientConnection> Connection(SteadyClock::time_point until, bool callDeadline,
                                               const std::function<bool()>& cancelled, Status* failed) {
    ConnectBound bound;
    bound.cancelled = cancelled;
    bound.callDeadline = callDeadline;
    bound.until = until;
    int fd = -1;
    std::string received;
    // Connections whose threads have exited, let go of outside the lock.
    std::vector<std::shared_ptr<ClientConnection>> gone;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) {
          *failed = Status(StatusCode::CANCELLED, "the channel was closed");
          return nullptr;
        }
        if (conn_ != nullptr && conn_->Usable()) return conn_;
        if (!connecting_) break;
        const auto now = SteadyClock::now();
        if (now >= until) {
          *failed = callDeadline ? Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")
                                 : Status(StatusCode::UNAVAILABLE, "connect to " + target_ + ": timed out");
          return nullptr;
        }
        connectDone_.wait_until(lock, std::min<SteadyClock::time_point>(until, now + kConnectSlice));
        if (cancelled) {
          // Asked outside the lock: the retrier's ends calls there.
          lock.unlock();
          const bool stop = cancelled();
          lock.lock();
          if (stop) {
            *failed = Status(StatusCode::CANCELLED, "Cancelled");
            return nullptr;
          }
        }
      }
      connecting_ = true;
      // A connection that went away with calls open still ends them, and
      // one that ended may still be running their completions: each is held
      // until its thread has exited, and closed (or waited for) with the
      // channel, so that nothing of it outlives the channel.
      for (auto& c : retired_) {
        if (c->Exited()) gone.push_back(std::exchange(c, nullptr));
      }
      std::erase(retired_, nullptr);
      if (conn_ != nullptr) retired_.push_back(conn_);
      conn_.reset();
      fd = std::exchange(adopted_, -1);
      received = std::move(adoptedReceived_);
      adoptedReceived_.clear();
    }
    auto fail = [&](Status st) -> std::shared_ptr<ClientConnection> {
      std::lock_guard lock(mu_);
      connecting_ = false;
      connectDone_.notify_all();
      connectFailed_ = true;
      *failed = std::move(st);
      return nullptr;
    };
    auto target = ParseTarget(target_);
    if (!target.has_value() && fd >= 0) {
      // An adopted socket needs no address; its target only names it.
      target = Target{.unix = true, .path = {}, .host = {}, .port = {}, .text = target_};
    }
    if (!target.has_value()) {
      if (fd >= 0) ::close(fd);
      return fail(Status(StatusCode::UNAVAILABLE, "bad target \"" + target_ + "\""));
    }
    bound.what = "connect to " + target->text;
    Status st;
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    } else {
      fd = Dial(*target, bound, &st);
      if (fd < 0) return fail(st);
    }
    SSL* ssl = nullptr;
    if (options_.tls) {
      received.clear();
      ssl = TlsHandshake(fd, options_, target->host, bound, &st);
      if (ssl == nullptr) {
        ::close(fd);
        return fail(st);
      }
    }
    std::string authority = options_.authority;
    if (authority.empty()) authority = target->unix ? "localhost" : target->text;
    auto conn =
        std::make_shared<ClientConnection>(options_, shared_, options_.tls ? "https" : "http", std::move(authority));
    if (!conn->Start(fd, ssl, std::move(received), &st)) return fail(st);
    {
      std::lock_guard lock(mu_);
      connecting_ = false;
      connectDone_.notify_all();
      if (!closed_) {
        conn_ = conn;
        connectFailed_ = false;
        return conn;
      }
    }
    // The channel closed while it connected.
    conn->Shutdown();
    *failed = Status(StatusCode::CANCELLED, "the channel was closed");
    return nullptr;
  }

 private:
  const std::string target_;
  const ChannelOptions options_;
  // Shared with the connections and the retrier: the calls' lock, the
  // retrier, the keepalive time of the next connection.
  const std::shared_ptr<Shared> shared_;
  mutable std::mutex mu_;
  // One connect at a time; the others wait for it within their deadlines.
  std::condition_variable connectDone_;
  bool connecting_ = false;
  bool closed_ = false;
  std::shared_ptr<ClientConnection> conn_;
  // Connections that went away with calls still open on them: closed with
  // the channel.
  std::vector<std::shared_ptr<ClientConnection>> retired_;
  int adopted_ = -1;
  std::string adoptedReceived_;
  bool connectFailed_ = false;
};

}  // namespace client_detail

Channel::Channel(std::string target, ChannelOptions options, int adopted, std::string received)
    : target_(target),
      core_(std::make_shared<client_detail::ChannelCore>(std::move(target), std::move(options), adopted,
                                                         std::move(received))) {
  core_->StartRetrier();
}

std::shared_ptr<Channel> Channel::Create(std::string target, ChannelOptions options) {
  return std::shared_ptr<Channel>(new Channel(std::move(target), std::move(options)));
}

std::shared_ptr<Channel> Channel::Adopt(int fd, std::string target, ChannelOptions options, std::string received) {
  return std::shared_ptr<Channel>(new Channel(std::move(target), std::move(options), fd, std::move(received)));
}

Channel::~Channel() { core_->Close(); }

bool Channel::ConnectFailed() const { return core_->ConnectFailed(); }

std::chrono::milliseconds Channel::KeepaliveTime() const {
  return std::chrono::milliseconds(core_->shared()->keepaliveMs.load());
}

// Ends the call `c` at the cancel of ctx, from now on: on whatever
// connection it is by then, or between two attempts.
void Channel::bindCancel(ClientContext* ctx, const std::shared_ptr<CallState>& c) {
  std::lock_guard lock(ctx->mu_);
  ctx->onCancel_ = [ws = std::weak_ptr<CallState>(c), wsh = std::weak_ptr<Shared>(core_->shared())] {
    auto st = ws.lock();
    auto sh = wsh.lock();
    if (st == nullptr || sh == nullptr) return;
    std::shared_ptr<ClientConnection> keep;
    std::lock_guard l(sh->mu);
    if (st->ended) return;
    st->cancelRequested = true;
    keep = st->conn.lock();
    if (keep != nullptr) keep->markDirtyLocked(st);
  };
  if (ctx->cancelled_) c->cancelRequested = true;
}

std::unique_ptr<ClientCall> Channel::StartCall(ClientContext* ctx, std::string_view method) {
  auto s = client_detail::NewState(ctx, method);
  if (auto st = client_detail::StartFailure(ctx, *s)) return client_detail::Ended(std::move(s), *st);
  Status failed;
  auto conn = core_->Connection(ctx, &failed);
  if (conn == nullptr) return client_detail::Ended(std::move(s), failed);
  auto call = std::make_unique<client_detail::CallImpl>(core_->shared(), s);
  bindCancel(ctx, s);
  conn->Add(s);
  return call;
}

void Channel::StartUnary(ClientContext* ctx, std::string_view method, std::string request,
                         std::function<void(Status, std::string)> done) {
  auto s = client_detail::NewState(ctx, method);
  if (auto st = client_detail::StartFailure(ctx, *s)) {
    done(*st, std::string());
    return;
  }
  Status failed;
  auto conn = core_->Connection(ctx, &failed);
  if (conn == nullptr) {
    done(failed, std::string());
    return;
  }
  s->unary = true;
  s->done = std::move(done);
  std::string framed = FrameMessage(request);
  s->queued = framed.size();
  s->out.Push(std::move(framed));
  s->writesDone = true;
  bindCancel(ctx, s);
  conn->Add(s);
}

}  // namespace corelib::rpc
