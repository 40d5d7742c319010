#include "corelib/rpc/server.h"

#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib/rpc/constraints.h"
#include "corelib/rpc/keepalive.h"
#include "corelib/rpc/pump.h"
#include "corelib/rpc/session_mem.h"

namespace corelib::rpc {

namespace {

// nghttp2 refuses the streams past the bound it advertised even before the
// peer can have read it (REFUSED_STREAM, which gRPC's clients fail with
// UNAVAILABLE). So the session is told twice the bound, the peer the bound
// itself (its value rewritten in the SETTINGS on the wire); the streams
// past it that come before the peer acknowledged it are taken as calls, and
// one past it after that closes the connection, as nghttp2 would.
uint32_t SessionStreamBound(uint32_t bound) { return bound > UINT32_MAX / 2 ? UINT32_MAX : bound * 2; }

// A SETTINGS frame's MAX_CONCURRENT_STREAMS set to `bound`; false when
// `frame` is not one frame of SETTINGS that carries it.
bool TellStreamBound(std::string& frame, uint32_t bound) {
  if (frame.size() < 9 || static_cast<uint8_t>(frame[3]) != NGHTTP2_SETTINGS ||
      (static_cast<uint8_t>(frame[4]) & NGHTTP2_FLAG_ACK) != 0) {
    return false;
  }
  const size_t len = (size_t{static_cast<uint8_t>(frame[0])} << 16) | (size_t{static_cast<uint8_t>(frame[1])} << 8) |
                     static_cast<uint8_t>(frame[2]);
  if (frame.size() != 9 + len || len % 6 != 0) return false;
  for (size_t at = 9; at < frame.size(); at += 6) {
    const unsigned id = (unsigned{static_cast<uint8_t>(frame[at])} << 8) | static_cast<uint8_t>(frame[at + 1]);
    if (id != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (size_t i = 0; i < 4; ++i) frame[at + 2 + i] = static_cast<char>(bound >> (24 - 8 * i));
    return true;
  }
  return false;
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a loop with connections looks at their clocks (keepalive,
// idle, deadlines, request waits).
constexpr auto kTick = 100ms;
// How long a listener out of descriptors waits before it tries again (or
// until one of its loop's connections closes).
constexpr auto kAcceptRetry = 100ms;
// One read from a socket, and the reads one connection gets per turn.
constexpr size_t kReadBytes = 16 * 1024;
constexpr int kReadsPerTurn = 4;
// What a connection takes from its session to write before the socket has
// taken the last of it.
constexpr size_t kWriteAhead = 64 * 1024;
// The opaque data of the PING that follows the first GOAWAY of a graceful
// close: its answer shows the peer has read that GOAWAY.
constexpr uint8_t kDrainPing[8] = {'k', 'e', 'l', 'm', 'g', 'o', 'n', 'e'};
// The last stream of a GOAWAY that names none (2^31-1).
constexpr int32_t kNoStream = 0x7fffffff;
// How long a connection closed by this end may take to write its GOAWAY.
constexpr auto kCloseLinger = 1s;


}  // namespace

// One HTTP/2 connection and its calls; its loop's thread only.
class Connection {
 public:
  Connection(Loop* loop, int fd, Admitted a, Handler* handler, const ServerOptions& o);
  ~Connection();
  bool Init();

  void OnEvents(uint32_t events);
  void Tick(Clock::time_point now);
  // What a Send or Finish of `c` changed.
  void Resume(const CallPtr& c);
  // The graceful close: a GOAWAY that names no stream, with a PING; once
  // its answer has come (or the keepalive time-out has passed), the final
  // GOAWAY with the last stream taken. Streams opened until then are
  // served; the connection closes once its calls have ended.
  void GoAway();
  // Before the loop drops the connection: its final GOAWAY, one try.
  void Abandon();
  // Whether it has written its final GOAWAY (or will write nothing more).
  bool Gone() const { return dead_ || goneWritten_; }
  // Every call cancelled, the connection closed.
  void Close();
  bool Dead() const { return dead_; }
  int fd() const { return fd_; }
  size_t OpenCalls() const { return streams_.size(); }

 private:
  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* ud);
  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* ud);
  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud);
  static int onDataChunk(nghttp2_session* s, uint8_t flags, int32_t stream, const uint8_t* data, size_t len, void* ud);
  static int onStreamClose(nghttp2_session* s, int32_t stream, uint32_t code, void* ud);
  static int onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* ud);
  static int onBeginFrame(nghttp2_session* s, const nghttp2_frame_hd* hd, void* ud);
  static ssize_t readBody(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* ud);
  // HEADERS that open a stream: its call begins.
  int openCall(nghttp2_session* s, const nghttp2_frame* f);
  // One header field of a call's request.
  int takeHeader(const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value, size_t valuelen);
  // A whole frame from the peer: the end of headers or of a request, PINGs.
  int frameReceived(const nghttp2_frame* f);
  // DATA of a call's request.
  int requestBytes(int32_t stream, const uint8_t* data, size_t len);
  // A stream closed: its call is let go.
  int streamClosed(int32_t stream, uint32_t code);
  // A frame written: GOAWAYs, and an answer ended before its request.
  int frameSent(nghttp2_session* s, const nghttp2_frame* f);
  // A frame's header from the peer: the flood bounds, streams past the GOAWAY.
  int frameBegun(const nghttp2_frame_hd* hd);
  // An answer's DATA, and its trailers once the handler finished.
  ssize_t answerBytes(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                      nghttp2_data_source* src);

