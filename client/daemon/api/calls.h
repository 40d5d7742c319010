// What every call of the control server passes before its handler runs: a
// place under the bounds on calls of its user and of all users but root, and
// its request within a short wait after its headers.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "client/daemon/api/limits.h"
#include "client/daemon/api/peer.h"

namespace client::daemon::api {

class CallGate {
 public:
  // A call's places; given back when it goes.
  struct Places {
    UserSlots::Slot mine, all;
  };
  // The call's places, or its refusal: RESOURCE_EXHAUSTED with a text that
  // names the bound. Root is never refused; a caller without identity
  // counts as one more user.
  std::optional<grpc::Status> Admit(std::optional<uint32_t> user, const Limits& limits, Places* places);

 private:
  UserSlots mine_;
  UserSlots all_;  // every call under the one key nullopt
};

// Counts the server threads the calls of each user but root hold, from a
// call's headers until its answer is written. A refused call holds its
// thread too, for as long as its connection leaves the answer unread, so a
// user's refusals could take threads its bounds never granted: a call of a
// user past perUser whose connection leaves answers unread is cancelled as it
// comes.
class CallThreadsFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // Told, on the call's thread, of a user whose calls hold more than
  // perUser threads, one of them on a connection with answers unread.
  using Over = std::function<void(std::optional<uint32_t> user)>;
  // peers tells whose a call is; held (not owned) keeps the counts.
  CallThreadsFactory(const PeerTable* peers, UserSlots* held, size_t perUser, Over over)
      : peers_(peers), held_(held), perUser_(perUser), over_(std::move(over)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;

 private:
  class Count;
  const PeerTable* peers_;
  UserSlots* held_;
  const size_t perUser_;
  const Over over_;
};

// Resets a call whose request does not arrive within its wait. One thread
// watches every waiting call.
class RequestWatch {
 public:
  RequestWatch();
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // Runs `read` (a blocking read of the call's one request) and cancels the
  // call when it has not returned within `wait`; read's result.
  bool Read(grpc::ServerContext* context, std::chrono::milliseconds wait, const std::function<bool()>& read);

 private:
  void watch(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any changed_;
  // By deadline, then by a number of its own.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, grpc::ServerContext*> waiting_;
  uint64_t next_ = 0;
  std::jthread watcher_;
};

}  // namespace client::daemon::api
