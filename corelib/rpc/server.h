// A gRPC server on nghttp2 for a local socket whose every user is a
// stranger to every other: what a connection's peer sends is bounded
// before it costs the server anything beyond that connection's budget.
//
// The server takes connections in on its listening socket; for each, the
// acceptor decides who it is (the budget it shares, the data its calls
// carry), on which loop it is read and written, or that it is refused (a
// GOAWAY naming the bound). Each loop is one thread with epoll over its
// connections, never blocking: the handler hands work to threads of its
// own and answers through Call from any thread.
//
// Bounds, each enforced on the loop before a call reaches the handler:
//  - every byte a session allocates, every byte read and not yet handled
//    and every answer waiting for its peer is charged to the connection's
//    budget; past it, the connection is closed with ENHANCE_YOUR_CALM;
//  - a connection whose peer does not read what is written to it is not
//    read either, so no answer to its frames (PING and SETTINGS
//    acknowledgements, resets) can pile up; the keepalive then drops it;
//  - a stream past the advertised bound closes the connection once the peer
//    has acknowledged the bound; before, the streams its first burst opens
//    are taken as calls up to twice the bound (the handler's admission
//    answers them as any call) and refused with REFUSED_STREAM past that;
//    resets, CONTINUATION frames, SETTINGS entries and queued
//    acknowledgements are nghttp2's bounds; a header block past its bound
//    resets its stream; a message is refused at its length prefix, and a
//    second request message of a call at its first byte;
//  - a connection that keeps opening calls that are refused or reset, or
//    that sends frames with an empty payload that end nothing, is closed.
//
// Every close this end decides is told to the peer in a GOAWAY first, so
// that it knows which of its calls were never taken and may send them again.
//
// Locks: a Call's own mutex is the only lock a handler's thread takes
// here, and it is never held while a callback of the handler runs. A
// loop's post queue has a mutex of its own, taken with a Call's held
// (Send, Finish) and never the other way round.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "corelib/base/err.h"
#include "corelib/rpc/budget.h"
#include "corelib/rpc/outbox.h"
#include "corelib/rpc/status.h"
#include "corelib/rpc/wire.h"

namespace corelib::rpc {

struct ServerOptions {
  // Streams open at once on one connection, advertised in SETTINGS; see
  // above for those a client opens before it has read them.
  uint32_t maxConcurrentStreams = 32;
  // HPACK dynamic table the peer may use, and the largest header block of
  // a call (its decoded names and values, 32 bytes more each).
  uint32_t headerTableBytes = 4096;
  uint32_t maxHeaderListBytes = 8192;
  // The largest request message; a larger one is refused at its prefix.
  size_t maxReceiveMessageBytes = 4 << 20;
  // A PING after this long without a frame from the peer, and the close
  // when its answer has not come this long after.
  std::chrono::milliseconds keepaliveTime{5000};
  std::chrono::milliseconds keepaliveTimeout{5000};
  // The peer's PINGs may come this often, also without calls; more than
  // maxPingStrikes sooner ones close the connection ("too_many_pings").
  std::chrono::milliseconds minPingInterval{1000};
  int maxPingStrikes = 2;
  // A connection without an open call this long is closed (gracefully: a
  // GOAWAY and a PING first, the final GOAWAY once its answer came).
  std::chrono::milliseconds idle{30000};
  // A call whose request has not come this long after its headers ends.
  std::chrono::milliseconds requestWait{5000};
  // Frames in a row with an empty payload that end nothing; past it the
  // connection is closed.
  uint32_t maxEmptyFrames = 1;
  // Streams the peer may reset (a token bucket: burst, per second), and
  // calls refused or reset before their answer the same way; past either
  // the connection is closed.
  uint64_t resetBurst = 256;
  uint64_t resetsPerSecond = 64;
  // CONTINUATION frames after one HEADERS, SETTINGS entries in one frame,
  // PING and SETTINGS acknowledgements queued at once.
  size_t maxContinuations = 8;
  size_t maxSettingsEntries = 32;
  size_t maxOutboundAcks = 64;
  // Connections accepted in one turn of the loop, so that a flood of
  // connects does not hold root's calls.
  int acceptsPerTurn = 64;
};

class Call;
class Connection;
class Loop;
using CallPtr = std::shared_ptr<Call>;

// What the server calls, always on the loop of the call's connection.
class Handler {
 public:
  virtual ~Handler() = default;
  // A call's headers have come (a known shape: POST, application/grpc,
  // identity encoding). Its refusal, answered at once, or nullopt to take
  // it; its request then comes to Request, or the call ends before.
  virtual std::optional<Status> Open(const CallPtr& call) = 0;
  // The call's one request message has come whole. Hand the work on.
  virtual void Request(const CallPtr& call, std::string message) = 0;
  // A call taken by Open that the server ended before its request reached
  // Request: the request was too large or compressed or did not come, or
  // the deadline passed first. `status` is what the peer is answered.
  virtual void Rejected(const CallPtr& /*call*/, const Status& /*status*/) {}
};

// What the acceptor decides of a connection.
struct Admitted {
  // Read and written on the loop of root's connections, or the others'.
  bool root = false;
  // What the connection's memory is charged to (required).
  std::shared_ptr<Budget> budget;
  // Given to each of its calls (Call::peer); kept while it lives.
  std::shared_ptr<void> peer;
  // Non-empty: the connection is refused with a GOAWAY carrying this text.
  std::string refusal;
};
// Runs on the loop that accepts, once per connection, with its socket.
using Acceptor = std::function<Admitted(int fd)>;

// One call. Handler threads may use Send, Finish and the readers; the rest
// is the server's.
class Call : public std::enable_shared_from_this<Call> {
 public:
  // The path of the call ("/client.cli.CLI/Info").
  const std::string& method() const { return method_; }
  const std::shared_ptr<void>& peer() const { return peer_; }
  // Fires when the call ends before its answer: the peer reset it or went,
  // its deadline passed, or the server stopped. Also at its normal end.
  std::stop_token stop() const { return stop_.get_token(); }
  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }

