// A gRPC client on nghttp2: one HTTP/2 connection per channel, over a Unix
// socket, TCP or TLS, for a peer that may send anything. What the peer
// sends is bounded before the client keeps it: every byte the session
// allocates and every message received and not yet read by the caller
// (what it holds, an empty one too) is charged to the channel's budget
// (past it the connection is closed and its calls fail), a header block
// past its bound fails its call, a message is refused at its length prefix
// when compressed or past the receive bound, and nghttp2's own bounds hold
// CONTINUATION frames and queued acknowledgements.
//
// A channel connects when its first call starts and again for the first
// call after its connection was lost; a call that cannot connect fails
// with UNAVAILABLE. Each connection is read and written by one thread of
// its own (poll over the socket and a wake-up descriptor); callers block on
// their call, never on the socket.
//
// A call the server provably never processed (its stream above the
// last-stream-id of a GOAWAY, refused with REFUSED_STREAM, its HEADERS never
// sent, or handed to a connection that was going away) is tried once more
// on the channel's next connection, within its deadline, as long as no
// answer of it came and its request still fits the replay buffer; between
// its attempts it ends at its own deadline or cancel, whatever the connect
// does. The last handle of a channel may go on any thread (in a call's
// `done` too); its close ends every call the channel still holds. Keepalive
// pings are spaced as a server with gRPC's default ping policy accepts:
// never more often than every 10 s, at most two while the server sends no
// HEADERS or DATA, and twice as far apart on the channel's later
// connections each time a server closed one for "too_many_pings".
//
// The shapes follow gRPC's C++ client where the callers used it (a
// context per call with its deadline, metadata and cancellation; readers
// and writers of streams; a status at the end), so that code written
// against either reads the same.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/rpc/budget.h"
#include "corelib/rpc/channel_options.h"
#include "corelib/rpc/status.h"

namespace corelib::rpc {

class ClientContext;
class ClientCall;
class ClientConnection;
namespace client_detail {
struct Shared;
struct CallState;
class ChannelCore;
}  // namespace client_detail

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // target: "unix:PATH", "unix://PATH" (PATH absolute), "HOST:PORT" or
  // "[V6]:PORT"; a host name is looked up when connecting.
  static std::shared_ptr<Channel> Create(std::string target, ChannelOptions options);
  // A channel whose first connection is `fd`, a connected stream socket it
  // takes over; later connections dial `target` as Create's do. `received`:
  // what was already read from fd, taken as the first bytes the server sent
  // (plaintext only).
  static std::shared_ptr<Channel> Adopt(int fd, std::string target, ChannelOptions options, std::string received = {});
  ~Channel();

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // A call of `method` ("/package.Service/Method"). It starts at once (the
  // connection is made here when there is none), with ctx's deadline and
  // metadata; ctx must outlive it. A call that could not start is returned
  // ended, its status telling why.
  std::unique_ptr<ClientCall> StartCall(ClientContext* ctx, std::string_view method);

  // One request, one answer, and `done` run with both once the call ended
  // (on the connection's thread, or on the caller's when it could not
  // start): a unary call that does not block its caller. ctx must outlive
  // the call.
  void StartUnary(ClientContext* ctx, std::string_view method, std::string request,
                  std::function<void(Status, std::string)> done);

  // Whether the last connect failed and no connection stands.
  bool ConnectFailed() const;
  // The keepalive time the channel's next connection uses (zero: none).
  std::chrono::milliseconds KeepaliveTime() const;

  const std::string& target() const { return target_; }

 private:
  Channel(std::string target, ChannelOptions options, int adopted = -1, std::string received = {});
  void bindCancel(ClientContext* ctx, const std::shared_ptr<client_detail::CallState>& c);

  const std::string target_;
  // The connections, their connect and the retrier, which the retrier's
  // thread holds too: closed when this handle goes.
  const std::shared_ptr<client_detail::ChannelCore> core_;
};

// One call's settings and its cancellation, shared with the call it
// starts. Not copyable; TryCancel is the only member safe from another
// thread while the call runs.
class ClientContext {
 public:
  ClientContext() = default;
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  void set_deadline(std::chrono::system_clock::time_point deadline) { deadline_ = deadline; }
  // time_point::max() when none was set.
  std::chrono::system_clock::time_point deadline() const { return deadline_; }
  // Sent as a request header; `key` lower case. A key ending "-bin" takes
  // any bytes (they go in base64), any other printable text.
  void AddMetadata(std::string key, std::string value) { metadata_.emplace_back(std::move(key), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& metadata() const { return metadata_; }

  // Ends the call this context started (RST_STREAM CANCEL; its status is
  // CANCELLED), or the one it starts later, at once. Any thread, any
  // number of times.
  void TryCancel();
  bool cancelled() const;

  // The answer's headers and trailers, once the call ended; the values of
  // binary ("-bin") keys decoded.
  const std::multimap<std::string, std::string>& GetServerTrailingMetadata() const { return trailers_; }

 private:
  friend class Channel;
  friend class ClientCall;
  friend class ClientConnection;
  friend struct client_detail::Shared;
  std::chrono::system_clock::time_point deadline_ = std::chrono::system_clock::time_point::max();
  std::vector<std::pair<std::string, std::string>> metadata_;
  std::multimap<std::string, std::string> trailers_;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> onCancel_;
};

// One call as bytes: the messages written, the messages read, its status.
// Write and WritesDone from one thread, Read from one thread (they may be
// two), Finish once after the last Read; TryCancel of the context from any.
class ClientCall {
 public:
  virtual ~ClientCall() = default;
  // Sends one message; blocks while the peer's window is full. False when
  // the call ended (Finish tells how).
  virtual bool Write(std::string_view message) = 0;
  // Ends the request side (END_STREAM).
  virtual bool WritesDone() = 0;
  // The next message; false at the call's end, or when it failed.
  virtual bool Read(std::string* message) = 0;
  // Waits for the status; the request side is ended first when it is not.
  virtual Status Finish() = 0;
};

}  // namespace corelib::rpc