  CallPtr find(int32_t stream) const;
  // A call whose stream has gone: what it held is given back, its stop fires.
  void release(Call& c);
  void headersDone(const CallPtr& c, bool endStream);
  void requestDone(const CallPtr& c);
  // Ends a call from this side: its answer is `status`, and the peer is
  // told to stop sending when it has not finished.
  void endCall(const CallPtr& c, const Status& status);
  void trailersOnly(const CallPtr& c, const Status& status);
  // Headers that end the answer: nothing follows them.
  void finalHeaders(const CallPtr& c, const nghttp2_nv* h, size_t n);
  void answer(const CallPtr& c);
  void countAbuse(Clock::time_point now);
  // The final GOAWAY, naming the last stream this end has taken.
  void finalGoAway();
  // Closes the connection with ENHANCE_YOUR_CALM and `why` as the GOAWAY's text.
  void calm(std::string_view why) { closeWith(NGHTTP2_ENHANCE_YOUR_CALM, why); }
  // Closes the connection with a GOAWAY of `code`: nothing more is read,
  // and the socket closes once the GOAWAY is written or kCloseLinger has
  // passed.
  void closeWith(uint32_t code, std::string_view why);
  // Writes what a closing connection has left, outside the session's
  // callbacks.
  void settle();
  void refuseLate();
  void readSome();
  // Hands n bytes read to the session; whether to read on.
  bool received(const char* buf, size_t n);
  // A frame of the session's into out_; the first, its SETTINGS, tells the
  // peer the stream bound.
  void takeOut(const uint8_t* data, size_t n);
  void flush();
  void setInterest(uint32_t events);

  Loop* loop_;
  int fd_;
  // Its peer, and the budget its session, input and output are charged to.
  Admitted admitted_;
  Handler* handler_;
  const ServerOptions& o_;
  nghttp2_mem allocator_{};
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, CallPtr> streams_;
  SendBuffer out_;
  uint32_t interest_ = 0;
  bool dead_ = false;
  bool draining_ = false;                       // first GOAWAY submitted: closes when its calls end
  std::optional<Clock::time_point> drainPing_;  // the PING after it, unanswered
  std::optional<int32_t> goneLast_;             // the final GOAWAY's last stream
  bool goneWritten_ = false;                    // the final GOAWAY is out
  int32_t lateRefused_ = 0;                     // the highest stream refused past it
  std::vector<int32_t> late_;                   // streams to refuse, past it
  bool calmed_ = false;                         // a closing GOAWAY submitted: nothing more is read
  bool calmOut_ = false;                        // ... and taken from the session
  Clock::time_point calmedAt_;
  bool boundTold_ = false;   // the SETTINGS with the stream bound is out
  bool boundKnown_ = false;  // ... and acknowledged by the peer
  Clock::time_point idleSince_ = Clock::now();
  Keepalive keepalive_;
  FloodBounds bounds_;
  FrameHeads heads_{NGHTTP2_CLIENT_MAGIC_LEN};
};