  // Queues one message behind those not written yet; false once the call
  // has ended (its answer is then dropped).
  bool Send(std::string_view message);
  // The same with a message framed already (FramedBuffer), taken without a
  // copy: a large answer is written into its frame once.
  bool SendFramed(std::string framed);
  // Whether a message of `bytes` more stays within what the call's
  // connection may hold waiting for its peer: an answer past it would close
  // the connection, so a handler can end its call instead.
  bool Admits(size_t bytes) const;
  // Ends the call with `status` once what is queued is written; once.
  void Finish(const Status& status);
  // Whether a message still waits for its peer, or the call has ended.
  bool Busy() const;
  bool Ended() const;
  // The status the call is answered with, once it is known: Finish's, or
  // the server's own end of it (its deadline, a refusal).
  std::optional<Status> Answer() const;
  // Data kept until the call's stream is gone (what the call holds of its
  // user).
  void Keep(std::shared_ptr<void> held);
  // The handler's own data of the call: set by Open, read on the loop
  // (Request, Rejected); kept as long as the call object.
  void SetOpened(std::shared_ptr<void> data) { opened_data_ = std::move(data); }
  const std::shared_ptr<void>& opened() const { return opened_data_; }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

 private:
  friend class Connection;
  friend class Loop;
  Call() = default;

  // Fixed once the call is open.
  std::string method_;
  std::shared_ptr<void> peer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::stop_source stop_;
  std::shared_ptr<void> opened_data_;

  mutable std::mutex mu_;
  // Framed messages not yet handed to the session.
  Outbox queue_;
  size_t queued_ = 0;
  std::optional<Status> finish_;
  bool ended_ = false;
  bool posted_ = false;
  std::shared_ptr<Budget> budget_;
  Loop* loop_ = nullptr;
  std::shared_ptr<void> kept_;

  // What the loop of the call's connection keeps of it while its stream
  // lives; no handler thread reads it.
  struct Progress {
    Connection* conn = nullptr;
    int32_t stream = 0;
    std::string encoding, contentType, te, httpMethod;
    std::optional<std::chrono::nanoseconds> timeout;
    bool badTimeout = false;
    std::string badBinary;  // the key of a binary header that is not base64
    size_t headerBytes = 0;
    bool headersTooLarge = false;
    bool opened = false;     // taken by the handler
    bool requested = false;  // its request handed over
    bool answered = false;   // response headers (or Trailers-Only) submitted
    bool trailed = false;    // trailers submitted or Trailers-Only sent
    std::chrono::steady_clock::time_point openedAt;
    std::unique_ptr<MessageReader> reader;  // charges the connection's budget itself
    bool closedRemote = false;              // the peer has sent its END_STREAM
    bool resetWhenSent = false;             // answered before its request: reset once the answer is out
  };
  Progress run_;
};

class Server {
 public:
  // Serves the listening socket `listenFd` (owned from here on) with two
  // loops. `handler` must outlive the server.
  static corelib::Result<std::unique_ptr<Server>> Start(int listenFd, Acceptor acceptor, Handler* handler,
                                                         ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting and sends every connection a GOAWAY; open calls may
  // end for up to `grace`. Then every call left is cancelled (its stop
  // fires, its stream is reset) and every connection closed. False when
  // calls were left at the grace's end. Later calls return at once.
  bool Shutdown(std::chrono::milliseconds grace);

  // Serves a connection accepted elsewhere (owned from here on), as if it
  // had come on the listening socket.
  void Serve(int fd);

  // Open connections and calls now, of both loops (tests).
  size_t Connections() const;
  size_t Calls() const;

 private:
  Server() = default;
  ServerOptions options_;  // the loops read it: declared before them
  std::unique_ptr<Loop> root_, users_;
  std::once_flag shutdown_;
  bool graceful_ = true;
};

}  // namespace corelib::rpc
