// A call of the control server between gRPC and its work. Every call comes
// in through gRPC's generic callback service, at its headers: it is admitted
// before it may wait for its request, so a stream that sends headers and no
// request holds its user's place and nothing else. The work runs on a worker
// (work.h) and may outlive its call (a cancelled call is answered at once) as
// the call may outlive its work (an answer waits for its peer to read it):
// the two share a state, and whichever comes second frees it. Answers are
// written without blocking any thread.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_writer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "client/daemon/api/api_log.h"
#include "client/daemon/api/work.h"
#include "client/daemon/server/caller_rights.h"

namespace client::daemon::api {

// What a handler knows of its call.
struct Call {
  // Read once, when the call came; nullopt when its connection's peer
  // credentials could not be read.
  std::optional<server::Caller> caller;
  // Fires once the call has ended: cancelled, its caller gone, or the server
  // stopping. The core's manager calls and transfers under it take it.
  std::stop_token stop;
  // The most a feedback log slice of the call may hold.
  int64_t logBytes = INT64_MAX;
};

class GateCall final : public grpc::ServerGenericBidiReactor {
 public:
  class State {
   public:
    // Queues `msg` behind those not written yet; false once the call has
    // ended or a write failed.
    template <class M>
    bool Send(const M& msg) {
      grpc::ByteBuffer raw;
      bool own = false;
      if (!grpc::SerializationTraits<M>::Serialize(msg, &raw, &own).ok()) return false;
      return sendRaw(std::move(raw));
    }
    // Ends the call with `status` once the queue is written.
    void End(grpc::Status status);
    // Whether a message still waits for its peer, or the call has ended.
    bool Busy();
    bool Ended();
    // Kept until the call ends: what a long call holds besides its place.
    void Keep(std::shared_ptr<void> held);
    std::stop_token stop() const { return stop_.get_token(); }

   private:
    friend class GateCall;
    bool sendRaw(grpc::ByteBuffer raw);
    void finishLocked(grpc::Status status);
    std::mutex mu_;
    GateCall* call_ = nullptr;  // until finished
    // Written front first; a message stays in place until its write is done.
    std::deque<grpc::ByteBuffer> queue_;
    bool writing_ = false;
    bool broken_ = false;
    bool requested_ = false;  // its request has come
    std::optional<grpc::Status> end_;
    grpc::Status cancelled_;
    std::shared_ptr<void> kept_;
    std::stop_source stop_;
  };

  // Runs once the call's request has come, on a gRPC thread: it must only
  // hand the work on.
  using Start = std::function<void(std::shared_ptr<State> state, grpc::ByteBuffer* request)>;

  // `held` is kept until the call is done; `cancelled` is how it ends when
  // its caller cancels it (or goes, or the server stops).
  GateCall(ApiLog::Entry log, std::shared_ptr<void> held, grpc::Status cancelled);
  std::shared_ptr<State> state() const { return state_; }

  // Reads the call's one request, then runs `start` with it; a call without
  // its request after `wait` ends (timers runs the wait).
  void ReadRequest(Start start, Timers* timers, std::chrono::milliseconds wait);

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { delete this; }

 private:
  ApiLog::Entry log_;
  std::shared_ptr<void> held_;
  Start start_;
  grpc::ByteBuffer request_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace client::daemon::api