class Loop {
 public:
  Loop(std::string name, Handler* handler, const ServerOptions& o) : name_(std::move(name)), handler_(handler), o_(o) {}
  ~Loop() {
    Stop();
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  corelib::Result<void> Init() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return corelib::Fail(corelib::OsError("epoll_create1", "", errno));
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return corelib::Fail(corelib::OsError("eventfd", "", errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      return corelib::Fail(corelib::OsError("epoll_ctl", "", errno));
    }
    return corelib::Ok();
  }

  void Listen(int fd, Acceptor acceptor, Loop* others) {
    listen_ = fd;
    acceptor_ = std::move(acceptor);
    others_ = others;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
  }

  void Start() {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  // Runs fn on the loop's thread; false once the loop has ended.
  bool Post(std::function<void()> fn) {
    {
      std::lock_guard lock(postMu_);
      if (ended_) return false;
      posts_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
    return true;
  }

  void Adopt(int fd, Admitted a) {
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto c = std::make_unique<Connection>(this, fd, std::move(a), handler_, o_);
    if (!c->Init()) {
      c->Close();
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      c->Close();
      return;
    }
    Connection* raw = c.get();
    conns_[fd] = std::move(c);
    connections.fetch_add(1);
    raw->OnEvents(EPOLLOUT);  // its SETTINGS
    reap(raw);
  }

  void Modify(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  }

  // Stops accepting; every connection is told to go.
  void BeginStop() {
    Post([this] {
      stopping_ = true;
      if (listen_ >= 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
        ::close(listen_);
        listen_ = -1;
      }
      for (auto it = conns_.begin(); it != conns_.end();) {
        Connection* c = (it++)->second.get();
        c->GoAway();
        reap(c);
      }
    });
  }

  // Cancels and closes everything left, and ends the thread.
  void Stop() {
    if (!thread_.joinable()) return;
    Post([this] {
      stopping_ = true;
      if (listen_ >= 0) {
        ::close(listen_);
        listen_ = -1;
      }
      for (auto& [fd, c] : conns_) {
        c->Abandon();
        c->Close();
      }
      conns_.clear();
      connections.store(0);
      thread_.request_stop();
    });
    thread_.join();
    std::lock_guard lock(postMu_);
    ended_ = true;
    posts_.clear();
  }

  Clock::time_point now() const { return now_; }

  std::atomic<size_t> connections{0};
  std::atomic<size_t> calls{0};

 private:
  void run(std::stop_token st) {
    pthread_setname_np(pthread_self(), name_.c_str());
    std::vector<epoll_event> events(256);
    Clock::time_point nextTick = Clock::now() + kTick;
    while (!st.stop_requested()) {
      int timeout = -1;
      if (!conns_.empty() || acceptPaused_) {
        const auto next = acceptPaused_ && (conns_.empty() || resumeAt_ < nextTick) ? resumeAt_ : nextTick;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::max<int64_t>(left, 0));
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      now_ = Clock::now();
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          uint64_t v;
          (void)!::read(wake_, &v, sizeof(v));
          runPosts();
        } else if (fd == listen_) {
          accept();
        } else if (auto it = conns_.find(fd); it != conns_.end()) {
          Connection* c = it->second.get();
          c->OnEvents(events[i].events);
          reap(c);
        }
      }
      if (acceptPaused_ && now_ >= resumeAt_) resumeAccepting();
      if (now_ >= nextTick) {
        nextTick = now_ + kTick;
        for (auto it = conns_.begin(); it != conns_.end();) {
          Connection* c = (it++)->second.get();
          c->Tick(now_);
          reap(c);
        }
      }
    }
  }

  void runPosts() {
    std::vector<std::function<void()>> posts;
    {
      std::lock_guard lock(postMu_);
      posts.swap(posts_);
    }
    for (auto& fn : posts) fn();
  }

  void reap(Connection* c) {
    if (!c->Dead()) return;
    const int fd = c->fd();
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    c->Close();
    conns_.erase(fd);
    connections.fetch_sub(1);
    // A descriptor is free.
    if (acceptPaused_) resumeAccepting();
  }

  // Out of descriptors, the listener (level-triggered) would be ready at
  // once again: it leaves the epoll set until a descriptor may be free.
  void pauseAccepting() {
    if (acceptPaused_ || listen_ < 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
    acceptPaused_ = true;
    resumeAt_ = now_ + kAcceptRetry;
  }

  void resumeAccepting() {
    if (!acceptPaused_) return;
    acceptPaused_ = false;
    if (listen_ < 0 || stopping_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
  }

  void accept() {
    for (int i = 0; i < o_.acceptsPerTurn; ++i) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseAccepting();
        return;
      }
      // A peer that has closed already (a user connecting and closing in
      // a loop) costs one system call.
      char byte;
      if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        ::close(fd);
        continue;
      }
      admit(fd);
    }
  }

 public:
  // Decides of a new connection and hands it to its loop, or refuses it.
  void admit(int fd) {
    Admitted a = acceptor_(fd);
    if (!a.refusal.empty()) {
      refuse(fd, a.refusal);
      ::close(fd);
      return;
    }
    if (a.root || others_ == nullptr) {
      Adopt(fd, std::move(a));
    } else if (!others_->Post([others = others_, fd, a = std::move(a)]() mutable { others->Adopt(fd, std::move(a)); })) {
      ::close(fd);
    }
  }

 private:
  // A GOAWAY (ENHANCE_YOUR_CALM) carrying `text`, and nothing else: a
  // gRPC client then fails its call with that text at once, where after
  // SETTINGS it would take the close for a lost connection and retry.
  static void refuse(int fd, const std::string& text) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session* s = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return;
    if (nghttp2_session_server_new(&s, cbs, nullptr) == 0) {
      nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, 0, NGHTTP2_ENHANCE_YOUR_CALM,
                            reinterpret_cast<const uint8_t*>(text.data()), text.size());
      const uint8_t* data = nullptr;
      std::string frame;
      for (ssize_t n; (n = nghttp2_session_mem_send(s, &data)) > 0;) frame.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      // It fits the socket buffer of a new connection; a failed write
      // loses only the reason.
      (void)!::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      nghttp2_session_del(s);
    }
    nghttp2_session_callbacks_del(cbs);
  }

  std::string name_;
  Handler* handler_;
  const ServerOptions& o_;
  int epoll_ = -1;
  int wake_ = -1;
  int listen_ = -1;
  Acceptor acceptor_;
  Loop* others_ = nullptr;
  bool acceptPaused_ = false;  // the listener is out of the epoll set
  Clock::time_point resumeAt_;
  std::map<int, std::unique_ptr<Connection>> conns_;
  bool stopping_ = false;
  Clock::time_point now_ = Clock::now();
  std::mutex postMu_;
  std::vector<std::function<void()>> posts_;
  bool ended_ = false;
  std::jthread thread_;
};

// --- Call ---

Call::~Call() {
  if (budget_ != nullptr && queued_ > 0) budget_->Release(queued_);
}

bool Call::Send(std::string_view message) { return SendFramed(FrameMessage(message)); }

bool Call::Admits(size_t bytes) const { return budget_ == nullptr || budget_->Fits(bytes); }

