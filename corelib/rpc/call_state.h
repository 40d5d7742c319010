// One client call's state, shared by its caller's side, the connection it
// is on and the channel's retrier; and what a channel shares with its
// connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/rpc/budget.h"
#include "corelib/rpc/client.h"
#include "corelib/rpc/outbox.h"
#include "corelib/rpc/retry.h"
#include "corelib/rpc/status.h"
#include "corelib/rpc/wire.h"

namespace corelib::rpc {

class ClientConnection;

namespace client_detail {

using SteadyClock = std::chrono::steady_clock;

// One call's state, shared by its caller's side and the connection's
// thread; everything below `cv` under the channel's lock (Shared::mu).
struct CallState {
  std::string method;
  std::vector<std::pair<std::string, std::string>> metadata;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  bool unary = false;
  std::function<void(Status, std::string)> done;
  std::shared_ptr<Budget> budget;

  std::condition_variable cv;
  // The context, for its trailers; null once the caller let go of the call.
  ClientContext* ctx = nullptr;
  bool ended = false;
  Status status;
  bool added = false;  // handed to a connection
  // The connection it is on; none between two attempts.
  ClientConnection* owner = nullptr;
  std::weak_ptr<ClientConnection> conn;
  bool dirty = false;
  bool open = false;   // the stream is in the session
  int32_t stream = 0;  // set once the request is submitted
  bool headersSent = false;
  bool cancelRequested = false;
  // No more attempts: an answer began, its request outgrew the replay
  // buffer, or this is its second attempt.
  bool committed = false;

  // Framed messages the session has not taken yet.
  Outbox out;
  size_t queued = 0;
  // Whole messages the session took, kept (and charged) for another attempt
  // until the call is committed.
  std::deque<std::string> sent;
  size_t sentBytes = 0;
  bool writesDone = false;
  bool deferred = false;  // the body's provider waits for more

  std::optional<MessageReader> reader;  // charges the connection's budget itself
  std::deque<std::string> ready;
  size_t readyBytes = 0;  // their MessageCost
  // Bytes received while messages wait for the reader: given back to the
  // window once the reader has taken them all.
  size_t unconsumed = 0;
  size_t toConsume = 0;

  size_t headerBytes = 0;
  bool responded = false;  // its response headers came (past any 1xx)
  int httpStatus = 0;
  std::string contentType;
  std::optional<std::string> grpcStatus;
  std::string grpcMessage;
  std::multimap<std::string, std::string> meta;
};

// What a channel shares with its connections.
struct Shared {
  // Every call of the channel and every connection's state: a call moves
  // from one connection to the next under it.
  std::mutex mu;
  // Calls handed back for another attempt, and the thread that takes them
  // to the next connection.
  Retrier retrier{mu};
  // The keepalive time of the next connection, in ms.
  std::atomic<int64_t> keepaliveMs{0};

  // Ends a call (under mu): its status stands, what it holds of the budget
  // goes, its waiters wake; a unary call's `done` is queued on
  // `completions`, to run outside the lock. A stream's messages received
  // before a status the peer sent stay to be read (a server that streams
  // and then fails sent both).
  static void End(const std::shared_ptr<CallState>& c, Status st, bool peerStatus,
                  std::vector<std::function<void()>>& completions) {
    if (c->ended) return;
    c->ended = true;
    Budget* budget = c->budget.get();
    if (budget != nullptr) budget->Release(c->queued + c->sentBytes);
    c->queued = 0;
    c->out.Clear();
    c->sent.clear();
    c->sentBytes = 0;
    c->reader.reset();
    std::string answer;
    if (c->unary && st.ok()) {
      if (c->ready.empty()) {
        st = Status(StatusCode::INTERNAL, "the server answered without a message");
      } else {
        answer = std::move(c->ready.front());
      }
    }
    if (c->unary || (!st.ok() && !peerStatus)) ReleaseReady(*c);
    if (c->ctx != nullptr) c->ctx->trailers_ = std::move(c->meta);
    c->status = st;
    c->cv.notify_all();
    if (c->unary && c->done) {
      completions.push_back([done = std::move(c->done), st, answer = std::move(answer)]() mutable {
        done(std::move(st), std::move(answer));
      });
      c->done = nullptr;
    }
  }

  static void ReleaseReady(CallState& c) {
    if (c.readyBytes > 0 && c.budget != nullptr) c.budget->Release(c.readyBytes);
    c.readyBytes = 0;
    c.ready.clear();
  }

  // No more attempts of the call: the request kept for one goes.
  static void Commit(CallState& c) {
    if (c.committed) return;
    c.committed = true;
    if (c.sentBytes > 0 && c.budget != nullptr) c.budget->Release(c.sentBytes);
    c.sent.clear();
    c.sentBytes = 0;
  }
};

}  // namespace client_detail
}  // namespace corelib::rpc