bool Call::SendFramed(std::string framed) {
  std::lock_guard lock(mu_);
  if (ended_ || finish_.has_value()) return false;
  queued_ += framed.size();
  if (budget_ != nullptr) budget_->Charge(framed.size());
  queue_.Push(std::move(framed));
  if (!posted_) {
    posted_ = true;
    loop_->Post([self = shared_from_this()] {
      if (self->run_.conn != nullptr) self->run_.conn->Resume(self);
    });
  }
  return true;
}

void Call::Finish(const Status& status) {
  std::lock_guard lock(mu_);
  if (ended_ || finish_.has_value()) return;
  finish_ = status;
  if (!posted_) {
    posted_ = true;
    loop_->Post([self = shared_from_this()] {
      if (self->run_.conn != nullptr) self->run_.conn->Resume(self);
    });
  }
}

bool Call::Busy() const {
  std::lock_guard lock(mu_);
  return ended_ || !queue_.Empty();
}

std::optional<Status> Call::Answer() const {
  std::lock_guard lock(mu_);
  return finish_;
}

bool Call::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void Call::Keep(std::shared_ptr<void> held) {
  std::lock_guard lock(mu_);
  if (!ended_) kept_ = std::move(held);
}

// --- Connection ---

Connection::Connection(Loop* loop, int fd, Admitted a, Handler* handler, const ServerOptions& o)
    : loop_(loop),
      fd_(fd),
      admitted_(std::move(a)),
      handler_(handler),
      o_(o),
      out_(admitted_.budget.get()),
      keepalive_(o.keepaliveTime, o.keepaliveTimeout),
      bounds_(FloodBounds::Limits{.emptyFrames = o.maxEmptyFrames,
                                  .resetBurst = o.resetBurst,
                                  .resetsPerSecond = o.resetsPerSecond,
                                  .minPingInterval = o.minPingInterval,
                                  .maxPingStrikes = o.maxPingStrikes}) {
  allocator_ = BudgetAllocator(admitted_.budget.get());
}

Connection::~Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Init() {
  const SessionSetup setup{.server = true,
                           .onBeginHeaders = onBeginHeaders,
                           .onHeader = onHeader,
                           .onFrameRecv = onFrameRecv,
                           .onDataChunk = onDataChunk,
                           .onStreamClose = onStreamClose,
                           .onFrameSend = onFrameSend,
                           .onBeginFrame = onBeginFrame,
                           .maxOutboundAcks = o_.maxOutboundAcks,
                           .maxSettingsEntries = o_.maxSettingsEntries,
                           .maxContinuations = o_.maxContinuations,
                           .tune = [this](nghttp2_option* opt) {
                             nghttp2_option_set_stream_reset_rate_limit(opt, o_.resetBurst, o_.resetsPerSecond);
                           }};
  session_ = NewSession(setup, this, &allocator_);
  if (session_ == nullptr) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, SessionStreamBound(o_.maxConcurrentStreams)},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, o_.headerTableBytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o_.maxHeaderListBytes},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  idleSince_ = loop_->now();
  keepalive_.Heard(idleSince_);
  return true;
}

CallPtr Connection::find(int32_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? nullptr : it->second;
}

int Connection::onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
  return static_cast<Connection*>(ud)->openCall(s, f);
}

int Connection::openCall(nghttp2_session* s, const nghttp2_frame* f) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (goneLast_.has_value() && f->hd.stream_id > *goneLast_) {
    // Past the final GOAWAY's stream, and taken before it was out: the
    // peer may send it again elsewhere.
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  if (boundKnown_ && streams_.size() >= o_.maxConcurrentStreams) {
    closeWith(NGHTTP2_PROTOCOL_ERROR, "request HEADERS: max concurrent streams exceeded");
    return 0;
  }
  CallPtr c(new Call);
  c->run_.conn = this;
  c->run_.stream = f->hd.stream_id;
  c->peer_ = admitted_.peer;
  c->budget_ = admitted_.budget;
  c->loop_ = loop_;
  streams_[f->hd.stream_id] = std::move(c);
  loop_->calls.fetch_add(1);
  return 0;
}

int Connection::onHeader(nghttp2_session* /*s*/, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t /*flags*/, void* ud) {
  return static_cast<Connection*>(ud)->takeHeader(f, name, namelen, value, valuelen);
}

int Connection::takeHeader(const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
                           size_t valuelen) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  CallPtr c = find(f->hd.stream_id);
  if (c == nullptr) return 0;
  c->run_.headerBytes += namelen + valuelen + 32;
  if (c->run_.headerBytes > o_.maxHeaderListBytes) {
    // The stream is reset, and the rest of its block only decoded: a block
    // that names one large table entry again and again costs no more than
    // its own bytes.
    c->run_.headersTooLarge = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":path") {
    c->method_ = v;
  } else if (n == ":method") {
    c->run_.httpMethod = v;
  } else if (n == "content-type") {
    c->run_.contentType = v;
  } else if (n == "te") {
    c->run_.te = v;
  } else if (n == "grpc-encoding") {
    c->run_.encoding = v;
  } else if (n == "grpc-timeout") {
    c->run_.timeout = ParseTimeout(v);
    c->run_.badTimeout = !c->run_.timeout.has_value();
  } else if (IsBinaryHeader(n) && c->run_.badBinary.empty() && !DecodeBinaryHeader(v).has_value()) {
    // Handlers see no custom metadata: a binary value is only checked.
    c->run_.badBinary = n.substr(0, 64);
  }
  return 0;
}

int Connection::onFrameRecv(nghttp2_session* /*s*/, const nghttp2_frame* f, void* ud) {
  return static_cast<Connection*>(ud)->frameReceived(f);
}

int Connection::frameReceived(const nghttp2_frame* f) {
  if (const char* why = bounds_.FrameReceived(*f)) calm(why);
  switch (f->hd.type) {
    case NGHTTP2_HEADERS: {
      CallPtr c = find(f->hd.stream_id);
      if (c == nullptr) break;
      const bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        headersDone(c, end);
      } else if (end) {
        c->run_.closedRemote = true;
        requestDone(c);
      }
      break;
    }
    case NGHTTP2_DATA:
      if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (CallPtr c = find(f->hd.stream_id)) {
          c->run_.closedRemote = true;
          requestDone(c);
        }
      }
      break;
    case NGHTTP2_SETTINGS:
      // The one SETTINGS this end sent, with the bound.
      if ((f->hd.flags & NGHTTP2_FLAG_ACK) != 0) boundKnown_ = true;
      break;
    case NGHTTP2_PING:
      if ((f->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        if (std::memcmp(f->ping.opaque_data, kDrainPing, sizeof(kDrainPing)) == 0) {
          if (drainPing_.has_value()) finalGoAway();
        } else {
          keepalive_.Answered();
        }
      } else if (const char* why = bounds_.PeerPing(loop_->now())) {
        calm(why);
      }
      break;
    default:
      break;
  }
  return 0;
}

int Connection::onDataChunk(nghttp2_session* /*s*/, uint8_t /*flags*/, int32_t stream, const uint8_t* data, size_t len,
                            void* ud) {
  return static_cast<Connection*>(ud)->requestBytes(stream, data, len);
}

int Connection::requestBytes(int32_t stream, const uint8_t* data, size_t len) {
  CallPtr c = find(stream);
  if (c == nullptr || c->run_.reader == nullptr || c->run_.trailed || c->run_.requested) return 0;
  MessageReader& r = *c->run_.reader;
  if (!r.Feed(std::string_view(reinterpret_cast<const char*>(data), len))) {
    switch (r.error()) {
      case MessageReader::Error::kTooLarge: {
        const std::string text =
            fmt::format("received message larger than max ({} vs. {})", r.refusedLength(), r.max());
        endCall(c, Status(StatusCode::RESOURCE_EXHAUSTED, text));
        break;
      }
      case MessageReader::Error::kSecondMessage:
        // Refused at its first byte: nothing of a second message is kept.
        endCall(c, Status(StatusCode::INTERNAL, "more than one request message"));
        break;
      case MessageReader::Error::kOverBudget: calm("this user's connections are past their memory budget"); break;
      default: endCall(c, Status(StatusCode::INTERNAL, "a compressed message without a grpc-encoding")); break;
    }
  }
  return 0;
}

int Connection::onBeginFrame(nghttp2_session* /*s*/, const nghttp2_frame_hd* hd, void* ud) {
  return static_cast<Connection*>(ud)->frameBegun(hd);
}

int Connection::frameBegun(const nghttp2_frame_hd* hd) {
  if (const char* why = bounds_.FrameBegun(*hd)) calm(why);
  // A new stream past the final GOAWAY's, which nghttp2 drops unanswered
  // once that GOAWAY is out: refused, so that the peer need not wait for
  // the close to know. Only the first of each stream, and few in all: the
  // connection closes once its calls have ended.
  if (hd->type == NGHTTP2_HEADERS && goneWritten_ && hd->stream_id > *goneLast_ && hd->stream_id > lateRefused_ &&
      (hd->stream_id & 1) == 1 && late_.size() < 64) {
    lateRefused_ = hd->stream_id;
    late_.push_back(hd->stream_id);
  }
  return 0;
}

int Connection::onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
  return static_cast<Connection*>(ud)->frameSent(s, f);
}

int Connection::frameSent(nghttp2_session* s, const nghttp2_frame* f) {
  if (f->hd.type == NGHTTP2_GOAWAY) {
    // The PING goes after the first GOAWAY (nghttp2 writes PINGs first), so
    // that its answer shows the GOAWAY was read.
    if (f->goaway.last_stream_id == kNoStream && drainPing_.has_value()) {
      nghttp2_submit_ping(s, NGHTTP2_FLAG_NONE, kDrainPing);
    }
    if (calmed_) calmOut_ = true;
    if (goneLast_.has_value()) goneWritten_ = true;
    return 0;
  }
  // An answer that ended before its request: once it is out, the peer is
  // told to stop sending (after, or a gRPC client takes the reset for the
  // call's end).
  if (f->hd.type != NGHTTP2_HEADERS || (f->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  CallPtr c = find(f->hd.stream_id);
  if (c != nullptr && c->run_.resetWhenSent && !c->run_.closedRemote) {
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Connection::onStreamClose(nghttp2_session* /*s*/, int32_t stream, uint32_t code, void* ud) {
  return static_cast<Connection*>(ud)->streamClosed(stream, code);
}

int Connection::streamClosed(int32_t stream, uint32_t code) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return 0;
  CallPtr c = std::move(it->second);
  streams_.erase(it);
  loop_->calls.fetch_sub(1);
  if (streams_.empty()) idleSince_ = loop_->now();
  if (code != NGHTTP2_NO_ERROR && !c->run_.trailed) countAbuse(loop_->now());
  release(*c);
  return 0;
}

void Connection::release(Call& c) {
  c.run_.conn = nullptr;
  c.run_.reader.reset();
  std::shared_ptr<void> kept;
  {
    std::lock_guard lock(c.mu_);
    c.ended_ = true;
    if (c.queued_ > 0) c.budget_->Release(c.queued_);
    c.queued_ = 0;
    c.queue_.Clear();
    kept = std::move(c.kept_);
  }
  // Its stop's callbacks run with no lock of the call's held.
  c.stop_.request_stop();
}

void Connection::headersDone(const CallPtr& c, bool endStream) {
  if (endStream) c->run_.closedRemote = true;
  // Not a gRPC call at all: refused in HTTP's own terms.
  const char* refusal = c->run_.httpMethod != "POST"                           ? "405"
                        : !c->run_.contentType.starts_with("application/grpc") ? "415"
                                                                               : nullptr;
  if (refusal != nullptr) {
    const nghttp2_nv h[] = {Field(":status", refusal)};
    finalHeaders(c, h, std::size(h));
    countAbuse(loop_->now());
    return;
  }
  const auto now = loop_->now();
  c->run_.openedAt = now;
  if (!c->run_.encoding.empty() && c->run_.encoding != "identity") {
    endCall(c, Status(StatusCode::UNIMPLEMENTED,
                      fmt::format("Compression algorithm '{}' is disabled.", c->run_.encoding.substr(0, 64))));
    countAbuse(now);
    return;
  }
  if (c->run_.badTimeout) {
    endCall(c, Status(StatusCode::INTERNAL, "a malformed grpc-timeout"));
    countAbuse(now);
    return;
  }
  if (!c->run_.badBinary.empty()) {
    endCall(c, Status(StatusCode::INTERNAL, fmt::format("a malformed binary header {}", c->run_.badBinary)));
    countAbuse(now);
    return;
  }
  if (c->run_.timeout.has_value()) {
    const auto max = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365));
    c->deadline_ = now + std::chrono::duration_cast<Clock::duration>(std::min(*c->run_.timeout, max));
  }
  if (std::optional<Status> refused = handler_->Open(c)) {
    endCall(c, *refused);
    countAbuse(now);
    return;
  }
  c->run_.opened = true;
  c->run_.reader = std::make_unique<MessageReader>(o_.maxReceiveMessageBytes, admitted_.budget.get(), true);
  if (c->run_.closedRemote) requestDone(c);
}

void Connection::requestDone(const CallPtr& c) {
  if (!c->run_.opened || c->run_.requested || c->run_.trailed || c->run_.reader == nullptr) return;
  std::vector<std::string> msgs = c->run_.reader->Take();
  const bool partial = c->run_.reader->Partial();
  c->run_.reader.reset();
  if (msgs.empty() || partial) {
    endCall(c, Status(StatusCode::INTERNAL, "the call ended without its request"));
    return;
  }
  if (msgs.size() > 1) {
    endCall(c, Status(StatusCode::INTERNAL, "more than one request message"));
    return;
  }
  c->run_.requested = true;
  bounds_.Served();
  handler_->Request(c, std::move(msgs.front()));
}

void Connection::endCall(const CallPtr& c, const Status& status) {
  {
    std::lock_guard lock(c->mu_);
    if (c->ended_ || c->finish_.has_value()) return;
    c->finish_ = status;
  }
  c->stop_.request_stop();
  if (c->run_.opened && !c->run_.requested) handler_->Rejected(c, status);
  answer(c);
}

void Connection::trailersOnly(const CallPtr& c, const Status& status) {
  const std::string code = std::to_string(static_cast<int>(status.error_code()));
  const std::string msg = PercentEncode(status.error_message());
  // The encodings this end takes, also in a refusal of another one.
  std::vector<nghttp2_nv> h = {Field(":status", "200"), Field("content-type", "application/grpc"),
                               Field("grpc-accept-encoding", "identity"), Field("grpc-status", code)};
  if (!msg.empty()) h.push_back(Field("grpc-message", msg));
  finalHeaders(c, h.data(), h.size());
}

void Connection::finalHeaders(const CallPtr& c, const nghttp2_nv* h, size_t n) {
  nghttp2_submit_response(session_, c->run_.stream, h, n, nullptr);
  c->run_.answered = c->run_.trailed = true;
  c->run_.resetWhenSent = !c->run_.closedRemote;
}

void Connection::answer(const CallPtr& c) {
  if (c->run_.trailed) return;
  bool data = false;
  std::optional<Status> finish;
  {
    std::lock_guard lock(c->mu_);
    c->posted_ = false;
    if (c->ended_) return;
    data = !c->queue_.Empty();
    finish = c->finish_;
  }
  if (!c->run_.answered) {
    if (!data && finish.has_value()) {
      trailersOnly(c, *finish);
      return;
    }
    if (!data) return;
    const nghttp2_nv h[] = {Field(":status", "200"), Field("content-type", "application/grpc"),
                            Field("grpc-accept-encoding", "identity")};
    nghttp2_data_provider prd{};
    prd.source.ptr = c.get();
    prd.read_callback = readBody;
    if (nghttp2_submit_response(session_, c->run_.stream, h, std::size(h), &prd) == 0) c->run_.answered = true;
    return;
  }
  nghttp2_session_resume_data(session_, c->run_.stream);
}

ssize_t Connection::readBody(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* src, void* ud) {
  return static_cast<Connection*>(ud)->answerBytes(s, stream, buf, length, flags, src);
}

ssize_t Connection::answerBytes(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* src) {
  auto* c = static_cast<Call*>(src->ptr);
  size_t n = 0;
  std::optional<Status> finish;
  {
    std::lock_guard lock(c->mu_);
    n = c->queue_.Take(buf, length);
    if (n > 0) {
      c->queued_ -= n;
      c->budget_->Release(n);
    }
    if (c->queue_.Empty()) finish = c->finish_;
  }
  bounds_.Served();
  if (n > 0) return static_cast<ssize_t>(n);
  if (!finish.has_value()) return NGHTTP2_ERR_DEFERRED;
  *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
  const std::string code = std::to_string(static_cast<int>(finish->error_code()));
  const std::string msg = PercentEncode(finish->error_message());
  std::vector<nghttp2_nv> t = {Field("grpc-status", code)};
  if (!msg.empty()) t.push_back(Field("grpc-message", msg));
  nghttp2_submit_trailer(s, stream, t.data(), t.size());
  c->run_.trailed = true;
  return 0;
}

void Connection::Resume(const CallPtr& c) {
  if (dead_) return;
  answer(c);
  if (admitted_.budget->Over()) {
    calm("the answers waiting for this user's connections are past its memory budget");
    settle();
    return;
  }
  flush();
}

void Connection::countAbuse(Clock::time_point now) {
  if (const char* why = bounds_.Refused(now)) calm(why);
}

void Connection::closeWith(uint32_t code, std::string_view why) {
  if (dead_ || calmed_) return;
  // Often called from a callback of the session, which may submit but not
  // write: the close itself is settle()'s, once the session has returned.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), code,
                        reinterpret_cast<const uint8_t*>(why.data()), why.size());
  calmed_ = true;
  calmedAt_ = loop_->now();
}

void Connection::settle() {
  if (dead_ || !calmed_) return;
  // Only what the session queued up to its GOAWAY is taken (nghttp2 writes
  // control frames first, so little comes before it); the peer may never
  // read it, so the socket gets kCloseLinger to take it.
  const uint8_t* data = nullptr;
  out_.Compact();
  for (ssize_t n; !calmOut_ && out_.Held() < kWriteAhead && (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
    takeOut(data, static_cast<size_t>(n));
  }
  // Whatever fails, the linger ends it.
  (void)out_.SendTo(fd_);
  out_.Charge();
  if ((calmOut_ && out_.Drained()) || loop_->now() - calmedAt_ >= kCloseLinger) {
    dead_ = true;
    return;
  }
  setInterest(EPOLLOUT);
}

void Connection::GoAway() {
  if (dead_ || calmed_ || draining_) return;
  draining_ = true;
  nghttp2_submit_shutdown_notice(session_);
  drainPing_ = loop_->now();
  flush();
}

void Connection::finalGoAway() {
  if (goneLast_.has_value()) return;
  drainPing_.reset();
  goneLast_ = nghttp2_session_get_last_proc_stream_id(session_);
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, *goneLast_, NGHTTP2_NO_ERROR, nullptr, 0);
}

void Connection::refuseLate() {
  for (int32_t id : late_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  late_.clear();
}

void Connection::Abandon() {
  if (dead_ || calmed_ || goneWritten_) return;
  finalGoAway();
  calmed_ = true;
  calmedAt_ = loop_->now() - kCloseLinger;  // one try
  settle();
}

void Connection::Close() {
  dead_ = true;
  // The calls left end here: nghttp2 reports no close of its streams when
  // its session goes.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, c] : streams) {
    loop_->calls.fetch_sub(1);
    release(*c);
  }
}

void Connection::OnEvents(uint32_t events) {
  if (dead_) return;
  if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLIN) == 0) {
    dead_ = true;
    return;
  }
  if ((events & EPOLLOUT) != 0) flush();
  if (!dead_ && !calmed_ && (events & EPOLLIN) != 0 && out_.Drained()) readSome();
  if (!dead_) flush();
}

void Connection::readSome() {
  char buf[kReadBytes];
  const ReadTurn turn = ReadSome(fd_, buf, sizeof(buf), kReadsPerTurn, [&](size_t n) { return received(buf, n); });
  if (turn.end != ReadTurn::End::kTurnDone) dead_ = true;
}

bool Connection::received(const char* buf, size_t n) {
  keepalive_.Heard(loop_->now());
  heads_.Feed(reinterpret_cast<const uint8_t*>(buf), n, [&](const nghttp2_frame_hd& hd) {
    // An empty DATA frame of a call that has ended (not one not yet begun).
    if (hd.type != NGHTTP2_DATA || hd.length != 0 || hd.stream_id <= 0 || (hd.stream_id & 1) == 0 ||
        hd.stream_id > nghttp2_session_get_last_proc_stream_id(session_) ||
        nghttp2_session_get_stream_remote_close(session_, hd.stream_id) == 0) {
      return;
    }
    if (const char* why = bounds_.EndedStreamFrame(loop_->now())) calm(why);
  });
  if (calmed_) {
    settle();
    return false;
  }
  const ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), n);
  if (used < 0) {
    // A protocol error or a flood nghttp2 stopped: it has queued its
    // GOAWAY; one try to write it.
    calm(nghttp2_strerror(static_cast<int>(used)));
    settle();
    return false;
  }
  if (admitted_.budget->Over()) calm("this user's connections are past their memory budget");
  refuseLate();
  settle();
  if (dead_ || calmed_) return false;
  flush();
  // Its answers wait for the peer: nothing more is read until they are
  // written.
  return !dead_ && out_.Drained();
}

void Connection::takeOut(const uint8_t* data, size_t n) {
  if (boundTold_) {
    out_.Append(data, n);
    return;
  }
  // The session's first frame is its SETTINGS.
  std::string first(reinterpret_cast<const char*>(data), n);
  boundTold_ = true;
  if (!TellStreamBound(first, o_.maxConcurrentStreams)) {
    dead_ = true;
    return;
  }
  out_.Append(first.data(), first.size());
}

void Connection::flush() {
  settle();
  while (!dead_ && !calmed_) {
    if (out_.Drained()) {
      out_.Restart(kWriteAhead);
      const uint8_t* data = nullptr;
      while (out_.Held() < kWriteAhead) {
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          dead_ = true;
          break;
        }
        if (n == 0) break;
        takeOut(data, static_cast<size_t>(n));
        if (dead_) break;
      }
      if (dead_ || out_.Drained()) break;
    }
    if (out_.SendTo(fd_) != 0) {
      dead_ = true;
      break;
    }
    if (!out_.Drained()) break;
  }
  out_.Charge();
  if (dead_ || calmed_) return;
  const bool pending = !out_.Drained();
  if (!pending && goneWritten_ && streams_.empty() && nghttp2_session_want_write(session_) == 0) {
    dead_ = true;
    return;
  }
  if (!pending && nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
    dead_ = true;
    return;
  }
  // A peer that does not read is not read either.
  setInterest(pending ? EPOLLOUT : EPOLLIN);
}

void Connection::setInterest(uint32_t events) {
  if (events == interest_) return;
  interest_ = events;
  loop_->Modify(fd_, events);
}

void Connection::Tick(Clock::time_point now) {
  if (dead_) return;
  if (calmed_) {
    settle();
    return;
  }
  switch (keepalive_.Check(now, true)) {
    case Keepalive::Due::kTimedOut:
      closeWith(NGHTTP2_NO_ERROR, "keepalive ping not answered");
      settle();
      return;
    case Keepalive::Due::kPing: nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); break;
    case Keepalive::Due::kNothing: break;
  }
  if (drainPing_.has_value() && now - *drainPing_ >= o_.keepaliveTimeout) finalGoAway();
  if (streams_.empty() && now - idleSince_ >= o_.idle) GoAway();
  std::vector<CallPtr> late;
  for (const auto& [id, c] : streams_) {
    if (c->run_.trailed) continue;
    if (c->deadline_.has_value() && now >= *c->deadline_) {
      late.push_back(c);
    } else if (c->run_.opened && !c->run_.requested && now - c->run_.openedAt >= o_.requestWait) {
      late.push_back(c);
    }
  }
  for (const CallPtr& c : late) {
    if (c->deadline_.has_value() && now >= *c->deadline_) {
      endCall(c, Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
    } else {
      endCall(c, Status(StatusCode::INTERNAL, "the call ended without its request"));
    }
  }
  flush();
}

// --- Server ---

corelib::Result<std::unique_ptr<Server>> Server::Start(int listenFd, Acceptor acceptor, Handler* handler,
                                                        ServerOptions options) {
  std::unique_ptr<Server> s(new Server);
  s->options_ = std::move(options);
  s->root_ = std::make_unique<Loop>("kelm-h2-root", handler, s->options_);
  s->users_ = std::make_unique<Loop>("kelm-h2-users", handler, s->options_);
  for (Loop* l : {s->root_.get(), s->users_.get()}) {
    if (auto r = l->Init(); !r.has_value()) {
      ::close(listenFd);
      return corelib::Fail(r.error());
    }
  }
  s->root_->Listen(listenFd, std::move(acceptor), s->users_.get());
  s->users_->Start();
  s->root_->Start();
  return s;
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

bool Server::Shutdown(std::chrono::milliseconds grace) {
  std::call_once(shutdown_, [&] {
    root_->BeginStop();
    users_->BeginStop();
    // Calls may end for the whole grace; connections without calls get a
    // little of it to answer the GOAWAY's PING and take the final one.
    const auto start = Clock::now();
    const auto until = start + grace;
    const auto drained = start + std::min<Clock::duration>(grace, 1s);
    for (auto now = start; now < until; now = Clock::now()) {
      if (Calls() == 0 && (Connections() == 0 || now >= drained)) break;
      std::this_thread::sleep_for(10ms);
    }
    graceful_ = Calls() == 0;
    root_->Stop();
    users_->Stop();
  });
  return graceful_;
}

void Server::Serve(int fd) {
  if (!root_->Post([root = root_.get(), fd] { root->admit(fd); })) ::close(fd);
}

size_t Server::Connections() const { return root_->connections.load() + users_->connections.load(); }
size_t Server::Calls() const { return root_->calls.load() + users_->calls.load(); }

}  // namespace corelib::rpc
